// The catalogue in a real browser against the real program at process.argv[2]:
// a manager retires the gift-voucher item of the first run, adds an item in the editor (the card appears without a reload),
// reprices it, finds it on the sale screen, retires it (the empty-state card
// returns); the page holds together in English and Arabic at both window
// sizes; a cashier is refused.
'use strict';

const { check, run, screens, firstRun, skipTour, addCashier, layoutWithin } = require('./browser');

const ADMIN_PIN = '1357';
const CASHIER_PIN = '2468';

// Every word of the page on one line, every target finger-sized.
const layout = (page, root) =>
  layoutWithin(page, root, 'button, select, input:not([type=hidden]):not([type=checkbox])');

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;
  page.on('dialog', (d) => d.accept());

  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);

  await page.goto(base + '/catalog');
  await page.waitForSelector('[data-testid="catalog-page"]');
  await page.waitForFunction(() => window.htmx !== undefined);
  async function retire(name) {
    const card = `[data-testid="catalog-card"][data-name="${name}"]`;
    await page.click(card);
    await page.waitForSelector('[data-testid="catalog-item-dialog"][open]');
    await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/catalog/item/deactivate') && r.status() === 200),
      page.click('[data-testid="catalog-retire"]')]);
    await page.waitForSelector(card, { state: 'detached' });
  }
  // The first run seeds the gift-voucher item; this shop sells no vouchers.
  check(await page.locator('[data-testid="catalog-card"]').count() === 1
    && await page.isVisible('[data-testid="catalog-card"][data-name="Gift voucher"]'),
    'a new shop starts with the gift-voucher item alone');
  await retire('Gift voucher');
  check(await page.isVisible('[data-testid="catalog-empty-row"]'), 'an empty catalogue shows its empty-state card');

  // A new item in the editor: the card appears without a reload.
  await page.click('[data-testid="catalog-add"]');
  await page.waitForSelector('[data-testid="catalog-item-dialog"][open]');
  await page.fill('[data-testid="catalog-field-name"]', 'Tea');
  await page.fill('[data-testid="catalog-field-price"]', '2,40');
  await page.fill('[data-testid="catalog-field-barcode"]', '5012345678900');
  if (shots) await page.screenshot({ path: `${shots}/en-catalog-editor-1280x800.png` });
  const saved = page.waitForResponse((r) => r.url().endsWith('/api/catalog/item') && r.status() === 200);
  await page.click('[data-testid="catalog-save"]');
  await saved;
  const tea = '[data-testid="catalog-card"][data-name="Tea"]';
  await page.waitForSelector(tea);
  check((await page.textContent(`${tea} [data-testid="catalog-card-price"]`)).trim() === '£2.40',
    'the new card shows 2,40 as £2.40');
  check(await page.locator(`${tea}`).getAttribute('data-price') === '240', 'the price was stored in minor units');
  check((await page.textContent(tea)).includes('5012345678900'), 'the card lists the barcode');
  check(!(await page.isVisible('[data-testid="catalog-empty-row"]')), 'the empty-state card is gone');
  await page.waitForSelector('[data-testid="catalog-item-dialog"]', { state: 'hidden' });
  check(true, 'the dialog closes after the save');

  // Reprice it from its card.
  await page.click(tea);
  await page.waitForSelector('[data-testid="catalog-item-dialog"][open]');
  check(await page.inputValue('[data-testid="catalog-field-price"]') === '2.40', 'the editor opens with the card\'s price');
  await page.fill('[data-testid="catalog-field-price"]', '2.60');
  const updated = page.waitForResponse((r) => r.url().endsWith('/api/catalog/item/update') && r.status() === 200);
  await page.click('[data-testid="catalog-save"]');
  await updated;
  await page.waitForFunction((sel) => {
    const el = document.querySelector(sel + ' [data-testid="catalog-card-price"]');
    return el && el.textContent.trim() === '£2.60';
  }, tea);
  check(await page.locator(tea).count() === 1, 'the repriced card replaced the old one in place');
  await page.waitForSelector('[data-testid="catalog-item-dialog"]', { state: 'hidden' });

  // A refusal stays in the dialog.
  await page.click('[data-testid="catalog-add"]');
  await page.fill('[data-testid="catalog-field-name"]', 'Scone');
  await page.fill('[data-testid="catalog-field-price"]', '1.20');
  await page.fill('[data-testid="catalog-field-barcode"]', '5012345678900');
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/catalog/item')), page.click('[data-testid="catalog-save"]')]);
  await page.waitForFunction(() => document.querySelector('[data-testid="catalog-form-msg"]').textContent.includes('The item was created without its barcode.'));
  check(await page.isVisible('[data-testid="catalog-item-dialog"][open]'), 'a refused barcode keeps the dialog open with its reason');
  await page.click('#catalog-item-dialog [data-dialog-close]');

  // Search runs over the loaded cards.
  await page.goto(base + '/catalog');
  await page.waitForSelector(tea);
  await page.fill('[data-testid="catalog-search"]', 'sco');
  check(!(await page.isVisible(tea)) && await page.isVisible('[data-testid="catalog-card"][data-name="Scone"]'),
    'the search keeps only matching cards');
  await page.fill('[data-testid="catalog-search"]', 'zzz');
  check(await page.isVisible('[data-testid="catalog-no-matches"]'), 'a search that hides every card says so');
  await page.fill('[data-testid="catalog-search"]', '');

  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/catalog?lang=' + lang);
    await page.waitForSelector(tea);
    const dir = await page.evaluate(() => document.documentElement.dir);
    check(dir === (lang === 'ar' ? 'rtl' : 'ltr'), `the catalogue is ${dir} in ${lang}`);
    await screens(page, lang, 'catalog');
    await page.click('[data-testid="catalog-add"]');
    await page.waitForSelector('[data-testid="catalog-item-dialog"][open]');
    for (const vp of [{ width: 1280, height: 800 }, { width: 1024, height: 768 }]) {
      await page.setViewportSize(vp);
      const l = await layout(page, '.catalog-page');
      check(l.broken.length === 0, `no word breaks in ${lang} at ${vp.width}x${vp.height}` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
      check(l.small.length === 0, `every target is finger-sized in ${lang} at ${vp.width}x${vp.height}` + (l.small.length ? ': ' + l.small.join(', ') : ''));
      if (shots) await page.screenshot({ path: `${shots}/${lang}-catalog-dialog-${vp.width}x${vp.height}.png` });
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.click('#catalog-item-dialog [data-dialog-close]');
  }
  await page.goto(base + '/catalog?lang=en');

  // The items page shows the catalogue in its panel beside the section rail.
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/items?lang=' + lang);
    await page.waitForSelector('[data-testid="items-panel"] [data-testid="catalog-page"]');
    check(await page.locator('[data-testid="items-rail"]').count() === 1, `the items page in ${lang} has one rail`);
    check(await page.locator('[data-testid="items-rail"] .is-disabled').count() === 0, `every section the rail lists is served, in ${lang}`);
    await screens(page, lang, 'items');
  }
  await page.goto(base + '/items?lang=en');
  await page.click('[data-testid="items-panel"] ' + tea);
  await page.waitForSelector('[data-testid="catalog-item-dialog"][open]');
  check(true, 'a card in the items panel opens the editor');
  await page.click('#catalog-item-dialog [data-dialog-close]');

  // The sale screen sells it by its barcode.
  await page.goto(base + '/?stay=1');
  await page.waitForSelector('[data-testid="scan-code"]');
  // A new shop's first sale screen starts its tour once the screen has
  // filled in, which on a busy machine is after any key pressed now.
  if (await page.locator('#cv-tour-steps[data-start="1"]').count()) await skipTour(page);
  await page.fill('[data-testid="scan-code"]', '5012345678900');
  await Promise.all([page.waitForResponse((r) => /\/api\/pos\//.test(r.url())), page.press('[data-testid="scan-code"]', 'Enter')]);
  await page.waitForSelector('[data-testid="basket-line"]');
  check((await page.textContent('[data-testid="basket-line"]')).includes('Tea'), 'the sale screen sells the new item by its barcode');
  check((await page.textContent('[data-testid="tot-total"]')).trim() === '£2.60', 'at its new price');

  // Retire both: the empty-state card returns.
  await page.goto(base + '/catalog');
  for (const name of ['Tea', 'Scone']) await retire(name);
  await page.waitForSelector('[data-testid="catalog-empty-row"]');
  check(true, 'retiring the last item brings back the empty-state card');

  // My display: the manager's own layout, kept across the reload a save makes.
  await page.goto(base + '/my-display?lang=en');
  await page.selectOption('[data-testid="my-display-mode"] select', 'strip_overflow');
  check(await page.isVisible('[data-mode-hint="strip_overflow"]'), 'the hint follows the picked layout');
  await Promise.all([page.waitForEvent('load'), page.click('[data-testid="my-display-mode"] button[type=submit]')]);
  check(await page.inputValue('[data-testid="my-display-mode"] select') === 'strip_overflow', 'the saved layout is picked after the save');
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/my-display?lang=' + lang);
    await page.waitForSelector('[data-testid="my-display-page"]');
    const l = await layout(page, '.my-display-page');
    check(l.broken.length === 0 && l.small.length === 0, `my display in ${lang}: whole words, finger-sized targets` +
      (l.broken.length || l.small.length ? ': ' + l.broken.concat(l.small).join(', ') : ''));
    await screens(page, lang, 'my-display');
  }
  await page.goto(base + '/my-display?lang=en');

  // The back-office menu and the hidden tiles page.
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/menu?lang=' + lang);
    await page.waitForSelector('[data-testid="menu-tiles"]');
    check(await page.locator('[data-testid="menu-tile"][data-href="/items"]').count() === 1, `the menu in ${lang} leads to the items`);
    const l = await layout(page, '.menu-page');
    check(l.broken.length === 0 && l.small.length === 0, `the menu in ${lang}: whole words, finger-sized targets` +
      (l.broken.length || l.small.length ? ': ' + l.broken.concat(l.small).join(', ') : ''));
    await screens(page, lang, 'menu');
    await page.goto(base + '/settings/menu?lang=' + lang);
    await page.waitForSelector('[data-testid="menu-layout-none"]');
    await screens(page, lang, 'menu-layout');
  }
  await page.goto(base + '/menu?lang=en');
  await Promise.all([page.waitForURL(base + '/items'), page.click('[data-testid="menu-tile"][data-href="/items"]')]);
  check(true, 'a menu tile opens its destination');

  // A cashier is refused.
  await addCashier(page, base, 'cara', 'Cara', CASHIER_PIN);
  for (const d of CASHIER_PIN) await page.click(`[data-pin-key="${d}"]`);
  await Promise.all([page.waitForURL(base + '/'), page.click('[data-testid="pin-submit"]')]);
  const refused = await page.goto(base + '/catalog');
  check(refused.status() === 403, 'the catalogue refuses a cashier');
  check(await page.isVisible('text=Manager or admin required'), 'with the reason');
});
