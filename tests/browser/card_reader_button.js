// The sale screen's card-reader button in a real browser against the real
// program at process.argv[2]: the methods whose plug-in lists readers fold
// into one button that names the reader used last; it opens the "Which
// reader?" picker in place of the payment buttons, and Back returns to them.
// In English and Arabic at 1280x800 and 1024x768 (CV_SCREENSHOT_DIR=<folder>
// keeps them). With a voucher held for part of the sale, the reader picked
// goes with the tender beside the voucher.
'use strict';

const { check, run, firstRun, skipTour, saleScreen, layoutWithin, VIEWPORTS, atViewport } = require('./browser');

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;
  await firstRun(page, base, 'Corner Shop', '1357');
  await skipTour(page);
  const { scan, openDialog } = saleScreen(page);
  const button = '#pay-overlay [data-testid="pay-card-reader"]';
  const picker = '#pay-overlay [data-testid="card-reader-picker"]';

  async function looks(lang, name) {
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      const where = `${name}, ${lang} at ${vp.width}x${vp.height}`;
      if (shots) await page.screenshot({ path: `${shots}/pay-card-reader-${name}-${lang}-${vp.width}x${vp.height}.png` });
      // A reader's whole row is its target, not the radio button inside it.
      const l = await layoutWithin(page, '#pay-overlay',
        'button:not([hidden]), input:not([type="hidden"]):not([type="radio"]), summary, label.card-reader-option');
      check(l.overflow <= 0, `the payment dialog fits without scrolling sideways, ${where}`);
      check(l.broken.length === 0, `no word broken, ${where}` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
      check(l.small.length === 0, `every target is finger-sized, ${where}` + (l.small.length ? ': ' + l.small.join(', ') : ''));
    }
    await page.setViewportSize(VIEWPORTS[0]);
  }

  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/?lang=' + lang);
    await page.waitForSelector('[data-testid="scan-code"]');
    if (lang === 'en') await scan('TEA');
    await openDialog();
    check(await page.locator('#pay-overlay .pay-method[data-method="acme_card"]').count() === 0,
      `the reader method has no button of its own, ${lang}`);
    check(await page.locator(button).count() === 1, `one card-reader button, ${lang}`);
    check((await page.textContent(button)).includes('Window'), `the button names the reader used last, ${lang}`);
    check(await page.isVisible('#pay-overlay .pay-method[data-method="cash"]'), `cash keeps its button, ${lang}`);
    await looks(lang, 'buttons');

    await Promise.all([page.waitForResponse((r) => r.url().includes('/api/pos/card-readers')), page.click(button)]);
    await page.waitForSelector(picker);
    const rows = await page.$$eval('#pay-overlay [data-testid="card-reader-option"]', (els) => els.map((e) => ({
      text: e.textContent, checked: e.querySelector('input').checked })));
    check(rows.length === 2, `both readers to pick from, ${lang}: ${rows.length}`);
    check((rows.find((r) => r.checked) || { text: '' }).text.includes('Window'), `the reader used last is chosen, ${lang}`);
    check(await page.isHidden('#pay-overlay .pay-methods'), `the picker takes the place of the payment buttons, ${lang}`);
    check(await page.isVisible('[data-testid="card-reader-confirm"]'), `the picker's confirm button shows, ${lang}`);
    await looks(lang, 'picker');

    await page.click('[data-testid="pay-card-reader-back"]');
    check(await page.locator(picker).count() === 0 && await page.isVisible(button), `Back returns to the buttons, ${lang}`);
    await page.evaluate(() => document.getElementById('pay-overlay').close());
  }

  // The voucher's £1.00 held, the rest on the reader picked.
  await page.goto(base + '/?lang=en');
  await page.waitForSelector('[data-testid="scan-code"]');
  await scan('GV-PART');
  await page.waitForFunction(() => document.getElementById('basket').getAttribute('data-voucher-id') === 'GV-PART');
  await openDialog();
  await page.click('[data-testid="pay-voucher"]');
  await page.waitForSelector('[data-testid="pay-voucher-held"]:not([hidden])');
  await Promise.all([page.waitForResponse((r) => r.url().includes('/api/pos/card-readers')), page.click(button)]);
  await page.waitForSelector(picker);
  const [asked] = await Promise.all([
    page.waitForRequest((r) => new URL(r.url()).pathname === '/api/pos/tender'),
    page.click('[data-testid="card-reader-confirm"]'),
  ]);
  const legs = (JSON.parse(asked.postData() || '{}').payments || []);
  check(legs.length === 2 && legs[0].voucher_id === 'GV-PART' && legs[1].method === 'acme_card' && legs[1].reader === 'r2',
    `the reader picked goes with the tender beside the voucher: ${asked.postData()}`);
  const answer = await (await asked.response()).text();
  check(!answer.includes('reader_required'), `the till is not asked for a reader again: ${answer}`);
});
