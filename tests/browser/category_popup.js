// The category popup of a till whose 20,000 items carry no category, in a
// real browser against the real program at process.argv[2]: the one tile
// opens a popup of the first 200 items, its answer no bigger than twice the
// first page of the all-items grid; scrolling down the popup brings the rest
// a page at a time, to the very last item, the pages running on as one grid;
// the popup's filter finds an item of a page not loaded yet, and asks the till
// even once every page is in; a tile far down sells and closes the popup; and
// the popup holds together in English and Arabic at both window sizes
// (finger-sized targets, whole words, nothing off the side).
'use strict';

const { check, run, firstRun, skipTour, layoutOf, atViewport, answered, VIEWPORTS } = require('./browser');

const ADMIN_PIN = '1357';
const PAGE = 200;

// Whether the popup's close button and filter are in view within it.
const headInView = (page) => page.evaluate(() => {
  const popup = document.getElementById('category-items-modal').getBoundingClientRect();
  return ['[data-close-dialog]', '[data-popup-filter]'].every((sel) => {
    const r = document.querySelector('#category-items-modal ' + sel).getBoundingClientRect();
    return r.height > 0 && r.top >= popup.top && r.bottom <= popup.bottom;
  });
});

const popupTiles = (page) => page.evaluate(() =>
  document.querySelectorAll('#category-items-modal-body [data-testid="tile"]').length);

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;

  await firstRun(page, base, 'Price List Shop', ADMIN_PIN);
  await skipTour(page);

  // Opens the one tile's popup; answers the tap's answer and how long the
  // browser took from the tap to the popup's tiles on screen.
  async function tap() {
    const t0 = await page.evaluate(() => performance.now());
    const [response] = await Promise.all([
      page.waitForResponse((r) => r.url().includes('/ui/buttons/category?id=') && !r.url().includes('offset=')),
      page.click('[data-testid="category-tile"][data-category-id=""]'),
    ]);
    await page.waitForSelector('#category-items-modal[open] #category-items-modal-body [data-testid="tile"]');
    const ms = await page.evaluate((t) => performance.now() - t, t0);
    const asked = await page.evaluate((url) => {
      const e = performance.getEntriesByName(url).pop();
      return e ? e.responseEnd - e.startTime : NaN;
    }, response.url());
    return { bytes: (await response.body()).length, ms, asked };
  }

  for (const lang of ['en', 'ar']) {
    for (const vp of VIEWPORTS) {
      const where = `${lang} at ${vp.width}x${vp.height}`;
      await page.goto(`${base}/?lang=${lang}`);
      await atViewport(page, vp);
      const tile = page.locator('[data-testid="category-tile"][data-category-id=""]');
      await tile.waitFor();
      check(await page.locator('[data-testid="category-tile"]').count() === 1, `one tile holds every item, ${where}`);

      // The reference, asked by the same browser: the all-items grid's first page.
      const first = await page.evaluate(async () => {
        const t0 = performance.now();
        const r = await fetch('/ui/buttons/all/more?offset=0', { credentials: 'same-origin', cache: 'no-store' });
        const body = await r.text();
        return { status: r.status, bytes: new TextEncoder().encode(body).length, ms: performance.now() - t0 };
      });
      check(first.status === 200, `the all-items grid's first page answers, ${where}`);
      const answer = await tap();
      // For the record (times are not checked here: a busy machine stretches them).
      console.log(`figures: ${where}: the tap's answer ${answer.bytes} bytes in ${answer.asked.toFixed(0)} ms, its ` +
        `tiles on screen ${answer.ms.toFixed(0)} ms after the tap; the all-items first page ${first.bytes} bytes in ` +
        `${first.ms.toFixed(0)} ms`);
      check(answer.bytes <= 2 * first.bytes,
        `the tap's answer is at most twice the all-items first page (${answer.bytes} against ${first.bytes} bytes), ${where}`);
      check(await popupTiles(page) === PAGE, `the popup opens with its first ${PAGE} items, ${where}`);
      check(await page.isVisible('#category-items-more'), `a control for the next page ends it, ${where}`);

      if (shots) await page.screenshot({ path: `${shots}/category-popup-${lang}-${vp.width}x${vp.height}.png` });
      const look = await layoutOf(page, '#category-items-modal',
        '#category-items-modal button:not([hidden]), #category-items-modal input:not([type="hidden"])');
      check(look.overflow <= 0, `the popup fits without scrolling sideways, ${where}`);
      check(look.broken.length === 0, `no word broken in the popup, ${where}` + (look.broken.length ? ': ' + look.broken.join(', ') : ''));
      check(look.small.length === 0, `every target of the popup is finger-sized, ${where}` + (look.small.length ? ': ' + look.small.join(', ') : ''));

      // Scrolling to the popup's end brings the next page, and the next.
      for (let pages = 2; pages <= 3; pages++) {
        await Promise.all([
          answered(page, (r) => r.url().includes('/ui/buttons/category?') && r.url().includes('offset=')),
          page.evaluate(() => { const d = document.getElementById('category-items-modal-body'); d.scrollTop = d.scrollHeight; }),
        ]);
        await page.waitForFunction((n) =>
          document.querySelectorAll('#category-items-modal-body [data-testid="tile"]').length === n, pages * PAGE);
        check(true, `scrolling to the end brings page ${pages}, ${where}`);
      }
      const scrolled = await page.evaluate(() => {
        const d = document.getElementById('category-items-modal');
        const names = [...d.querySelectorAll('[data-testid="tile"]')].map((t) => t.getAttribute('data-name'));
        return { unique: new Set(names).size, sorted: names.every((n, i) => i === 0 || names[i - 1] < n) };
      });
      check(scrolled.unique === 3 * PAGE && scrolled.sorted, `the pages follow on in name order, none twice, ${where}`);
      check(await headInView(page), `scrolled down, the close button and the filter stay in view, ${where}`);
      if (shots) await page.screenshot({ path: `${shots}/category-popup-scrolled-${lang}-${vp.width}x${vp.height}.png` });
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.getElementById('category-items-modal').open);
    }
  }

  // The filter looks through the whole category: an item of a page not
  // loaded yet is found, and emptying it shows the first page again. Typed
  // while the tap's answer is still on its way (held here until the
  // filter's answer is in), the filter's answer stays: the tap's, for no
  // filter, comes too late to be shown.
  await atViewport(page, VIEWPORTS[0]);
  await page.goto(`${base}/?lang=en`);
  let release, heldSeen;
  const held = new Promise((resolve) => { release = resolve; });
  const seen = new Promise((resolve) => { heldSeen = resolve; });
  const tapURL = (url) => url.pathname === '/ui/buttons/category' && !url.searchParams.has('q') && !url.searchParams.has('offset');
  await page.route(tapURL, async (route) => {
    heldSeen();
    await held;
    await route.continue();
  });
  await page.click('[data-testid="category-tile"][data-category-id=""]');
  await seen;
  const filter = '#category-items-modal [data-popup-filter]';
  await Promise.all([
    page.waitForResponse((r) => r.url().includes('/ui/buttons/category?') && r.url().includes('q=Item%201999')),
    page.fill(filter, 'Item 1999'),
  ]);
  await page.waitForFunction(() =>
    document.querySelector('#category-items-modal-body .category-items')?.getAttribute('data-query') === 'Item 1999');
  const late = page.waitForResponse((r) => tapURL(new URL(r.url())));
  release();
  await late;
  await page.waitForFunction(() => !document.querySelector('.htmx-request'));
  await page.unroute(tapURL);
  const found = await page.evaluate(() => ({
    query: document.querySelector('#category-items-modal-body .category-items')?.getAttribute('data-query'),
    names: [...document.querySelectorAll('#category-items-modal-body [data-testid="tile"]')].map((t) => t.getAttribute('data-name')),
  }));
  const want = Array.from({ length: 10 }, (_, i) => `Item 1999${i}`);
  check(found.query === 'Item 1999' && JSON.stringify(found.names) === JSON.stringify(want),
    'the filter finds the items of pages not loaded yet, and a late answer for no filter leaves them: ' + found.names.join(', '));
  check(!(await page.isVisible('#category-items-more')), 'a filter of ten items needs no next page');
  if (shots) await page.screenshot({ path: `${shots}/category-popup-filtered-en-1280x800.png` });
  await Promise.all([
    answered(page, (r) => r.url().includes('/ui/buttons/category?') && !r.url().includes('q=')),
    page.fill(filter, ''),
  ]);
  await page.waitForSelector('#category-items-more');
  check(await popupTiles(page) === PAGE, 'an emptied filter shows the first page again');

  // Scrolling on reaches the very last item, a page at a time: every item the
  // tile counts (the price list's and the one the first run adds).
  const counted = Number((await page.textContent('[data-testid="category-tile"] .category-tile-count')).replace(/\D/g, ''));
  check(counted > 20000, `the tile counts the price list's 20,000 items and more (${counted})`);
  const loaded = await scrollToTheEnd(page);
  check(loaded === counted, `scrolling reaches every item (${loaded} of ${counted})`);
  check(await page.evaluate(() => {
    const grid = document.querySelector('#category-items-modal-body .tile-grid');
    const cols = getComputedStyle(grid).gridTemplateColumns.split(' ').length;
    return [...grid.querySelectorAll(':scope > .tile-page')].slice(0, -1).every((b) => b.childElementCount % cols === 0);
  }), 'every page but the last holds whole rows, so the pages run on as one grid');
  const last = page.locator('#category-items-modal-body [data-testid="tile"]').last();
  check(await last.getAttribute('data-name') === 'Item 19999', 'the last item by name is the popup\'s last tile');
  await page.evaluate(() => { const d = document.getElementById('category-items-modal-body'); d.scrollTop = d.scrollHeight; });
  check(await headInView(page), 'at the end of every item the close button and the filter are still in view');
  if (shots) await page.screenshot({ path: `${shots}/category-popup-end-en-1280x800.png` });

  // A tile from far down sells and closes the popup.
  await Promise.all([
    answered(page, (r) => r.url().endsWith('/api/pos/scan')),
    last.click(),
  ]);
  await page.waitForFunction(() => !document.getElementById('category-items-modal').open);
  check(await page.locator('[data-testid="basket-line"]').count() === 1, 'the last item sells from the popup');

  // With every page in the popup, the filter still asks the till, and what
  // it finds shows at the top of the popup.
  await Promise.all([
    page.waitForResponse((r) => r.url().includes('/ui/buttons/category?id=') && !r.url().includes('offset=')),
    page.click('[data-testid="category-tile"][data-category-id=""]'),
  ]);
  await page.waitForSelector('#category-items-more');
  await scrollToTheEnd(page);
  await Promise.all([
    page.waitForResponse((r) => r.url().includes('/ui/buttons/category?') && r.url().includes('q=Item%201999')),
    page.fill(filter, 'Item 1999'),
  ]);
  await page.waitForFunction(() =>
    document.querySelector('#category-items-modal-body .category-items')?.getAttribute('data-query') === 'Item 1999');
  const top = await page.evaluate(() => {
    const body = document.getElementById('category-items-modal-body').getBoundingClientRect();
    const tiles = [...document.querySelectorAll('#category-items-modal-body [data-testid="tile"]')];
    const r = tiles[0].getBoundingClientRect();
    return { names: tiles.map((t) => t.getAttribute('data-name')), inView: r.top >= body.top && r.bottom <= body.bottom };
  });
  check(JSON.stringify(top.names) === JSON.stringify(want) && top.inView,
    'the filter of a popup that holds every page asks the till, and its first find shows in view: ' + top.names.join(', '));
});

// Scrolls the popup to its end a page at a time until no page is left; answers
// how many tiles it then holds.
async function scrollToTheEnd(page) {
  let loaded = await popupTiles(page);
  while (await page.isVisible('#category-items-more')) {
    await Promise.all([
      answered(page, (r) => r.url().includes('offset=' + loaded)),
      page.evaluate(() => { const d = document.getElementById('category-items-modal-body'); d.scrollTop = d.scrollHeight; }),
    ]);
    loaded = await popupTiles(page);
  }
  return loaded;
}
