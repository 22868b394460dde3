// The pairing code panel of the real program at process.argv[2], in a real
// browser: the manager asks for a code, and the panel shows the short code,
// the address, the QR code and the full code folded away, in English and
// Arabic at 1280x800 and 1024x768 (CV_SCREENSHOT_DIR=<folder> keeps them).
'use strict';

const { check, run, firstRun, skipTour, pageLooks } = require('./browser');

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Corner Shop', '1357');
  await skipTour(page);

  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/settings?lang=' + lang);
    const answer = await page.evaluate(async () => {
      const res = await fetch('/api/sync/enroll-token', {
        method: 'POST',
        body: new URLSearchParams({ url: 'https://192.168.1.10:8080' }),
      });
      const host = document.createElement('section');
      host.id = 'pairing-host';
      host.className = 'card';
      host.innerHTML = await res.text();
      (document.querySelector('main') || document.body).prepend(host);
      host.scrollIntoView();
      return { status: res.status, cache: res.headers.get('Cache-Control') };
    });
    check(answer.status === 200, 'the panel is served: ' + answer.status);
    check(answer.cache === 'no-store', 'the panel with its code is not kept by the browser');
    const code = await page.textContent('[data-testid="pairing-short-code"]');
    check(/^[2-9A-HJ-NP-Z]{3}-[2-9A-HJ-NP-Z]{3}$/.test(code.trim()), 'a short code of two groups of three: ' + code);
    check((await page.textContent('[data-testid="pairing-address"]')).trim() === 'https://192.168.1.10:8080',
      'the address to type');
    const qr = await page.$eval('.pairing-qr', (img) => ({ w: img.naturalWidth, done: img.complete }));
    check(qr.done && qr.w === 220, 'the QR code is a 220 px picture: ' + qr.w);
    check(!(await page.isVisible('[data-testid="pairing-enrol-code"]')), 'the full code starts folded away');
    await pageLooks(page, { rootId: 'pairing-host', what: 'the pairing code panel', shot: 'pairing', targets: 'summary' },
      lang, 'folded');
    await page.click('.pairing-full-code summary');
    check(await page.isVisible('[data-testid="pairing-enrol-code"]'), 'the full code unfolds');
    await pageLooks(page, { rootId: 'pairing-host', what: 'the pairing code panel', shot: 'pairing', targets: 'summary' },
      lang, 'unfolded');
  }
});
