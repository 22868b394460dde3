// The sale screen in a real browser against the real program at
// process.argv[2]: the first run lands on it with the tour, the tour is
// recorded once skipped and comes back with "?tour=1", a typed code answers
// in the basket, and the screen holds together in English and Arabic at both
// window sizes (finger-sized targets, whole words, no sideways scrolling).
'use strict';

const { check, run, firstRun, layoutProblems, VIEWPORTS } = require('./browser');

const ADMIN_PIN = '1357';

// Every word of the screen's own texts on one line, every target finger-sized.
const layout = (page) => layoutProblems(page, 'sale-screen', 'button, input, summary, a');

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;

  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
  await page.waitForSelector('[data-testid="sale-screen"]');
  check(true, 'the first run lands on the sale screen');
  check(await page.isDisabled('[data-testid="pay-button"]'), 'the pay button waits for a sale');

  // The tour starts by itself, never modal, and steps on.
  await page.waitForSelector('[data-testid="tour-balloon"]');
  check(await page.getAttribute('[data-testid="tour-balloon"]', 'data-step') === 'intro', 'the tour starts at its intro');
  if (shots) await page.screenshot({ path: `${shots}/sale-tour-en-1280x800.png` });
  await page.click('[data-testid="tour-next"]');
  const second = await page.getAttribute('[data-testid="tour-balloon"]', 'data-step');
  check(second !== 'intro', 'Next moves to the next step');
  const through = await page.evaluate(() => {
    const r = document.querySelector('[data-testid="pay-button"]').getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!(hit && hit.closest('[data-testid="pay-button"]'));
  });
  check(through, 'the backdrop lets taps through to the screen');
  const done = page.waitForResponse((r) => r.url().endsWith('/api/tour/done') && r.status() === 200);
  await page.click('[data-testid="tour-skip"]');
  await done;
  check(!(await page.isVisible('[data-testid="tour-balloon"]')), 'skipping ends the tour and records it');

  await page.waitForLoadState('networkidle');
  await page.goto(base + '/');
  await page.waitForSelector('[data-testid="sale-screen"]');
  await page.waitForTimeout(600);
  check(!(await page.isVisible('[data-testid="tour-balloon"]')), 'the tour is not offered again');
  await page.waitForLoadState('networkidle');
  await page.goto(base + '/?tour=1');
  await page.waitForSelector('[data-testid="tour-balloon"]');
  check(!page.url().includes('tour=1'), 'tour=1 starts it again and leaves the address');
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-testid="tour-balloon"]', { state: 'detached' });

  // A typed code that names nothing: the basket says so.
  await page.fill('[data-testid="scan-code"]', 'NOPE-1');
  await page.press('[data-testid="scan-code"]', 'Enter');
  await page.waitForSelector('[data-testid="basket-toast"]');
  check((await page.textContent('[data-testid="basket-toast"]')).includes('Item not found'), 'an unknown code is not found');
  check(await page.inputValue('[data-testid="scan-code"]') === '', 'the code box is ready for the next scan');

  // A sale: coffee beans from their category, milk scanned twice, then each
  // sale discount of the table worked by hand (prices include tax).
  async function totals() {
    return page.evaluate(() => {
      const t = (id) => { const el = document.querySelector(`[data-testid="${id}"]`); return el ? el.textContent.trim() : ''; };
      return { subtotal: t('tot-subtotal'), discount: t('tot-discount'), tax: t('tot-tax'), total: t('tot-total'),
               pay: t('pay-button') };
    });
  }
  const basketSwap = () => page.waitForResponse((r) => /\/api\/pos\//.test(r.url()));
  await page.click('#cat-tab-cat-coffee');
  const beans = '#cat-panel-cat-coffee [data-testid="tile"][data-name="Coffee beans"]';
  await page.waitForSelector(beans);
  await Promise.all([basketSwap(), page.click(beans)]);
  for (let i = 0; i < 2; i++) {
    await page.fill('[data-testid="scan-code"]', 'MILK');
    await Promise.all([basketSwap(), page.press('[data-testid="scan-code"]', 'Enter')]);
  }
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="basket-line"]').length === 2);
  let t = await totals();
  check(t.subtotal === '£16.20' && t.tax === '£2.20' && t.total === '£16.20' && t.discount === '',
    'no sale discount: 16.20, tax 2.20, total 16.20 (' + JSON.stringify(t) + ')');
  check(t.pay === 'Pay £16.20', 'the pay button shows the total');
  for (const [typed, discount, tax, total] of [['1.62', '−£1.62', '£1.98', '£14.58'], ['1.00', '−£1.00', '£2.07', '£15.20']]) {
    await page.fill('[data-testid="sale-discount-input"]', typed);
    await Promise.all([basketSwap(), page.click('[data-testid="sale-discount-apply"]')]);
    await page.waitForFunction((want) => {
      const el = document.querySelector('[data-testid="tot-total"]');
      return el && el.textContent.trim() === want;
    }, total);
    t = await totals();
    check(t.subtotal === '£16.20' && t.discount === discount && t.tax === tax && t.total === total,
      `sale discount ${typed}: tax ${tax}, total ${total} (` + JSON.stringify(t) + ')');
  }
  if (shots) await page.screenshot({ path: `${shots}/sale-basket-en-1280x800.png` });

  // A long press starts the edit mode without selling; hiding a tile takes it off the grid.
  const lines = await page.locator('[data-testid="basket-line"]').count();
  const milkTile = '#products-area [data-testid="tile"][data-name="Milk"]';
  await page.click('#cat-tab-uncategorized');
  const milk = await page.$(milkTile);
  if (milk) {
    const box = await milk.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.waitForTimeout(650);
    await page.mouse.up();
    await page.waitForSelector('[data-testid="edit-done"]');
    check(await page.locator('[data-testid="basket-line"]').count() === lines && (await totals()).total === '£15.20',
      'a long press sells nothing');
    if (shots) await page.screenshot({ path: `${shots}/sale-edit-en-1280x800.png` });
    const hid = page.waitForResponse((r) => r.url().endsWith('/api/buttons/hide'));
    await page.click('#products-area .tile-cell:has([data-name="Milk"]) .tile-badges button[hx-post="/api/buttons/hide"]');
    const hidRes = await hid;
    check(hidRes.status() < 300, 'the hide is stored (' + hidRes.status() + ')');
    await page.waitForFunction((sel) => { const t = document.querySelector(sel); return t && t.hasAttribute('data-hidden') && !t.getClientRects().length; }, milkTile);
    check(true, 'hiding a tile in the edit mode takes it off the grid');
  } else {
    check(false, 'milk has a tile on the grid');
  }

  for (const lang of ['en', 'ar']) {
    // Leaving the page aborts the grid's and the basket's requests still in
    // flight, which htmx reports as errors: let them finish first.
    await page.waitForLoadState('networkidle');
    await page.goto(base + '/?lang=' + lang);
    await page.waitForSelector('[data-testid="sale-screen"]');
    const dir = await page.evaluate(() => document.documentElement.dir);
    check(dir === (lang === 'ar' ? 'rtl' : 'ltr'), `the sale screen reads ${dir} in ${lang}`);
    for (const vp of VIEWPORTS) {
      await page.setViewportSize(vp);
      await page.waitForTimeout(100);
      const where = `${lang} at ${vp.width}x${vp.height}`;
      if (shots) await page.screenshot({ path: `${shots}/sale-${lang}-${vp.width}x${vp.height}.png` });
      const l = await layout(page);
      check(l.overflow <= 0, `the sale screen fits without scrolling sideways, ${where}`);
      check(l.broken.length === 0, `no word broken on the sale screen, ${where}` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
      check(l.small.length === 0, `every sale-screen target is finger-sized, ${where}` + (l.small.length ? ': ' + l.small.join(', ') : ''));
    }
    await page.setViewportSize(VIEWPORTS[0]);
  }
});
