// The quick-button designer of the real program at process.argv[2] in a real
// browser: the shop's administrator picks a tile up with a long press and
// drags it to a new place (the sale screens' version moves), renames and
// recolours a category in the panel's list, is told why a category with items
// cannot be retired, adds a category and moves one up by its handle (the tabs
// follow without a reload); pages through sixty items hidden from the grid
// and shows one again from the second page; the page holds together in
// English and Arabic at both window sizes.
'use strict';

const { check, run, firstRun, pageLooks } = require('./browser');

const ADMIN_PIN = '1357';

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Corner Cafe', ADMIN_PIN);

  const panel = '[data-testid="designer-side"]';
  const open = async (lang) => {
    await page.goto(`${base}/designer?lang=${lang}`);
    await page.waitForSelector(panel);
    await page.waitForFunction(() => window.htmx !== undefined);
  };
  const version = () => page.evaluate(() => fetch('/ui/buttons/version', { cache: 'no-store' })
    .then((r) => r.json()).then((b) => b.data.version));
  const codes = (cat) => page.$$eval(`#cat-panel-${cat} [data-grid-cat="${cat}"] > .tile-page > .tile-cell > .tile`,
    (ts) => ts.map((t) => t.getAttribute('data-code')));
  const refreshed = () => page.waitForResponse((r) => r.url().includes('/ui/buttons?mode=edit') && r.status() === 200);

  await open('en');
  check(JSON.stringify(await codes('cat-coffee')) === '["BEANS","TEA"]', 'the coffee tab starts with beans, then tea');

  // A long press picks the beans tile up; dragging it past the tea tile and
  // letting go saves the new order.
  const before = await version();
  const beans = await page.locator('#cat-panel-cat-coffee .tile[data-code="BEANS"]').boundingBox();
  const tea = await page.locator('#cat-panel-cat-coffee .tile[data-code="TEA"]').boundingBox();
  await page.mouse.move(beans.x + beans.width / 2, beans.y + beans.height / 2);
  await page.mouse.down();
  // Picked up once the page has run the press's timer, which a busy page runs late.
  await page.waitForSelector('#cat-panel-cat-coffee .tile-cell.is-dragging');
  const saved = page.waitForResponse((r) => r.url().endsWith('/api/buttons/reorder'));
  await page.mouse.move(tea.x + tea.width * 0.8, tea.y + tea.height / 2, { steps: 8 });
  const back = refreshed();
  await page.mouse.up();
  check((await saved).status() === 204, 'the moved tile is saved');
  await back;
  await page.waitForSelector(panel);
  check(JSON.stringify(await codes('cat-coffee')) === '["TEA","BEANS"]', 'the panel renders again with tea first');
  const after = await version();
  check(after !== before, `the sale screens' version moves (${before} → ${after})`);

  // Rename and recolour the coffee category in place.
  const coffee = '[data-testid="designer-category"][data-category-id="cat-coffee"]';
  await page.click(`${coffee} [data-testid="designer-category-edit"]`);
  await page.fill(`${coffee} input[name=name]`, 'Hot coffee');
  await page.click(`${coffee} input[name=color][value="#0f766e"] + .swatch`);
  let again = refreshed();
  await page.click(`${coffee} [data-testid="designer-category-save"]`);
  await again;
  await page.waitForSelector(`${coffee} .designer-category-name:has-text("Hot coffee")`);
  check(await page.textContent('#cat-tab-cat-coffee') === 'Hot coffee', 'the tab takes the new name');
  check(await page.isChecked(`${coffee} input[name=color][value="#0f766e"]`), 'the row keeps its new colour');

  // Retiring a category that holds items is refused on its own row.
  await page.click(`${coffee} [data-testid="designer-category-edit"]`);
  const refused = page.waitForResponse((r) => r.url().endsWith('/api/designer/categories/cat-coffee/active'));
  await page.click(`${coffee} [data-testid="designer-category-off"]`);
  check((await refused).status() === 409, 'retiring a category with items is refused');
  await page.waitForFunction((sel) => document.querySelector(`${sel} [data-designer-msg]`).textContent.includes('2 active items'), coffee);
  check(true, 'the row says how many items hold it');

  // A new category comes last in the list.
  await page.fill('[data-testid="designer-category-new"] input[name=name]', 'Snacks');
  again = refreshed();
  await page.click('[data-testid="designer-category-new"] button[type=submit]');
  await again;
  await page.waitForSelector('[data-testid="designer-category"]:has-text("Snacks")');
  const names = await page.$$eval('[data-testid="designer-category"] .designer-category-name', (ns) => ns.map((n) => n.textContent));
  check(names[names.length - 1] === 'Snacks', `the new category is listed last (${names.join(', ')})`);

  // The bakery moves above the coffee by its handle; the tabs follow in place.
  const tabs = () => page.$$eval('.cat-tabs > .cat-tab:not(#cat-tab-more)', (ts) => ts.map((t) => t.id));
  check(JSON.stringify((await tabs()).slice(0, 2)) === '["cat-tab-cat-coffee","cat-tab-cat-bakery"]', 'coffee is the first tab');
  await page.focus('[data-category-id="cat-bakery"] [data-designer-drag]');
  const moved = page.waitForResponse((r) => r.url().endsWith('/api/designer/categories/reorder'));
  await page.keyboard.press('ArrowUp');
  check((await moved).status() === 204, 'the new order is saved');
  await page.waitForFunction(() => document.querySelector('.cat-tabs > .cat-tab').id === 'cat-tab-cat-bakery');
  check(true, 'the bakery tab comes first without a reload');
  await page.reload();
  await page.waitForSelector(panel);
  const ids = await page.$$eval('[data-testid="designer-category"]', (ls) => ls.map((l) => l.getAttribute('data-category-id')));
  check(ids[0] === 'cat-bakery' && ids[1] === 'cat-coffee', `the order holds after a reload (${ids.join(', ')})`);

  // Sixty items hidden from the grid: the list shows the first 16, and each
  // "show more" the next 16 after them.
  await open('en');
  const hiddenNames = () => page.$$eval('[data-testid="designer-hidden"] > li > span', (ss) => ss.map((s) => s.textContent));
  let listed = await hiddenNames();
  check(listed.length === 16 && listed[0] === 'Seasonal bake 01' && listed[15] === 'Seasonal bake 16',
    `the hidden list shows its first 16 (${listed.length}: ${listed[0]} … ${listed[listed.length - 1]})`);
  await Promise.all([page.waitForResponse((r) => r.url().includes('hidden_after=') && r.status() === 200),
    page.click('[data-testid="designer-hidden-more"]')]);
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="designer-hidden"] > li > span').length === 32);
  listed = await hiddenNames();
  check(listed[16] === 'Seasonal bake 17' && listed[31] === 'Seasonal bake 32' && new Set(listed).size === 32,
    'show more adds the next 16 under them');
  check(await page.isVisible('[data-testid="designer-hidden-more"]'), 'and a control for the rest');
  // Shown again from the second page: the list is drawn again without it.
  const shownAgain = refreshed();
  await page.click('[data-testid="designer-hidden"] > li:nth-child(20) button');
  await shownAgain;
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="designer-hidden"] > li > span').length === 16);
  check(true, 'showing one again draws the list from its first page');

  const targets = 'button:not([hidden]), input[type=text], input[type=search], .swatch';
  for (const lang of ['en', 'ar']) {
    await open(lang);
    await page.click(`${coffee} [data-testid="designer-category-edit"]`);
    await pageLooks(page, { rootId: 'designer-page', what: 'the designer', shot: 'designer', targets }, lang, 'designer');
  }
});
