// The tables screen of the real program at process.argv[2], in a real
// browser: the plan and list with the seeded parked order, a table dragged
// and one moved with the arrow keys in edit mode, a table added by tapping
// empty floor, a table's QR code, freeing the table of the parked order
// (which stays taken), and the sale screen's picker of the free tables. Each
// screen in English and Arabic at 1280x800 and 1024x768
// (CV_SCREENSHOT_DIR=<folder> keeps them).
'use strict';

const { check, run, answered, firstRun, skipTour, pageLooks } = require('./browser');

run(async (context, page) => {
  const base = process.argv[2];
  page.on('dialog', (d) => d.accept());
  await firstRun(page, base, 'Corner Shop', '1357');
  await skipTour(page);
  const targets = 'button, a.btn, summary, select';
  const open = async (lang) => {
    await page.goto(`${base}/tables?lang=${lang}`);
    await page.waitForSelector('[data-testid="tables-page"] [data-testid="table-tile"]');
  };
  const tile = (id) => `[data-testid="table-tile"][data-id="${id}"]`;
  const at = (id) => page.$eval(tile(id), (g) => [+g.dataset.x, +g.dataset.y]);
  const saved = () => answered(page, (r) => r.url().endsWith('/position') && r.request().method() === 'POST');

  for (const lang of ['en', 'ar']) {
    await open(lang);
    const tiles = await page.$$eval('[data-testid="table-tile"]', (els) => els.map((e) => e.textContent.replace(/\s+/g, ' ').trim()));
    check(tiles.length === 2, `the two tables in use are drawn, ${lang}: ${tiles}`);
    const rows = await page.$$eval('[data-testid="table-row"]', (els) => els.length);
    check(rows === 3, 'the list holds the retired table too');
    await pageLooks(page, { rootId: 'tables-page', what: 'the tables page', shot: 'tables', targets }, lang, 'plan');
  }
  await open('en');
  const window = await page.textContent('[data-testid="table-row"][data-id="t-1"] [data-testid="table-status"]');
  check(/Open 2[5-9] min/.test(window), 'the table of the parked order is open since it was parked: ' + window);

  // Edit mode: drag Terrace 2 by a pointer, nudge Window with the keys.
  await page.click('[data-testid="tables-edit-toggle"]');
  const box = await page.$eval(tile('t-2'), (g) => { const r = g.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; });
  const done = saved();
  await page.mouse.move(box[0], box[1]);
  await page.mouse.down();
  await page.mouse.move(box[0] - 60, box[1] - 40, { steps: 5 });
  await page.mouse.up();
  check((await (await done).status()) === 204, 'the dragged table is saved');
  const [x2, y2] = await at('t-2');
  check(x2 < 700 && y2 < 600, `the dragged table moved up and back: ${x2},${y2}`);
  await page.focus(tile('t-1'));
  const keyed = saved();
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Shift+ArrowDown');
  await keyed;
  check((await at('t-1')).join(',') === '260,290', 'the arrow keys move by 10, with Shift by 40');
  await pageLooks(page, { rootId: 'tables-page', what: 'the tables page in edit mode', shot: 'tables', targets }, 'en', 'editing');

  // A tap on empty floor adds a table there.
  const svg = await page.$eval('[data-testid="tables-svg"]', (s) => { const r = s.getBoundingClientRect(); return [r.x, r.y, r.width]; });
  await page.mouse.click(svg[0] + svg[2] * 0.8, svg[1] + svg[2] * 0.2);
  await page.waitForSelector('#table-add-dialog[open]');
  await page.fill('#table-add-dialog input[name=label]', 'Corner');
  await Promise.all([page.waitForURL(/\/tables$/), page.click('#table-add-dialog button[type=submit]')]);
  await page.waitForSelector('[data-testid="table-tile"]');
  const corner = await page.$$eval('[data-testid="table-tile"]', (els) => els.filter((g) => g.textContent.includes('Corner'))
    .map((g) => [+g.dataset.x, +g.dataset.y]));
  check(corner.length === 1 && Math.abs(corner[0][0] - 800) < 20 && Math.abs(corner[0][1] - 200) < 20,
    'the new table sits where the floor was tapped: ' + JSON.stringify(corner));
  check((await at('t-1')).join(',') === '260,290', 'the keyed move was saved');

  // The QR code (or, without a shop network here, why there is none).
  await Promise.all([answered(page, (r) => r.url().endsWith('/api/tables/t-2/qr')),
    page.click('[data-testid="table-row"][data-id="t-2"] [data-testid="table-qr"]')]);
  await page.waitForSelector('#table-qr-dialog[open]');
  const qr = await page.$('[data-testid="table-qr-url"]');
  if (qr) check(/\/self-order\?table=[0-9a-f]{32}$/.test(await qr.textContent()), 'the code opens the table\'s self-order by its guest token');
  else check(await page.isVisible('[data-testid="table-qr-error"]'), 'no shop address: the dialog says so');
  await page.click('#table-qr-dialog [data-dialog-close]');

  // Freeing the parked order's table (claimed again at start for that order): the order keeps it.
  await Promise.all([page.waitForURL(/err=tables\.error\.held_order_attached/),
    page.click('[data-testid="table-row"][data-id="t-1"] [data-testid="table-release"]')]);
  check((await page.textContent('[data-testid="tables-error"]')).includes('parked order'), 'the banner says the parked order holds it');

  // The sale screen's picker: the free tables in use, never the taken or retired one.
  // The first time, the browser cuts the picker's request on its way, as it
  // does everything in flight when the machine's network changes: the basket
  // asks again and the picker is there all the same.
  let cut = 0;
  await page.route('**/ui/pos/table-picker', (route) => (cut++ ? route.continue() : route.abort('aborted')));
  for (const lang of ['en', 'ar']) {
    await page.goto(`${base}/?lang=${lang}`);
    await page.waitForSelector('[data-testid="table-picker-open"]');
    if (lang === 'en') {
      check(cut === 2, `the picker asked again after its request was cut (${cut} requests)`);
      await page.unroute('**/ui/pos/table-picker');
    }
    await page.click('[data-testid="table-picker-open"]');
    const options = await page.$$eval('[data-testid="table-picker-option"]', (els) => els.map((e) => e.textContent.trim()));
    check(options.join(',') === 'Corner,Terrace 2', `the picker offers the free tables, ${lang}: ${options}`);
    await pageLooks(page, { rootId: 'basket', what: 'the basket with the table picker', shot: 'tables', targets }, lang, 'picker');
  }
  await Promise.all([answered(page, (r) => r.url().endsWith('/api/pos/table')),
    page.click('[data-testid="table-picker-option"]:has-text("Terrace 2")')]);
  await page.waitForSelector('[data-testid="table-picker-open"]:has-text("Terrace 2")');
});
