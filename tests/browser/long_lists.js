// The back office's long lists on a till of 20,000 items, in a real browser
// against the real program at process.argv[2]: the catalogue (in the items
// page), the stock screen, its stock-take and the modifiers' item picker each
// open on a page of the list, bring the next as the end comes into view (or
// its "Show more items" control is tapped), and search every item through the
// till; a count typed on one page of the stock-take survives a search and is
// applied with one from far down the list; the pickers offer what the till
// finds as the manager types; the quick-button designer's panel draws its
// tiles a page at a time and keeps a tile moved within them. Each screen holds together in English and
// Arabic at both window sizes (finger-sized targets, whole words, nothing off
// the side); CV_SCREENSHOT_DIR=<folder> keeps the pictures.
'use strict';

const { check, run, firstRun, skipTour, atViewport, layoutWithin, answered, VIEWPORTS } = require('./browser');

const ADMIN_PIN = '1357';
// A box or a file input hidden inside its label is tapped through the label.
const TARGETS = 'button:not([data-dialog-close]), select, input:not([type=hidden]):not([type=radio]):not([type=checkbox]):not(.visually-hidden)';
const LAST = 'Item 19999';

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;
  page.on('dialog', (d) => d.accept());
  await firstRun(page, base, 'Price List Shop', ADMIN_PIN);
  await skipTour(page);

  // The screen under root holds together at both sizes; its pictures kept.
  async function holdsTogether(root, lang, name) {
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      const at = `${name} in ${lang} at ${vp.width}x${vp.height}`;
      if (shots) await page.screenshot({ path: `${shots}/long-lists-${name}-${lang}-${vp.width}x${vp.height}.png` });
      const l = await layoutWithin(page, root, TARGETS);
      check(l.overflow <= 0, `${at} fits without scrolling sideways`);
      check(l.broken.length === 0, `no word broken, ${at}` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
      check(l.small.length === 0, `every target finger-sized, ${at}` + (l.small.length ? ': ' + l.small.join(', ') : ''));
    }
    await page.setViewportSize(VIEWPORTS[0]);
  }
  const count = (sel) => page.evaluate((s) => document.querySelectorAll(s).length, sel);
  // The list grows past n as its end is brought into view.
  async function scrollsOn(more, rows, n) {
    await page.locator(more).scrollIntoViewIfNeeded();
    await page.waitForFunction(([s, k]) => document.querySelectorAll(s).length > k, [rows, n]);
    return count(rows);
  }

  // --- The catalogue, the items page's first section --------------------------
  const card = '#catalog-tbody [data-testid="catalog-card"]';
  for (const lang of ['en', 'ar']) {
    await page.goto(`${base}/items?lang=${lang}`);
    await page.waitForSelector(card);
    await page.waitForFunction(() => window.htmx !== undefined);
    check(await count(card) === 16, `the items page opens on a page of 16 cards, ${lang} (${await count(card)})`);
    await holdsTogether('.items-page', lang, 'items');
    // The control at the end of the page, held a moment on its way so that
    // it can be seen: whole, finger-sized, and answered with the next page.
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route(/\/ui\/catalog\/cards\?offset=/, async (route) => { await held; await route.continue(); });
    await page.locator('#catalog-more').scrollIntoViewIfNeeded();
    const more = await page.evaluate(() => {
      const r = document.getElementById('catalog-more').getBoundingClientRect();
      return { h: r.height, w: r.width, inView: r.top >= 0 && r.bottom <= window.innerHeight, text: document.getElementById('catalog-more').textContent.trim() };
    });
    if (shots) await page.screenshot({ path: `${shots}/long-lists-items-more-${lang}-1280x800.png` });
    check(more.inView && more.h >= 44 && more.w >= 44 && more.text.length > 0, `the cards end with a control for the next page, ${lang} (${more.text})`);
    release();
    await page.waitForFunction((s) => document.querySelectorAll(s).length >= 32, card);
    await page.unroute(/\/ui\/catalog\/cards\?offset=/);
    check(await scrollsOn('#catalog-more', card, 32) > 32, `scrolling on brings the page after, ${lang}`);
    // The search finds the last item by name, far past what is loaded.
    await page.fill('[data-testid="catalog-search"]', LAST);
    await page.waitForSelector(`${card}[data-name="${LAST}"]`);
    await page.waitForFunction((s) => document.querySelectorAll(s).length === 1, card);
    check(!(await page.$('#catalog-more')), `the till's answer to a search is whole, ${lang}`);
    await holdsTogether('.items-page', lang, 'items-search');
    await page.fill('[data-testid="catalog-search"]', 'no such item anywhere');
    await page.waitForSelector('[data-testid="catalog-no-matches"]:not([hidden])');
    await page.fill('[data-testid="catalog-search"]', '');
    await page.waitForFunction((s) => document.querySelectorAll(s).length === 16 && document.getElementById('catalog-more'), card);
    check(true, `an empty search brings the first page back, ${lang}`);
  }

  // --- The stock screen -------------------------------------------------------
  const row = '#stock-table-card [data-testid="stock-row"]';
  for (const lang of ['en', 'ar']) {
    await page.goto(`${base}/inventory?lang=${lang}`);
    await page.waitForSelector(row);
    await page.waitForFunction(() => window.htmx !== undefined);
    check(await count(row) === 40, `the stock screen opens on 40 items' rows, ${lang} (${await count(row)})`);
    await page.waitForSelector('#low-stock-list p, #low-stock-list table');
    await holdsTogether('#inventory-page', lang, 'stock');
    check(await scrollsOn('#stock-more', row, 40) > 40, `scrolling down the table brings the next items, ${lang}`);
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.fill('[data-testid="inventory-search"]', 'sku-19999');
    await page.waitForSelector(`${row}[data-sku="SKU-19999"]`);
    check(await count(row) === 1, `the search finds an item's SKU far down, ${lang}`);
    await page.fill('[data-testid="inventory-search"]', '');
    await page.waitForFunction((s) => document.querySelectorAll(s).length === 40, row);
  }

  // The receive dialog's picker offers what the till finds for the text.
  await page.goto(`${base}/inventory?lang=en`);
  await page.waitForSelector(row);
  await page.click(`${row} >> nth=0`);
  await page.waitForSelector('[data-testid="receive-dialog"][open]');
  await page.fill('[data-testid="receive-item"]', '');
  const offered = page.waitForResponse((r) => r.url().includes('/api/inventory/items?q='));
  await page.type('[data-testid="receive-item"]', 'Item 1999');
  await offered;
  await page.waitForFunction(() => document.querySelectorAll('#inventory-items option').length > 0);
  const options = await page.$$eval('#inventory-items option', (os) => os.map((o) => o.value));
  check(options.length === 10 && options.includes(`${LAST} (SKU-19999)`), `the picker offers the items the text names (${options.length})`);
  await page.fill('[data-testid="receive-item"]', `${LAST} (SKU-19999)`);
  await page.fill('[data-testid="receive-quantity"]', '5');
  await Promise.all([answered(page, (r) => r.url().endsWith('/api/inventory/receipt')), page.click('[data-testid="receive-save"]')]);
  await page.waitForSelector('[data-testid="receive-result"] .success');
  const said = (await page.textContent('[data-testid="receive-result"]')).trim();
  check(said.startsWith(`${LAST}: 5 received.`), `an item picked from the till's offer takes its receipt (${said})`);
  await page.click('[data-testid="receive-dialog"] [data-dialog-close]');

  // The stock-take: a count on the first page, one found by a search, both applied.
  for (const lang of ['en', 'ar']) {
    await page.goto(`${base}/inventory?lang=${lang}`);
    await page.waitForSelector(row);
    await page.waitForFunction(() => window.htmx !== undefined);
    await page.click('[data-testid="stock-take-start"]');
    if (await page.isVisible('[data-testid="stock-take-location-dialog"]')) {
      await page.click('[data-testid="stock-take-location-dialog"] button[type=submit]');
    }
    const take = '[data-testid="stock-take-row"]';
    await page.waitForSelector(take);
    check(await count(take) === 40, `the stock-take opens on 40 items' rows, ${lang}`);
    await page.fill(`${take} >> nth=0 >> [data-testid="stock-take-input"]`, '3');
    await holdsTogether('#inventory-page', lang, 'stock-take');
    check(await scrollsOn('[data-testid="stock-take-more"]', take, 40) > 40, `the sheet brings its next rows, ${lang}`);
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.fill('[data-testid="inventory-search"]', LAST);
    await page.waitForFunction((n) => {
      const rows = document.querySelectorAll('[data-testid="stock-take-row"]');
      return rows.length === 1 && rows[0].getAttribute('data-name') === n;
    }, LAST);
    await page.fill(`${take} [data-testid="stock-take-input"]`, '7');
    await page.fill('[data-testid="inventory-search"]', '');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="stock-take-row"]').length === 40);
    check(await page.inputValue(`${take} >> nth=0 >> [data-testid="stock-take-input"]`) === '3',
      `a count typed before the search is still there after it, ${lang}`);
    await page.click('[data-testid="stock-take-review"]');
    const review = await page.$$eval('[data-testid="stock-take-review-row"] td:first-child', (tds) => tds.map((t) => t.firstChild.textContent.trim()));
    check(review.length === 2 && review.includes(LAST), `the review holds both counts, ${lang}: ${review.join(', ')}`);
    await holdsTogether('#inventory-page', lang, 'stock-take-review');
    if (lang === 'en') {
      await page.click('[data-testid="stock-take-apply"]');
      await Promise.all([answered(page, (r) => r.url().endsWith('/api/inventory/stock-take')), page.click('[data-testid="stock-take-confirm"]')]);
      await page.waitForSelector('[data-testid="inventory-result"]:not([hidden])');
      const done = (await page.textContent('[data-testid="inventory-result"]')).trim();
      check(/2/.test(done), `both counts are applied: ${done}`);
    } else {
      await page.click('[data-testid="stock-take-cancel"]');
    }
  }

  // --- The quick-button designer ------------------------------------------------
  // Its panel draws a page of tiles, the next as the end of them comes into
  // view; a tile dragged within them keeps its new place, and the tiles far
  // down keep theirs.
  const tile = '.products--edit [data-grid-cat] .tile';
  const codesAt = () => page.$$eval(tile, (ts) => ts.map((t) => t.getAttribute('data-code')));
  for (const lang of ['en', 'ar']) {
    const first = page.waitForResponse((r) => r.url().endsWith('/ui/buttons?mode=edit'));
    await page.goto(`${base}/designer?lang=${lang}`);
    const drawn = (await (await first).text()).split('data-testid="tile"').length - 1;
    check(drawn === 16, `the designer's panel comes with a page of 16 tiles, ${lang} (${drawn})`);
    await page.waitForSelector(tile);
    await page.waitForFunction(() => window.htmx !== undefined);
    await holdsTogether('#designer-page', lang, 'designer');
    const shown = await count(tile);
    check(shown < 100, `the panel holds a few pages of 20,000 items, ${lang} (${shown})`);
    // The control after the loaded tiles, held a moment on its way so that
    // it can be seen: whole, finger-sized, and answered with the next page.
    const moreTiles = '.products--edit [data-testid="designer-tiles-more"]';
    let release;
    const held = new Promise((r) => { release = r; });
    const next = /\/ui\/buttons\?mode=edit&category=/;
    await page.route(next, async (route) => { await held; await route.continue(); });
    await page.locator(moreTiles).scrollIntoViewIfNeeded();
    const more = await page.evaluate((sel) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      return { h: r.height, w: r.width, inView: r.top >= 0 && r.bottom <= window.innerHeight, text: document.querySelector(sel).textContent.trim() };
    }, moreTiles);
    if (shots) await page.screenshot({ path: `${shots}/long-lists-designer-more-${lang}-1280x800.png` });
    check(more.inView && more.h >= 44 && more.w >= 44 && more.text.length > 0, `the tiles end with a control for the next page, ${lang} (${more.text})`);
    release();
    await page.waitForFunction(([s, k]) => document.querySelectorAll(s).length > k, [tile, shown]);
    await page.unroute(next);
    const grown = await count(tile);
    check(await scrollsOn(moreTiles, tile, grown) > grown, `scrolling down the panel brings the tiles after, ${lang}`);
    await page.evaluate(() => window.scrollTo(0, 0));
  }
  await page.goto(`${base}/designer?lang=en`);
  await page.waitForSelector(tile);
  await page.waitForFunction(() => window.htmx !== undefined);
  const before = await codesAt();
  const [one, two] = before;
  const a = await page.locator(`${tile}[data-code="${one}"]`).boundingBox();
  const b = await page.locator(`${tile}[data-code="${two}"]`).boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.waitForSelector('.products--edit .tile-cell.is-dragging');
  const saved = page.waitForResponse((r) => r.url().endsWith('/api/buttons/reorder'));
  await page.mouse.move(b.x + b.width * 0.8, b.y + b.height / 2, { steps: 8 });
  const again = page.waitForResponse((r) => r.url().endsWith('/ui/buttons?mode=edit') && r.status() === 200);
  await page.mouse.up();
  const posted = await saved;
  check(posted.status() === 204, 'the move is saved');
  const sent = new URLSearchParams(posted.request().postData());
  const codes = sent.getAll('codes');
  check(sent.get('scope') === 'subset' && codes.length >= 16 && codes.length < 100 && codes[0] === two && codes[1] === one,
    `the save names the loaded tiles alone, in their new order (${codes.length} of 20,000)`);
  await again;
  await page.waitForFunction(([t, c]) => document.querySelector(t) && document.querySelector(t).getAttribute('data-code') === c, [tile, two]);
  const after = await codesAt();
  check(after[0] === two && after[1] === one, `the panel renders again with the two swapped (${after.slice(0, 2)})`);
  check(JSON.stringify(after.slice(2, 16)) === JSON.stringify(before.slice(2, 16)), 'the rest of the page keeps its order');

  // --- The modifiers' item link -----------------------------------------------
  await page.goto(`${base}/modifiers?lang=en`);
  await page.waitForSelector('[data-testid="modifiers-page"]');
  await page.waitForFunction(() => window.htmx !== undefined);
  await page.fill('[data-testid="modifiers-new-group"] input[name="name"]', 'Milk');
  await Promise.all([answered(page, (r) => r.url().endsWith('/api/catalog/modifier-group')),
    page.click('[data-testid="modifiers-new-group"] button[type=submit]')]);
  const milk = '[data-testid="modifier-card"][data-group="Milk"]';
  await page.waitForSelector(milk);
  const picked = page.waitForResponse((r) => r.url().includes('/api/catalog/item-picker?q='));
  await page.type(`${milk} [data-modifier-item-input]`, 'Item 1999');
  await picked;
  await page.waitForFunction((m) => document.querySelectorAll(`${m} [data-modifier-items] option`).length > 0, milk);
  check((await page.$$eval(`${milk} [data-modifier-items] option`, (os) => os.map((o) => o.value))).includes(`${LAST} (SKU-19999)`),
    'the item link offers what the till finds for the text');
  await page.fill(`${milk} [data-modifier-item-input]`, `${LAST} (SKU-19999)`);
  await Promise.all([answered(page, (r) => r.url().endsWith('/api/catalog/modifier-group/attach')),
    page.click(`${milk} [data-testid="modifier-link-item"] button[type=submit]`)]);
  await page.waitForSelector(`${milk} [data-linked-item="${LAST}"]`);
  check(true, 'an item far down the catalogue is linked through the picker');
  for (const lang of ['en', 'ar']) {
    await page.goto(`${base}/modifiers?lang=${lang}`);
    await page.waitForSelector(milk);
    await holdsTogether('.modifiers-page', lang, 'modifiers');
  }
});
