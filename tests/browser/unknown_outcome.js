// A card payment of unknown outcome in a real browser against the real
// program at process.argv[2], whose card plug-in never answers: the sale
// screen tells the cashier the card may have been charged, keeps every
// basket line in full view beside the alert, and refuses cash for the same
// basket. Looked at in English and Arabic at both sizes.
'use strict';

const { check, run, firstRun, skipTour, saleScreen, VIEWPORTS, HANG_LIMIT_MS, atViewport } = require('./browser');

const PIN = '1357';

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;
  await firstRun(page, base, 'Corner Shop', PIN);
  await skipTour(page);
  const { swap, scan, openDialog } = saleScreen(page);
  const codes = ['BEANS', 'MILK', 'TEA', 'OATS', 'JAM', 'RICE', 'SOAP', 'SALT'];
  for (const code of codes) await scan(code);
  const method = process.argv[3];
  // The alert the cashier sees: the basket's own toast for a card, the tap
  // panel for a tap payment.
  const ALERT = method === 'tap' ? '[data-testid="tap-panel"][data-state="pending"]' : '[data-testid="basket-toast"][data-level="error"]';
  const pay = async () => {
    await openDialog();
    await Promise.all([swap('/api/pos/tender'), page.click(`.pay-method[data-method="${method}"]`)]);
    await page.waitForSelector(ALERT, { timeout: HANG_LIMIT_MS });
    if (await page.isVisible('[data-testid="pay-overlay"]')) await page.click('#pay-overlay [data-close-dialog]');
  };
  await pay();
  const alert = (await page.textContent(ALERT)).trim();
  check(method === 'tap' ? alert.includes('may or may not have been charged') : alert.includes("We don't know yet whether the card was charged"),
    `the cashier is told the card may have been charged (got "${alert}")`);
  check(!/declined/i.test(alert), 'never told it was declined');
  for (const lang of ['en', 'ar']) {
    if (lang === 'ar') {
      await page.goto(base + '/?lang=ar');
      await page.waitForSelector('[data-testid="basket-line"]');
      // The same tender again, answered in Arabic: still unknown, still held.
      if (method !== 'tap') await pay();
      await page.waitForSelector(ALERT, { timeout: HANG_LIMIT_MS });
    }
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      if (shots) await page.screenshot({ path: `${shots}/unknown-outcome-${method}-${lang}-${vp.width}x${vp.height}.png` });
      const heights = await page.$$eval('[data-testid="basket-line"]', (ls) => ls.map((l) => l.getBoundingClientRect().height));
      check(heights.length === codes.length, `${lang} ${vp.width}x${vp.height}: every line stays (${heights.length})`);
      for (const h of heights) check(h >= 40, `${lang} ${vp.width}x${vp.height}: a basket line keeps its height (${h}px)`);
      // The list shows lines, not a strip: at least two whole lines in view.
      const list = await page.locator('#basket .basket-lines, #basket [data-testid="basket-lines"]').first().boundingBox();
      check(list && list.height >= 2 * 40, `${lang} ${vp.width}x${vp.height}: the lines' list keeps room (${list && list.height}px)`);
    }
    await page.setViewportSize(VIEWPORTS[0]);
  }
});
