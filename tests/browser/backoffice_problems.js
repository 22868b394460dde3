// The back office's warnings and errors in a real browser against the real
// program at process.argv[2], whose product databases live at an address
// that takes no connection: after a failed product look-up the card shows
// the warning in plain words (the host it could not reach, no address with
// its path, none of the network library's wording), the logged line on
// hover, and every line wraps inside its card in English and Arabic at both
// window sizes.
'use strict';

const { check, run, firstRun, skipTour, screens } = require('./browser');

run(async (context, page) => {
  const base = process.argv[2];
  const closed = process.argv[3];

  await firstRun(page, base, 'Corner Shop', '1357');
  await skipTour(page);
  const status = await page.evaluate(async () => (await fetch('/api/catalog/lookup?barcode=5000112637922')).status);
  check(status === 502, 'the look-up finds no product database (' + status + ')');

  for (const lang of ['en', 'ar']) {
    await page.goto(`${base}/backoffice?lang=${lang}`);
    await page.waitForSelector('[data-testid="bo-problem"]');
    const line = await page.$eval('[data-testid="bo-problem-msg"]', (td) => ({ text: td.textContent.trim(), raw: td.title }));
    check(line.text.includes('could not connect to ' + closed), `the line names the address it could not reach, ${lang} (${line.text})`);
    check(!/https?:\/\/|Failed to connect|Couldn't connect/.test(line.text), `in plain words, ${lang} (${line.text})`);
    check(line.raw.includes('Failed to connect to'), `the logged line is there on hover, ${lang}`);
    await screens(page, lang, 'backoffice-problems', async () => {
      const fits = await page.$$eval('[data-testid="bo-problems"] [data-testid="bo-problem-msg"]', (tds) => tds.every((td) => {
        const card = td.closest('.card').getBoundingClientRect();
        const r = td.getBoundingClientRect();
        return td.scrollWidth <= td.clientWidth && r.left >= card.left - 0.5 && r.right <= card.right + 0.5;
      }));
      check(fits, `every line wraps inside its card, ${lang} at ${page.viewportSize().width}`);
    });
  }
});
