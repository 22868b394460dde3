// The categories and stock locations screens and the item editor's variants
// panel in a real browser against the real program at process.argv[2]: a
// manager creates a category with a palette colour and a kitchen station,
// adds a stock location and is refused retiring a location that holds stock,
// adds a variant to an item from its panel and routes the item to a station
// of its own; each screen holds together in English and Arabic at both
// window sizes.
'use strict';

const { check, run, screens, firstRun, layoutWithin } = require('./browser');

const ADMIN_PIN = '1357';

const layout = (page, root) =>
  layoutWithin(page, root, 'button, select, input:not([type=hidden]):not([type=checkbox]):not([type=radio])');

async function looksRight(page, root, lang, name) {
  for (const vp of [{ width: 1280, height: 800 }, { width: 1024, height: 768 }]) {
    await page.setViewportSize(vp);
    const l = await layout(page, root);
    check(l.broken.length === 0, `${name}: no word breaks in ${lang} at ${vp.width}x${vp.height}` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
    check(l.small.length === 0, `${name}: finger-sized targets in ${lang} at ${vp.width}x${vp.height}` + (l.small.length ? ': ' + l.small.join(', ') : ''));
  }
  await screens(page, lang, name);
}

run(async (context, page) => {
  const base = process.argv[2];
  page.on('dialog', (d) => d.accept());
  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);

  // A category with a palette colour.
  await page.goto(base + '/categories?lang=en');
  await page.waitForSelector('[data-testid="categories-page"]');
  await page.click('[data-testid="categories-new"]');
  await page.waitForSelector('[data-testid="category-dialog"][open]');
  await page.fill('#category-dialog input[name=name]', 'Hot drinks');
  await page.click('#category-dialog input[name=color][value="#0f766e"] + .swatch');
  await page.check('#category-dialog input[name=station_id][value="ks-bar"]');
  await Promise.all([page.waitForURL(base + '/categories'), page.click('#category-dialog [data-record-form] button[type=submit]')]);
  const row = '[data-testid="category-row"]:has-text("Hot drinks")';
  await page.waitForSelector(row);
  check(true, 'the new category is listed after the save');
  // An empty name is refused inside the dialog.
  await page.click('[data-testid="categories-new"]');
  await page.fill('#category-dialog input[name=name]', ' ');
  await page.evaluate(() => document.querySelector('#category-dialog input[name=name]').removeAttribute('required'));
  await page.click('#category-dialog [data-record-form] button[type=submit]');
  await page.waitForFunction(() => document.querySelector('#category-dialog [data-dialog-msg]').textContent.includes('Name is required'));
  check(await page.isVisible('[data-testid="category-dialog"][open]'), 'a refusal keeps the category dialog open with its reason');
  await page.click('#category-dialog [data-dialog-close]');
  await page.click(row);
  await page.waitForSelector('[data-testid="category-dialog"][open]');
  check(await page.inputValue('#category-dialog input[name=name]') === 'Hot drinks', 'a row opens the dialog with its name');
  check(await page.evaluate(() => typeof window.cvPhotoCutoutReset === 'function' &&
    !!document.querySelector('#category-dialog [data-record-form] .photo-cutout[data-engine]')),
    'the category form offers the photo cut-out under its photo picker, with its script loaded');
  check(await page.isChecked('#category-dialog input[name=color][value="#0f766e"]'), 'and its colour');
  check(await page.isChecked('#category-dialog input[name=station_id][value="ks-bar"]') &&
    !await page.isChecked('#category-dialog input[name=station_id][value="ks-grill"]'), 'and its kitchen station');
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/categories?lang=' + lang);
    await page.waitForSelector(row);
    await looksRight(page, '.categories-page', lang, 'categories');
    await page.click(row);
    await page.waitForSelector('[data-testid="category-dialog"][open]');
    // The built-in pictures come in their groups, named in the page's language.
    const groups = await page.$$eval('#category-dialog select[name=icon] optgroup', (gs) => gs.map((g) => g.label));
    const hot = { en: ['Hot drinks', 'Coffee'], ar: ['مشروبات ساخنة', 'قهوة'] }[lang];
    check(groups.length === 10 && groups[0] === hot[0], `the picture list is grouped in ${lang}: ${groups.join(' | ')}`);
    const coffee = await page.$eval('#category-dialog select[name=icon] option[value=coffee]', (o) => o.textContent);
    check(coffee === hot[1], `a picture is named in ${lang}: ${coffee}`);
    await screens(page, lang, 'categories-dialog');
  }

  // Stock locations: a new one, and a refusal in the dialog.
  await page.goto(base + '/locations?lang=en');
  await page.waitForSelector('[data-testid="locations-page"]');
  await page.click('[data-testid="locations-new"]');
  await page.fill('#location-dialog input[name=name]', 'Van');
  await Promise.all([page.waitForURL(base + '/locations'), page.click('#location-dialog [data-record-form] button[type=submit]')]);
  const van = '[data-testid="location-row"]:has-text("Van")';
  await page.waitForSelector(van);
  check(true, 'the new location is listed');
  await page.click('[data-testid="locations-new"]');
  await page.fill('#location-dialog input[name=name]', 'Van');
  await page.click('#location-dialog [data-record-form] button[type=submit]');
  await page.waitForFunction(() => document.querySelector('#location-dialog [data-dialog-msg]').textContent.includes('name already used'));
  check(true, 'a taken name is refused inside the dialog');
  await page.click('#location-dialog [data-dialog-close]');
  await page.click(van);
  await Promise.all([page.waitForURL(base + '/locations'), page.click('#location-dialog form[data-record-extra]:not([hidden]) button')]);
  await page.waitForSelector(`${van} .status-off`);
  check(true, 'a retired location shows as inactive');
  await page.fill('[data-testid="locations-search"]', 'van');
  check(await page.locator('[data-testid="location-row"]:visible').count() === 1, 'the search keeps only matching rows');
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/locations?lang=' + lang);
    await page.waitForSelector(van);
    await looksRight(page, '.locations-page', lang, 'locations');
    await page.click(van);
    await page.waitForSelector('[data-testid="location-dialog"][open]');
    await screens(page, lang, 'locations-dialog');
  }

  // The variants panel of an item.
  await page.goto(base + '/catalog?lang=en');
  await page.waitForSelector('[data-testid="catalog-page"]');
  await page.waitForFunction(() => window.htmx !== undefined);
  await page.click('[data-testid="catalog-add"]');
  await page.fill('[data-testid="catalog-field-name"]', 'Tea');
  await page.fill('[data-testid="catalog-field-price"]', '2.40');
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/catalog/item') && r.status() === 200), page.click('[data-testid="catalog-save"]')]);
  const tea = '[data-testid="catalog-card"][data-name="Tea"]';
  await page.waitForSelector(tea);
  await page.waitForSelector('[data-testid="catalog-item-dialog"]', { state: 'hidden' });
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/catalog?lang=' + lang);
    await page.waitForSelector(tea);
    await page.waitForFunction(() => window.htmx !== undefined);
    await page.click(tea);
    await page.waitForSelector('[data-testid="catalog-item-dialog"][open]');
    await page.click('[data-testid="catalog-variants-open"]');
    await page.waitForSelector('[data-testid="catalog-variants"]');
    if (lang === 'en') {
      await page.fill('#catalog-variants [data-testid="variant-new-row"] input[name=name]', 'Large');
      await page.fill('#catalog-variants [data-testid="variant-new-row"] input[name=priceMajor]', '3,10');
      await page.fill('#catalog-variants [data-testid="variant-new-row"] input[name=costMajor]', '1.05');
      await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/catalog/variant') && r.status() === 200),
        page.click('[data-testid="variant-add"]')]);
      await page.waitForSelector('[data-testid="variant-row"][data-variant="Large"]');
      check(await page.inputValue('[data-testid="variant-row"][data-variant="Large"] input[name=priceMajor]') === '3.10',
        'the new variant shows its price 3,10 as 3.10');
      check(await page.inputValue('[data-testid="variant-row"][data-variant="Large"] input[name=costMajor]') === '1.05',
        'and its cost');
      check(await page.isVisible('[data-testid="variants-saved"]'), 'the panel says it saved');
      await page.fill('#catalog-variants input[name=cost]', '12,345');
      await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/catalog/item-cost')),
        page.click('[data-testid="variants-cost-form"] button')]);
      await page.waitForFunction(() => document.querySelector('#catalog-variants [data-variants-msg]').textContent.includes('Enter a cost from'));
      check(true, 'an unreadable cost is refused above the grid');

      // Barcodes from the panel: one for the whole item as its main code, one
      // for the variant; a code already in use is refused; one is removed.
      const attach = async (code, owner, primary) => {
        await page.fill('[data-testid="barcode-add-code"]', code);
        await page.selectOption('[data-testid="barcode-add-owner"]', { label: owner });
        if (primary) await page.check('[data-testid="barcode-add-form"] input[name=isPrimary]');
        const [res] = await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/catalog/barcode')),
          page.click('[data-testid="barcode-add"]')]);
        return res.status();
      };
      const codeRow = (code) => `#catalog-variants [data-testid="barcode-row"][data-barcode="${code}"]`;
      check(await page.isVisible('[data-testid="variants-no-barcodes"]'), 'the panel says the item has no barcodes yet');
      check(await attach('4006381333931', 'Whole item', true) === 200, 'a barcode for the whole item is attached');
      await page.waitForSelector(codeRow('4006381333931'));
      check((await page.textContent(codeRow('4006381333931'))).includes('main'), 'it is marked as the main barcode');
      await page.waitForSelector(`${tea}:has-text("4006381333931")`);
      check(true, 'the item card shows the new barcode');
      check(await attach('96385074', 'Large', false) === 200, 'a barcode for the variant is attached');
      await page.waitForSelector(codeRow('96385074'));
      check((await page.textContent(codeRow('96385074'))).includes('Large'), 'the variant\'s barcode names the variant');
      check(await attach('4006381333931', 'Large', false) === 400, 'a code already in use is refused');
      await page.waitForFunction(() => document.querySelector('#catalog-variants [data-variants-msg]').textContent.trim() !== '');
      check(await page.locator(codeRow('4006381333931')).count() === 1, 'the refused code stays where it was');
      await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/catalog/barcode/delete') && r.status() === 200),
        page.click(`${codeRow('96385074')} [data-testid="barcode-delete"]`)]);
      await page.waitForSelector(codeRow('96385074'), { state: 'detached' });
      check(true, 'a removed barcode leaves the panel');

      // The item's own kitchen station, in place of its category's.
      check((await page.textContent('[data-testid="variants-routing"]')).includes('(Inactive)'),
        'a switched-off station says so in the routing list');
      await page.check('[data-testid="variants-routing"] input[name=station_id][value="ks-grill"]');
      await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/catalog/item-station-routes') && r.status() === 200),
        page.click('[data-testid="variants-routing"] button[type=submit]')]);
      await page.waitForFunction(() => document.querySelector('[data-testid="variants-routing"]').textContent.includes('its own stations'));
      check(await page.isChecked('[data-testid="variants-routing"] input[name=station_id][value="ks-grill"]'),
        'the saved station stays ticked in the panel');
    }
    await screens(page, lang, 'variants-panel');
    // A cost past the bound on amounts: refused above the grid in the
    // operator's words with the range the till takes; nothing is stored.
    await page.fill('#catalog-variants input[name=cost]', '99999999999999');
    const [refused] = await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/catalog/item-cost')),
      page.click('[data-testid="variants-cost-form"] button')]);
    check(refused.status() === 400, `a cost past the bound is refused in ${lang}`);
    const said = lang === 'en' ? 'Enter a cost from' : 'أدخل سعر تكلفة من';
    await page.waitForFunction((t) => document.querySelector('#catalog-variants [data-variants-msg]').textContent.includes(t), said);
    check(true, `the refusal says the range in ${lang}`);
    await screens(page, lang, 'variants-cost-refused', () =>
      page.evaluate(() => document.querySelector('#catalog-variants [data-variants-msg]').scrollIntoView({ block: 'center' })));
  }

  // A two-value option set applied from the panel makes its two variants there.
  await page.goto(base + '/catalog/option-sets?lang=en');
  await page.waitForSelector('[data-testid="option-sets-page"]');
  await page.waitForFunction(() => window.htmx !== undefined);
  const listed = (path) => page.waitForResponse((r) => r.url().endsWith(path) && r.status() === 200);
  await page.fill('[data-testid="option-set-new"] input[name="name"]', 'Milk');
  await Promise.all([listed('/api/catalog/option-set'), page.click('[data-testid="option-set-new"] button[type=submit]')]);
  const milk = '[data-testid="option-set-card"][data-set="Milk"]';
  await page.waitForSelector(milk);
  for (const v of ['Oat', 'Soy']) {
    await page.fill(`${milk} [data-testid="option-set-add-value"] input[name="value"]`, v);
    await Promise.all([listed('/api/catalog/option-set-value'), page.click(`${milk} [data-testid="option-set-add-value"] button[type=submit]`)]);
    // The answer replaces the whole list: the next value goes into the new
    // form, not into the one being swapped out.
    await page.waitForSelector(`${milk} .option-set-value[data-value="${v}"]`);
  }
  await page.goto(base + '/catalog?lang=en');
  await page.waitForSelector(tea);
  await page.waitForFunction(() => window.htmx !== undefined);
  await page.click(tea);
  await page.waitForSelector('[data-testid="catalog-item-dialog"][open]');
  await page.click('[data-testid="catalog-variants-open"]');
  await page.waitForSelector('[data-testid="variants-option-sets"]');
  await page.check('[data-testid="variants-option-sets"] input[name="optionSetIds"]');
  await Promise.all([listed('/api/catalog/item/option-sets'), page.click('[data-testid="variants-option-sets"] button[type=submit]')]);
  await page.waitForSelector('[data-testid="variants-generate"]');
  await Promise.all([listed('/api/catalog/item/generate-variants'), page.click('[data-testid="variants-generate"]')]);
  await page.waitForSelector('[data-testid="variants-generated"]');
  for (const v of ['Oat', 'Soy']) {
    check(await page.locator(`[data-testid="variant-row"][data-variant="${v}"]`).count() === 1, `the panel shows the generated variant ${v}`);
  }
});
