// The modifiers, option-sets and promotions screens in a real browser against
// the real program at process.argv[2]: a manager builds a milk group with an
// oat option and links it to an item through the picker, pages through the
// seventy items a gift-wrap group is linked to, builds a size set
// and reorders its values, and creates a promotion in its dialog, where a
// refusal stays; each screen holds together in English and Arabic at both
// window sizes.
'use strict';

const { check, run, screens, firstRun, layoutWithin } = require('./browser');

const ADMIN_PIN = '1357';
// A file input hidden inside its label button is tapped through the label.
const TARGETS = 'button, select, input:not([type=hidden]):not([type=checkbox]):not(.visually-hidden)';

async function holdsTogether(page, root, lang, name) {
  const l = await layoutWithin(page, root, TARGETS);
  check(l.broken.length === 0, `${name} in ${lang}: no word broken over two lines` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
  check(l.small.length === 0, `${name} in ${lang}: every target finger-sized` + (l.small.length ? ': ' + l.small.join(', ') : ''));
  await screens(page, lang, name);
}

run(async (context, page) => {
  const base = process.argv[2];
  page.on('dialog', (d) => d.accept());
  await firstRun(page, base, 'Corner Cafe', ADMIN_PIN);
  const made = await page.request.post(base + '/api/catalog/item', { form: { name: 'Tea', price: '240' } });
  check(made.status() === 200, 'the shop has an item to link');

  // Modifiers: a group, an option with a decimal comma, a link through the picker.
  await page.goto(base + '/modifiers?lang=en');
  await page.waitForSelector('[data-testid="modifiers-page"]');
  await page.waitForFunction(() => window.htmx !== undefined);
  const list = (p) => page.waitForResponse((r) => r.url().endsWith(p) && r.request().method() === 'POST');
  await page.fill('[data-testid="modifiers-new-group"] input[name="name"]', 'Milk');
  await Promise.all([list('/api/catalog/modifier-group'), page.click('[data-testid="modifiers-new-group"] button[type=submit]')]);
  const milk = '[data-testid="modifier-card"][data-group="Milk"]';
  await page.waitForSelector(milk);
  check(await page.isVisible('[data-testid="modifiers-unassigned"]'), 'a new group counts as unassigned');
  await page.fill(`${milk} [data-testid="modifier-add-option"] input[name="name"]`, 'Oat');
  await page.fill(`${milk} [data-testid="modifier-add-option"] input[name="priceDeltaMajor"]`, '0,50');
  await Promise.all([list('/api/catalog/modifier-option'), page.click(`${milk} [data-testid="modifier-add-option"] button[type=submit]`)]);
  await page.waitForSelector(`${milk} [data-option="Oat"]`);
  check(await page.inputValue(`${milk} [data-option="Oat"] input[name="priceDeltaMajor"]`) === '0.50', 'the oat option adds 0.50');

  // An item name the picker does not know is refused in the browser.
  await page.fill(`${milk} [data-modifier-item-input]`, 'Coffee');
  await page.click(`${milk} [data-testid="modifier-link-item"] button[type=submit]`);
  await page.waitForSelector('[data-testid="catalog-list-refusal"]');
  check((await page.textContent('[data-testid="catalog-list-refusal"]')).includes('Pick an item from the list.'), 'an unknown item is named as such');
  await page.fill(`${milk} [data-modifier-item-input]`, 'tea');
  await Promise.all([list('/api/catalog/modifier-group/attach'), page.click(`${milk} [data-testid="modifier-link-item"] button[type=submit]`)]);
  await page.waitForSelector(`${milk} [data-linked-item="Tea"]`);
  check(!(await page.isVisible('[data-testid="modifiers-unassigned"]')), 'a linked group is no longer unassigned');

  // A refused save is shown in place, inside the list.
  await page.fill(`${milk} .modifier-group-form input[name="minSelect"]`, '3');
  await page.fill(`${milk} .modifier-group-form input[name="maxSelect"]`, '2');
  await Promise.all([list('/api/catalog/modifier-group'), page.click(`${milk} .modifier-group-form button[type=submit]`)]);
  await page.waitForSelector('[data-testid="catalog-list-refusal"]:not([hidden])');
  check((await page.textContent('[data-testid="catalog-list-refusal"]')).includes('Invalid request'), 'a minimum above the maximum is refused');
  // The gift-wrap group's card shows its first 12 items and how many more;
  // "show more" adds the next 48.
  const wrap = '[data-testid="modifier-card"][data-group="Gift wrap"]';
  const chips = () => page.$$eval(`${wrap} [data-linked-item]`, (cs) => cs.map((c) => c.getAttribute('data-linked-item')));
  let linked = await chips();
  check(linked.length === 12 && linked[0] === 'Wrapping box 01' && linked[11] === 'Wrapping box 12',
    `the card shows its first 12 items (${linked.length})`);
  check((await page.textContent(`${wrap} [data-testid="modifier-items-more"] .muted`)) === 'and 58 more items', 'and says how many more');
  await Promise.all([page.waitForResponse((r) => r.url().includes('/ui/modifiers/group-items') && r.status() === 200),
    page.click(`${wrap} [data-testid="modifier-items-more"] button`)]);
  await page.waitForFunction((sel) => document.querySelectorAll(`${sel} [data-linked-item]`).length === 60, wrap);
  linked = await chips();
  check(linked[12] === 'Wrapping box 13' && new Set(linked).size === 60, 'show more adds the next 48');
  check((await page.textContent(`${wrap} [data-testid="modifier-items-more"] .muted`)) === 'and 10 more items', 'and counts the rest');
  const wrapItems = () => page.locator(`${wrap} [data-testid="modifier-items"]`).scrollIntoViewIfNeeded();
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/modifiers?lang=' + lang);
    await page.waitForSelector(milk);
    await holdsTogether(page, '.modifiers-page', lang, 'modifiers');
    await screens(page, lang, 'modifiers-linked-items', wrapItems);
  }

  // The item editor's modifiers panel: Tea's own group, removed and added back.
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/catalog?lang=' + lang);
    await page.click('[data-testid="catalog-card"][data-name="Tea"]');
    await page.waitForSelector('[data-testid="catalog-item-dialog"][open]');
    await page.click('[data-testid="catalog-modifiers-open"]');
    await page.waitForSelector('[data-testid="item-modifiers"] [data-group="Milk"]');
    if (lang === 'en') {
      await Promise.all([list('/api/catalog/modifier-group/detach'), page.click('[data-testid="item-modifiers"] .modifier-panel-row button')]);
      await page.waitForSelector('[data-testid="item-modifiers-attach"]');
      await page.check('[data-testid="item-modifiers-attach"] label:has-text("Milk") input[type=checkbox]');
      await Promise.all([list('/api/catalog/modifier-group/attach'), page.click('[data-testid="item-modifiers-attach"] button[type=submit]')]);
      await page.waitForSelector('[data-testid="item-modifiers"] .modifier-panel-row [data-group="Milk"]');
      check(true, 'the panel removes a group from the item and adds it back');
    }
    await holdsTogether(page, '#catalog-item-dialog', lang, 'item-modifiers');
    await page.click('#catalog-item-dialog [data-dialog-close]');
  }

  // Option sets: a size set, its values reordered.
  await page.goto(base + '/catalog/option-sets?lang=en');
  await page.waitForSelector('[data-testid="option-sets-page"]');
  await page.waitForFunction(() => window.htmx !== undefined);
  await page.fill('[data-testid="option-set-new"] input[name="name"]', 'Size');
  await Promise.all([list('/api/catalog/option-set'), page.click('[data-testid="option-set-new"] button[type=submit]')]);
  const size = '[data-testid="option-set-card"][data-set="Size"]';
  await page.waitForSelector(size);
  for (const v of ['S', 'L', 'M']) {
    await page.fill(`${size} [data-testid="option-set-add-value"] input[name="value"]`, v);
    await Promise.all([list('/api/catalog/option-set-value'), page.click(`${size} [data-testid="option-set-add-value"] button[type=submit]`)]);
    await page.waitForSelector(`${size} [data-value="${v}"]`);
  }
  await Promise.all([list('/api/catalog/option-set-value/move'), page.click(`${size} [data-value="M"] button[aria-label="Move up"]`)]);
  await page.waitForFunction((sel) => Array.from(document.querySelectorAll(sel + ' [data-value]')).map((e) => e.dataset.value).join() === 'S,M,L', size);
  check(true, 'M moved up between S and L');
  check(await page.isDisabled(`${size} [data-value="S"] button[aria-label="Move up"]`), 'the first value cannot move up');
  await page.fill(`${size} [data-value="L"] input[name="value"]`, 'S');
  await Promise.all([list('/api/catalog/option-set-value/update'), page.press(`${size} [data-value="L"] input[name="value"]`, 'Enter')]);
  await page.waitForSelector(`${size} [data-testid="option-set-error"]`);
  check((await page.textContent(`${size} [data-testid="option-set-error"]`)).includes('already in this set'), 'a repeated value is refused on its card');
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/catalog/option-sets?lang=' + lang);
    await page.waitForSelector(size);
    await holdsTogether(page, '.option-sets-page', lang, 'option-sets');
  }

  // The items page swaps the modifiers screen into its panel.
  await page.goto(base + '/items?lang=en');
  await page.click('[data-items-section="/modifiers"]');
  await page.waitForSelector('[data-testid="items-panel"] [data-testid="modifiers-page"]');
  check(await page.isVisible('[data-items-section="/modifiers"].is-current'), 'the rail marks the modifiers section');

  // Promotions: a refusal stays in the dialog, a save lists the code.
  await page.goto(base + '/promotions?lang=en');
  await page.waitForSelector('[data-testid="promotions-page"]');
  await page.waitForFunction(() => window.htmx !== undefined);
  await page.click('[data-testid="promotion-new"]');
  await page.waitForSelector('[data-testid="promotion-dialog"][open]');
  await page.fill('#promotion-form input[name="code"]', 'SPRING10');
  await page.selectOption('#promotion-form select[name="type"]', 'percent');
  await page.fill('#promotion-form input[name="value_percent"]', '0');
  await Promise.all([list('/api/promotions'), page.click('[data-testid="promotion-save"]')]);
  await page.waitForSelector('[data-testid="promotion-dialog-msg"] >> text=Enter a valid value');
  check(await page.isVisible('[data-testid="promotion-dialog"][open]'), 'a refused value keeps the dialog open');
  await page.fill('#promotion-form input[name="value_percent"]', '10');
  await page.fill('#promotion-form input[name="description"]', 'Spring week');
  await Promise.all([page.waitForURL(base + '/promotions'), page.click('[data-testid="promotion-save"]')]);
  const row = '[data-testid="promotion-row"][data-code="SPRING10"]';
  await page.waitForSelector(row);
  check((await page.textContent(`${row} [data-testid="promotion-value"]`)).trim() === '10.00%', 'the list shows 10.00%');
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/promotions?lang=' + lang);
    await page.waitForSelector(row);
    await holdsTogether(page, '.promotions-page', lang, 'promotions');
    await page.click(row);
    await page.waitForSelector('[data-testid="promotion-dialog"][open]');
    check(await page.inputValue('#promotion-form input[name="code"]') === 'SPRING10', `the dialog opens on the row in ${lang}`);
    await holdsTogether(page, '#promotion-dialog', lang, 'promotions-dialog');
    await page.click('#promotion-dialog [data-dialog-close]');
  }
  // Switching it off from its dialog.
  await page.goto(base + '/promotions?lang=en');
  await page.click(row);
  await Promise.all([page.waitForURL(base + '/promotions'), page.click('[data-testid="promotion-toggle"]')]);
  await page.waitForSelector(`${row}.is-inactive`);
  check(true, 'the promotion is switched off');
});
