// Held sales in a real browser against the real program at process.argv[2]:
// a sale is held from the sale screen, it appears in the parked-orders popup
// and on the badge of its button, and resuming it (over a new sale, which is
// held in its turn) brings back its lines and total. The popup holds
// together in English and Arabic at both window sizes.
'use strict';

const { check, run, answered, firstRun, skipTour, saleScreen, layoutOf, VIEWPORTS, atViewport } = require('./browser');

const ADMIN_PIN = '1357';

// The popup's words on one line each and its targets finger-sized.
const popupLayout = (page) => layoutOf(page, '#parked-orders',
  '#parked-orders button, #parked-orders summary, #parked-orders a, .hold-row button, .hold-row input');

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;

  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
  await skipTour(page);

  const { swap, scan } = saleScreen(page);
  const lineCount = () => page.locator('[data-testid="basket-line"]').count();
  const total = async () => (await page.textContent('[data-testid="tot-total"]')).trim();
  const toast = async () => (await page.textContent('[data-testid="basket-toast"]')).trim();

  // Holding an empty basket is refused.
  await Promise.all([swap('/api/pos/hold'), page.click('[data-testid="hold-button"]')]);
  check((await toast()).includes('Nothing to hold'), 'an empty basket is not held');

  await scan('BEANS');
  await scan('MILK');
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="basket-line"]').length === 2);
  const heldTotal = await total();
  check(heldTotal === '£14.10', 'beans and milk come to 14.10 (' + heldTotal + ')');

  await page.fill('[data-testid="hold-label"]', 'Window seat');
  await Promise.all([swap('/api/pos/hold'), page.click('[data-testid="hold-button"]')]);
  check((await toast()).includes('Sale held'), 'the hold is confirmed');
  check(await lineCount() === 0, 'the basket is free for the next customer');
  check(await page.inputValue('[data-testid="hold-label"]') === '', 'the name box is cleared for the next hold');
  await page.waitForSelector('[data-testid="open-orders-badge"][data-count="1"]', { state: 'attached' });
  check(true, 'the badge counts the held sale');

  const popup = async () => {
    await Promise.all([answered(page, (r) => r.url().includes('/ui/parked-orders')),
      page.click('[data-testid="parked-orders-button"]')]);
    await page.waitForSelector('[data-testid="parked-orders"][open] [data-testid="parked-orders-popup"]');
  };
  const chip = '[data-testid="parked-order-open"]';
  await popup();
  const chipText = (await page.textContent(chip)).replace(/\s+/g, ' ').trim();
  check(chipText.startsWith('Window seat') && chipText.includes('2 × · £14.10'), 'the held sale shows in the popup (' + chipText + ')');
  await page.click('#parked-orders [data-close-dialog]');

  // A new sale, then the held one resumed over it: the new one is held in its turn.
  await scan('TEA');
  await popup();
  await Promise.all([swap('/api/pos/resume'), page.click(`${chip}:has-text("Window seat")`)]);
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="basket-line"]').length === 2);
  check((await toast()).includes('Previous sale held'), 'the sale in progress was held first');
  check(!(await page.isVisible('[data-testid="parked-orders"]')), 'resuming closed the popup');
  check(await total() === heldTotal, 'the resumed sale has its total back');
  const names = await page.$$eval('[data-testid="basket-line"]', (els) => els.map((e) => e.textContent));
  check(names.some((n) => n.includes('Coffee beans')) && names.some((n) => n.includes('Milk')), 'and its lines');
  await popup();
  const rows = await page.$$eval(chip, (els) => els.map((e) => e.textContent));
  check(rows.length === 1 && rows[0].includes('Auto-held'), 'the popup now shows the automatically held sale');
  await page.click('#parked-orders [data-close-dialog]');

  // A second held sale, so the popup is seen with more than one row.
  await Promise.all([swap('/api/pos/hold'), page.click('[data-testid="hold-button"]')]);
  await page.waitForSelector('[data-testid="open-orders-badge"][data-count="2"]', { state: 'attached' });

  for (const lang of ['en', 'ar']) {
    await page.waitForLoadState('networkidle');
    await page.goto(base + '/?lang=' + lang);
    await popup();
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      const where = `${lang} at ${vp.width}x${vp.height}`;
      if (shots) await page.screenshot({ path: `${shots}/held-${lang}-${vp.width}x${vp.height}.png` });
      const l = await popupLayout(page);
      check(l.overflow <= 0, `the sale screen fits without scrolling sideways, ${where}`);
      check(l.broken.length === 0, `no word broken in the parked orders, ${where}` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
      check(l.small.length === 0, `every held-sale target is finger-sized, ${where}` + (l.small.length ? ': ' + l.small.join(', ') : ''));
    }
    await page.setViewportSize(VIEWPORTS[0]);
  }
});
