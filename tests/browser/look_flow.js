// The product look-up and the bought-together chips in a real browser against
// the real program at process.argv[2], whose product databases are a loopback
// fake that knows one barcode. First run ("setup"): a manager looks a scanned
// code up in the item editor (the form fills in; Enter in the barcode field
// asks instead of saving), an unknown code is only information, and the item
// is saved. Second run, after the test seeded what sells with it: the sale
// screen offers the chips under the basket; a tap adds one. Both screens in
// English and Arabic at both window sizes.
'use strict';

const { check, run, firstRun, signIn, layoutWithin, VIEWPORTS, atViewport } = require('./browser');

const ADMIN_PIN = '1357';
const KNOWN = '5012345678900';

run(async (context, page) => {
  const base = process.argv[2];
  const setup = process.argv[3] === 'setup';
  const shots = process.env.CV_SCREENSHOT_DIR;

  if (setup) {
    await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
    await page.goto(base + '/catalog?lang=en');
    await page.waitForSelector('[data-testid="catalog-page"]');
    await page.waitForFunction(() => window.htmx !== undefined);

    await page.click('[data-testid="catalog-add"]');
    await page.waitForSelector('[data-testid="catalog-item-dialog"][open]');
    const msg = '[data-testid="catalog-form-msg"]';
    // A scanner types the code and Enter: that looks it up, it does not save.
    let saves = 0;
    page.on('request', (r) => { if (r.url().endsWith('/api/catalog/item') && r.method() === 'POST') saves++; });
    await page.fill('[data-testid="catalog-field-barcode"]', '4006381333931');
    await Promise.all([page.waitForResponse((r) => r.url().includes('/api/catalog/lookup') && r.status() === 404),
      page.press('[data-testid="catalog-field-barcode"]', 'Enter')]);
    await page.waitForFunction((sel) => document.querySelector(sel).textContent.includes('No product database'), msg);
    check(!(await page.locator(msg).getAttribute('class')).includes('is-error'), 'an unknown code is shown as information');
    check(saves === 0 && await page.isVisible('[data-testid="catalog-item-dialog"][open]'), 'Enter in the barcode field saves nothing');

    await page.fill('[data-testid="catalog-field-barcode"]', KNOWN);
    await Promise.all([page.waitForResponse((r) => r.url().includes('/api/catalog/lookup') && r.status() === 200),
      page.click('[data-testid="catalog-lookup"]')]);
    await page.waitForFunction((sel) => document.querySelector(sel).textContent.includes('Open Food Facts'), msg);
    check(await page.inputValue('[data-testid="catalog-field-name"]') === 'Breakfast tea', 'the look-up names the item');
    check(await page.inputValue('#catalog-item-form textarea[name=description]') === 'Black tea · Leafy · 250 g',
      'the description joins what the database knows');
    check(await page.inputValue('#catalog-item-form input[name=imageUrl]') !== '', 'the picture address waits for the save');
    for (const vp of VIEWPORTS) {
      await page.setViewportSize(vp);
      const l = await layoutWithin(page, '#catalog-item-dialog', 'button, select, input:not([type=hidden]):not([type=checkbox])');
      check(l.broken.length === 0, `no word broken in the looked-up editor at ${vp.width}x${vp.height}` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
      check(l.small.length === 0, `every target is finger-sized in the editor at ${vp.width}x${vp.height}` + (l.small.length ? ': ' + l.small.join(', ') : ''));
      if (shots) await page.screenshot({ path: `${shots}/look-editor-en-${vp.width}x${vp.height}.png` });
    }
    await page.setViewportSize(VIEWPORTS[0]);
    await page.fill('[data-testid="catalog-field-price"]', '3.50');
    await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/catalog/item') && r.status() === 200),
      page.click('[data-testid="catalog-save"]')]);
    await page.waitForSelector('[data-testid="catalog-card"][data-name="Breakfast tea"]');
    check(true, 'the looked-up item is saved');

    // The same in Arabic: the editor after a look-up, right to left.
    await page.goto(base + '/catalog?lang=ar');
    await page.waitForSelector('[data-testid="catalog-page"]');
    await page.waitForFunction(() => window.htmx !== undefined);
    await page.click('[data-testid="catalog-add"]');
    await page.waitForSelector('[data-testid="catalog-item-dialog"][open]');
    await page.fill('[data-testid="catalog-field-barcode"]', KNOWN);
    await Promise.all([page.waitForResponse((r) => r.url().includes('/api/catalog/lookup') && r.status() === 200),
      page.click('[data-testid="catalog-lookup"]')]);
    await page.waitForFunction((sel) => document.querySelector(sel).textContent.includes('Open Food Facts'), msg);
    check(await page.evaluate(() => document.documentElement.dir) === 'rtl', 'the editor is right to left in Arabic');
    for (const vp of VIEWPORTS) {
      await page.setViewportSize(vp);
      const l = await layoutWithin(page, '#catalog-item-dialog', 'button, select, input:not([type=hidden]):not([type=checkbox])');
      check(l.broken.length === 0, `no word broken in the Arabic editor at ${vp.width}x${vp.height}` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
      if (shots) await page.screenshot({ path: `${shots}/look-editor-ar-${vp.width}x${vp.height}.png` });
    }
    return;
  }

  // The sale screen: the seeded tea in the basket brings its companions.
  await signIn(page, base, ADMIN_PIN);
  await page.goto(base + '/?stay=1&lang=en');
  await page.waitForSelector('[data-testid="scan-code"]');
  // The scan field's Enter is the page's script's to send: on a loaded
  // machine the field can be there before the script that sends it.
  await page.waitForFunction(() => window.htmx !== undefined);
  if (await page.isVisible('[data-testid="tour-skip"]')) await page.click('[data-testid="tour-skip"]');
  check(await page.locator('[data-testid="suggestions"]').count() === 0, 'an empty basket asks for no suggestions');
  await page.fill('[data-testid="scan-code"]', KNOWN);
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/ui/suggestions')),
    page.press('[data-testid="scan-code"]', 'Enter')]);
  await page.waitForSelector('[data-testid="suggest-chip"]');
  const chips = async () => page.$$eval('[data-testid="suggest-chip"]', (els) => els.map((e) => e.dataset.sku));
  check(JSON.stringify(await chips()) === JSON.stringify(['MILK', 'BISC']), 'the chips follow the relation scores');
  check((await page.textContent('[data-testid="suggestions"]')).includes('Customers also buy'), 'the strip has its title');
  check((await page.textContent('[data-sku="MILK"]')).includes('£2.10'), 'a chip shows its price');

  async function looks(lang) {
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      const l = await layoutWithin(page, '#suggestions', '.suggest-chip');
      const where = `${lang} at ${vp.width}x${vp.height}`;
      check(l.overflow <= 0, `the sale screen with suggestions fits without scrolling sideways, ${where}`);
      check(l.broken.length === 0, `no word broken in the strip, ${where}` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
      check(l.small.length === 0, `every chip is finger-sized, ${where}` + (l.small.length ? ': ' + l.small.join(', ') : ''));
      if (shots) await page.screenshot({ path: `${shots}/look-sale-${lang}-${vp.width}x${vp.height}.png` });
    }
    await page.setViewportSize(VIEWPORTS[0]);
  }
  await looks('en');
  await page.goto(base + '/?stay=1&lang=ar');
  await page.waitForSelector('[data-testid="suggest-chip"]');
  check((await page.textContent('[data-testid="suggestions"]')).includes('الزبائن يشترون أيضًا'), 'the strip speaks Arabic');
  await looks('ar');

  await page.goto(base + '/?stay=1&lang=en');
  await page.waitForSelector('[data-sku="MILK"]');
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/ui/suggestions')), page.click('[data-sku="MILK"]')]);
  await page.waitForFunction(() => Array.from(document.querySelectorAll('[data-testid="basket-line"]'))
    .some((l) => l.textContent.includes('Milk')));
  check(true, 'a tap on a chip puts the item in the basket');
  check(JSON.stringify(await chips()) === JSON.stringify(['BISC']), 'an item in the basket is offered no more');
});
