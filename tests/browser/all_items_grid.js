// The sale screen's all-items grid of a till of 20,000 items, in a real
// browser against the real program at process.argv[2]: the "All" chip shows
// the first 200 items; scrolling down the grid brings the rest a page at a
// time, each page as one element, in name order and none twice, to the very
// last item, which sells from there. The pages run on as one grid (every page
// but the last holds whole rows; where two pages meet, every row is full and
// in reading order) at a width whose columns a page does not fill, after the
// window changes size, and in Arabic; under the chip of the items of no
// category a tile moved in the edit mode crosses from one page to the next.
//
// It also measures, for the record and never as a check (a busy machine
// stretches every time), how long the page takes in each page of tiles,
// printed on a "figures:" line for pages 1, 10, 50 and 100 with the means of
// the first and the last ten: "taken in" runs from htmx's "htmx:beforeSwap"
// for the page's answer (the answer is in) until the swap, htmx's handling of
// the new content, the sale screen's handlers of it and the layout of the
// grid with it are done (a read of the grid's height forces the layout within
// the same task); "busy" is all the time the page's main thread worked
// between asking for the page and asking for the next (the browser's own
// count: drawing, hit tests and the like included), of which this script's
// own steps take the same few milliseconds at every page.
'use strict';

const { check, run, firstRun, skipTour, answered, atViewport, VIEWPORTS } = require('./browser');

const ADMIN_PIN = '1357';
const PAGE = 200;
const ITEMS = 20000;

const columns = (page) => page.evaluate(() =>
  getComputedStyle(document.getElementById('buttons-grid-all')).gridTemplateColumns.split(' ').length);

// The grid's columns when every page box but the last holds whole rows of
// them, else 0.
const wholeRows = () => {
  const grid = document.getElementById('buttons-grid-all');
  const cols = getComputedStyle(grid).gridTemplateColumns.split(' ').length;
  const boxes = [...grid.querySelectorAll(':scope > .tile-page')];
  return boxes.slice(0, -1).every((b) => b.childElementCount % cols === 0) ? cols : 0;
};

// Scrolls where page k ends and page k + 1 begins to the middle of the grid.
const toSeam = (k) => {
  const box = document.querySelectorAll('#buttons-grid-all > .tile-page')[k];
  const area = document.getElementById('products-area');
  area.scrollTop += box.getBoundingClientRect().top - area.getBoundingClientRect().top - area.clientHeight / 2;
};

// Whether the tiles of pages k and k + 1 read as one grid: every row full but
// the last, each in the page's direction of reading, the rows in document
// order. null while the browser still skips either page (it lays out no page
// out of view, and one scrolled into view only as it draws it).
const seamWhole = (k) => {
  const rtl = document.documentElement.dir === 'rtl';
  const boxes = document.querySelectorAll('#buttons-grid-all > .tile-page');
  const cells = [...boxes[k - 1].children, ...(boxes[k] ? boxes[k].children : [])];
  if (!cells.every((c) => c.checkVisibility({ contentVisibilityAuto: true }))) return null;
  const rects = cells.map((c) => c.getBoundingClientRect());
  const rows = [];
  for (let i = 0; i < rects.length; i++) {
    const r = rects[i], last = rects[i - 1];
    if (!last || r.top > last.top + 1) {
      rows.push(0);
    } else if (Math.abs(r.top - last.top) > 1 || (rtl ? r.left >= last.left : r.left <= last.left)) {
      return { ok: false, why: `${cells[i].querySelector('.tile').getAttribute('data-name')} out of place` };
    }
    rows[rows.length - 1]++;
  }
  const cols = Math.max(...rows);
  const short = rows.slice(0, -1).findIndex((n) => n !== cols);
  return { ok: short < 0, why: short < 0 ? `${rows.length} rows of ${cols}` : `row ${short + 1} holds ${rows[short]} of ${cols}` };
};

// Checks that pages k and k + 1 meet as one grid, once the browser has drawn them.
async function seamChecked(page, k, where) {
  await page.evaluate(toSeam, k);
  const seam = await (await page.waitForFunction(seamWhole, k)).jsonValue();
  check(seam.ok, `where page ${k} meets page ${k + 1} the tiles run on as one grid, ${where} (${seam.why})`);
}

// Scrolls the grid to its end, for the next page, and waits for it.
async function nextPage(page) {
  await Promise.all([
    answered(page, (r) => r.url().includes('/ui/buttons/all/more?offset=')),
    page.evaluate(() => { const a = document.getElementById('products-area'); a.scrollTop = a.scrollHeight; }),
  ]);
}

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;

  await firstRun(page, base, 'Price List Shop', ADMIN_PIN);
  await skipTour(page);
  await page.goto(`${base}/?lang=en`);
  await page.waitForSelector('#buttons-grid-all [data-testid="tile"]');

  // A width at which a page of 200 does not fill its last row, so each page
  // hands the tiles past its last full row on to the next.
  let width = VIEWPORTS[0].width;
  while (PAGE % await columns(page) === 0 && width < 1800) {
    width += 20;
    await atViewport(page, { width, height: VIEWPORTS[0].height });
  }
  const cols = await columns(page);
  check(PAGE % cols !== 0, `at ${width} px the grid has ${cols} columns, which a page does not fill`);

  // The page's own record of each page it takes in (see the header), and a
  // way to wait for the next without searching the document.
  await page.evaluate(() => {
    window.cvTakenIn = [];
    let waiting = null;
    window.cvPageIn = (n) => new Promise((resolve) => {
      if (window.cvTakenIn.length >= n) resolve(); else waiting = { n, resolve };
    });
    document.addEventListener('htmx:beforeSwap', (evt) => {
      const t = evt.detail && evt.detail.target;
      if (!t || (t.id !== 'buttons-all-more' && t.id !== 'buttons-grid-all')) return;
      const t0 = performance.now();
      let elements = 0, tiles = 0;
      const loaded = (e) => { elements++; if (e.target.classList.contains('tile-page')) tiles += e.target.childElementCount; };
      document.addEventListener('htmx:load', loaded, true);
      // Runs once htmx's handling of the answer, the swap and its events,
      // has returned: the task is still the answer's.
      queueMicrotask(() => {
        document.getElementById('products-area').scrollHeight;
        document.removeEventListener('htmx:load', loaded, true);
        window.cvTakenIn.push({ ms: performance.now() - t0, elements, tiles, more: !!document.getElementById('buttons-all-more') });
        if (waiting && window.cvTakenIn.length >= waiting.n) { waiting.resolve(); waiting = null; }
      });
    });
  });
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const busySoFar = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;

  // Page 1: the "All" chip answers the grid's first page afresh.
  const busy = [];
  let before = await busySoFar();
  await Promise.all([
    answered(page, (r) => r.url().includes('/ui/buttons/all/more?offset=0')),
    page.click('#browsing-category-chips .chip[aria-pressed="true"]'),
  ]);
  check(await page.evaluate(() => document.querySelectorAll('#buttons-grid-all [data-testid="tile"]').length) === PAGE,
    `the "All" chip shows the first ${PAGE} items`);
  check(await page.isVisible('#buttons-all-more'), 'a control for the next page ends it');

  // Scrolling to the grid's end brings each further page, to the last.
  let taken = await page.evaluate(() => window.cvTakenIn);
  while (taken[taken.length - 1].more) {
    const after = await busySoFar();
    busy.push((after - before) * 1000);
    before = after;
    await page.evaluate((n) => {
      const arrived = window.cvPageIn(n);
      const a = document.getElementById('products-area');
      a.scrollTop = a.scrollHeight;
      return arrived;
    }, taken.length + 1);
    taken = await page.evaluate(() => window.cvTakenIn);
    check(taken[taken.length - 1].tiles > 0, `scrolling to the end brings page ${taken.length}`);
  }
  busy.push(((await busySoFar()) - before) * 1000);
  const single = taken.filter((p) => p.elements > 2);
  check(single.length === 0, 'each page comes as one element of tiles and, but for the last, its control' +
    (single.length ? `: ${single.map((p) => p.elements).join(', ')} elements` : ''));
  const names = await page.evaluate(() =>
    [...document.querySelectorAll('#buttons-grid-all [data-testid="tile"]')].map((t) => t.getAttribute('data-name')));
  const unique = new Set(names);
  check(unique.size === names.length, `no item shows twice (${names.length} tiles, ${unique.size} items)`);
  const missing = Array.from({ length: ITEMS }, (_, i) => `Item ${String(i).padStart(5, '0')}`).filter((n) => !unique.has(n));
  check(missing.length === 0, 'scrolling reaches every item of the price list' + (missing.length ? `: missing ${missing.slice(0, 5).join(', ')}` : ''));
  const outOfOrder = names.findIndex((n, i) => i > 0 && names[i - 1] > n);
  check(outOfOrder < 0, 'the pages follow on in name order' + (outOfOrder < 0 ? '' : `: ${names[outOfOrder - 1]} before ${names[outOfOrder]}`));
  check(names[names.length - 1] === 'Item 19999', `the last item by name is the grid's last tile (${names[names.length - 1]})`);
  check(await page.evaluate(wholeRows) === cols, `every one of the ${taken.length} pages but the last holds whole rows of ${cols}`);
  for (const k of [1, 50, taken.length - 1]) await seamChecked(page, k, `at ${width} px`);

  const at = (n) => taken[n - 1] ? `page ${n} taken in ${taken[n - 1].ms.toFixed(0)} ms, busy ${busy[n - 1].toFixed(0)} ms` : `no page ${n}`;
  const mean = (list) => (list.reduce((a, v) => a + v, 0) / Math.max(1, list.length)).toFixed(0);
  const ms = taken.map((p) => p.ms);
  console.log(`figures: ${new Date().toISOString()}: ${taken.length} pages of ${ITEMS} items at ${width}x${VIEWPORTS[0].height}, ` +
    `${cols} columns: ${[1, 10, 50, 100].map(at).join('; ')}; the first ten taken in ${mean(ms.slice(0, 10))} ms on average, ` +
    `busy ${mean(busy.slice(0, 10))} ms; the last ten ${mean(ms.slice(-10))} and ${mean(busy.slice(-10))} ms`);

  // A new width, new columns: the pages even out again, at either size.
  for (const vp of VIEWPORTS) {
    await atViewport(page, vp);
    await page.waitForFunction(wholeRows);
    await seamChecked(page, 30, `at ${vp.width}x${vp.height}`);
  }

  // The last tile sells from the end of the grid.
  const last = page.locator('#buttons-grid-all [data-testid="tile"]').last();
  await last.scrollIntoViewIfNeeded();
  await Promise.all([
    answered(page, (r) => r.url().endsWith('/api/pos/scan')),
    last.click(),
  ]);
  await page.waitForSelector('[data-testid="basket-line"]');
  check(await page.locator('[data-testid="basket-line"]').count() === 1, 'the last item sells from the end of the grid');
  check((await page.textContent('[data-testid="basket-line"]')).includes('Item 19999'), 'the basket holds the last item');

  // In Arabic the pages run on right to left. Where the first page meets the
  // second the grid shows no seam (judged in the pictures too), in either
  // language at both sizes.
  for (const lang of ['ar', 'en']) {
    await page.goto(`${base}/?lang=${lang}`);
    await page.waitForSelector('#buttons-all-more');
    await nextPage(page);
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      await page.waitForFunction(wholeRows);
      await seamChecked(page, 1, `in ${lang} at ${vp.width}x${vp.height}`);
      if (shots) await page.screenshot({ path: `${shots}/all-items-grid-${lang}-${vp.width}x${vp.height}.png` });
    }
  }

  // In the edit mode a tile moved on from the last place of a page goes to
  // the next page, and the grid stays whole: under the chip of the items of
  // no category (under "All" the mode moves nothing). Leaving the mode saves
  // the chip's tiles as far as they have come, in their new order; that save
  // is answered here without the till: the move is what is tested.
  await atViewport(page, VIEWPORTS[0]);
  await page.route('**/api/buttons/reorder', (route) => route.fulfill({ status: 200, body: '' }));
  await Promise.all([
    answered(page, (r) => r.url().endsWith('/ui/buttons/all/more?offset=0&category=')),
    page.click('#browsing-category-chips .chip[data-chip=""]'),
  ]);
  await nextPage(page);
  const seam = await page.evaluate(() =>
    document.querySelector('#buttons-grid-all > .tile-page').lastElementChild.querySelector('.tile').getAttribute('data-name'));
  const seamTile = page.locator(`#buttons-grid-all [data-name="${seam}"]`);
  await seamTile.click({ button: 'right' });
  await page.waitForSelector('[data-testid="edit-done"]');
  await seamTile.focus();
  await page.keyboard.press('ArrowRight');
  const moved = await page.evaluate((name) => {
    const boxes = document.querySelectorAll('#buttons-grid-all > .tile-page');
    const names = [...document.querySelectorAll('#buttons-grid-all .tile')].map((t) => t.getAttribute('data-name'));
    const cell = document.querySelector(`#buttons-grid-all [data-name="${name}"]`).closest('.tile-cell');
    return { inSecond: boxes[1].contains(cell), after: names[names.indexOf(name) - 1] };
  }, seam);
  check(moved.inSecond && moved.after > seam,
    `a tile moved on from the end of a page lands after the next page's first (${seam} after ${moved.after})`);
  await seamChecked(page, 1, 'after the move');
  const shownCodes = await page.$$eval('#buttons-grid-all .tile', (ts) => ts.map((t) => t.getAttribute('data-code')));
  const [save] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/api/buttons/reorder')),
    page.click('[data-testid="edit-done"]'),
  ]);
  const form = new URLSearchParams(save.postData());
  check(form.get('scope') === 'subset' && form.getAll('codes').join(' ') === shownCodes.join(' ') && shownCodes.length === 2 * PAGE,
    `leaving the mode saves the chip's ${shownCodes.length} tiles in their new order, as a part of the grid (${form.get('scope')}, ${form.getAll('codes').length})`);
});
