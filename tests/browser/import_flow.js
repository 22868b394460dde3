// The import page in a real browser against the real program at
// process.argv[2]: the first-run wizard ends on its welcome, which offers the
// four ways to start and the restore line; the page without the welcome has
// the file import, the sample shop and the export; both hold together in
// English and Arabic at both window sizes. A price list with a row to correct
// is previewed, corrected and imported, and its items are on the sale screen.
// Loading the sample shop answers in the card, and a second press adds
// nothing. A name cell far past the bound is shown cut in the preview, blank
// stock cells are told, a stock finer than a thousandth and prices with more
// decimals than the shop's money has are flagged, and the page opened again
// tells the last import's outcome.
'use strict';

const { check, run, firstRun, pageLooks, skipTour, saleScreen } = require('./browser');

const ADMIN_PIN = '1357';
const TARGETS = 'a.btn, button, input:not([type=hidden]), .import-restore a';
// After a preview the correction boxes are reached through their labels.
const TARGETS_AFTER_PREVIEW = 'a.btn, button, input:not([type=hidden]):not([type=checkbox]), .import-fix-include';
const LOOK = { rootId: 'import-page', what: 'the import page', shot: 'import', targets: TARGETS };

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
  // A file chosen from the welcome's file tile and previewed, in lang, until ready shows.
  async function preview(lang, file, ready) {
    await page.goto(base + '/import?welcome=1&lang=' + lang);
    await page.waitForFunction(() => window.htmx !== undefined);
    await page.click('[data-testid="import-option-file-go"]');
    await page.setInputFiles('[data-testid="import-file"]', file);
    await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/import') && r.status() === 200),
      page.click('[data-testid="import-preview"]'),
    ]);
    await page.waitForSelector(ready);
  }

  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/import?welcome=1&lang=' + lang);
    await page.waitForSelector('[data-testid="import-welcome"]');
    check(await page.getAttribute('html', 'dir') === (lang === 'ar' ? 'rtl' : 'ltr'), `the welcome reads in ${lang}`);
    for (const option of ['file', 'sample', 'skip']) {
      check(await page.isVisible(`[data-testid="import-option-${option}"]`), `the welcome offers "${option}" in ${lang}`);
    }
    check(await page.isVisible('[data-testid="import-restore"]'), `the administrator is offered a restore in ${lang}`);
    check(await page.evaluate(() => !document.activeElement || !document.activeElement.closest('[data-testid="import-welcome"]')),
      `nothing on the welcome takes the focus in ${lang}`);
    await pageLooks(page, LOOK, lang, 'welcome');

    await page.goto(base + '/import?lang=' + lang);
    await page.waitForSelector('[data-testid="import-card"]');
    check(!(await page.isVisible('[data-testid="import-welcome"]')), `the page without the welcome has no welcome card in ${lang}`);
    await pageLooks(page, LOOK, lang, 'page');
  }

  // The shop's own price list, one row of it with a price the till cannot
  // read: the preview lists it with its correction (looked at in both
  // languages), the corrected row goes in with the others, and the items are
  // on the sale screen.
  const priceList = {
    name: 'price-list.csv', mimeType: 'text/csv',
    buffer: Buffer.from('Name,Price,Barcode,Category\nFlat white,3.40,4006381333931,Coffee\n' +
      'Blueberry muffin,about two,,Bakery\nCroissant,2.10,,Bakery\n'),
  };
  for (const lang of ['ar', 'en']) {
    await preview(lang, priceList, '#import-result input[name="row_include_1"]');
    const rows = await page.$$eval('#import-result tbody tr', (trs) => trs.map((tr) => tr.cells[0].textContent.trim()));
    check(rows.join('|') === 'Flat white|Blueberry muffin|Croissant', `the preview lists the three rows in ${lang} (${rows.join(', ')})`);
    check(await page.$eval('#import-result input[name="row_include_1"]', (box) => box.closest('tr').cells[0].textContent.trim())
      === 'Blueberry muffin', `only the row with the unreadable price offers a correction, in ${lang}`);
    check((await page.$$('#import-result input[name^="row_include_"]')).length === 1, `one row to correct, in ${lang}`);
    check(!(await page.$('[data-import-committed]')), `a preview writes nothing, in ${lang}`);
    await pageLooks(page, { ...LOOK, rootId: 'import-card', targets: TARGETS_AFTER_PREVIEW }, lang, 'preview');
  }
  // Typing the corrected price ticks "Import anyway" for the row: a typed
  // correction was dropped without a word when the box was left unticked.
  check(!(await page.isChecked('#import-result input[name="row_include_1"]')), 'the correction starts unticked');
  await page.type('#row-fix-price-1', '2.75');
  check(await page.isChecked('#import-result input[name="row_include_1"]'), 'typing the corrected price ticks "Import anyway"');
  check(await page.evaluate(() => document.getElementById('row-fix-price-1').required),
    'ticked, the corrected price is needed');
  const imported = page.waitForResponse((r) => r.url().endsWith('/api/import') && r.status() === 200);
  await page.click('#import-result button[type="submit"]');
  await imported;
  // A shop whose currency was never chosen is asked once before the rows go in.
  await page.waitForSelector('[data-import-committed="1"], #import-confirm-currency');
  if (await page.$('#import-confirm-currency')) {
    await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/import') && r.status() === 200),
      page.click('#import-result button[hx-post="/api/import"]'),
    ]);
    await page.waitForSelector('[data-import-committed="1"]');
  }
  const summary = (await page.textContent('[data-import-committed="1"] strong')).trim();
  check(summary === 'Imported 3 item(s) ✓', `the corrected row is imported with the others (${summary})`);
  await pageLooks(page, { ...LOOK, rootId: 'import-card' }, 'en', 'imported');
  // Opened again, the page says what the last import made (an import whose
  // tab was closed runs to its end, and this is where it is read).
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/import?lang=' + lang);
    await page.waitForSelector('[data-testid="import-last"]');
    const last = (await page.textContent('[data-testid="import-last"]')).trim();
    check(/3/.test(last) && !(await page.$('[data-testid="import-last-stopped"]')), `the last import is told in ${lang} (${last})`);
    await pageLooks(page, { ...LOOK, rootId: 'import-card' }, lang, 'last-import');
  }

  // On the sale screen the imported items sell: the coffee by its barcode,
  // the muffin by its name at its corrected price.
  await page.goto(base + '/?lang=en');
  await page.waitForSelector('[data-testid="scan-code"]');
  if (await page.$('[data-testid="tour-balloon"]')) await skipTour(page);
  const { scan } = saleScreen(page);
  await scan('4006381333931');
  await page.waitForSelector('#basket :text("Flat white")');
  await scan('Blueberry muffin');
  await page.waitForSelector('#basket :text("Blueberry muffin")');
  const basket = (await page.textContent('#basket')).replace(/\s+/g, ' ');
  check(/2[.,]75/.test(basket) && /3[.,]40/.test(basket), `the imported items sell at their prices (${basket.slice(0, 160)})`);

  // The welcome's sample tile jumps to the sample card, whose button loads the shop.
  await page.goto(base + '/import?welcome=1&lang=en');
  await page.waitForFunction(() => window.htmx !== undefined);
  await page.click('[data-testid="import-option-sample-go"]');
  await page.waitForFunction(() => location.hash === '#sample-card');
  await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/import/sample-data') && r.status() === 200),
    page.click('[data-testid="sample-data-load"]'),
  ]);
  await page.waitForSelector('#sample-data-msg [data-sample-loaded="1"]');
  const said = (await page.textContent('#sample-data-msg p')).trim();
  check(/^Sample data loaded: \d+ sample items, plus 3 customers and 3 promo codes, each marked SAMPLE\.$/.test(said),
    `the card says what was loaded (${said})`);
  await pageLooks(page, { ...LOOK, rootId: 'sample-card', what: 'the sample card after the load' }, 'en', 'sample-loaded');

  // Once loaded, the page says so instead of offering the button again.
  await page.goto(base + '/import?lang=en');
  await page.waitForSelector('[data-testid="sample-present"]');
  check(!(await page.isVisible('[data-testid="sample-data-load"]')), 'a loaded sample shop offers no second load');

  // A name cell far past the bound is refused, and the preview shows only
  // its first 128 characters and "…", in both languages and window sizes.
  const longList = {
    name: 'long-names.csv', mimeType: 'text/csv',
    buffer: Buffer.from('Name,Price\n' + 'Extra large oat milk flat white with a double shot '.repeat(40) + ',3.40\n'),
  };
  for (const lang of ['en', 'ar']) {
    await preview(lang, longList, '#import-result tbody tr');
    const shown = await page.$eval('#import-result tbody tr', (tr) => tr.cells[0].textContent);
    check(shown.endsWith('…') && [...shown].length === 129, `the refused name is shown cut, in ${lang} (${[...shown].length} characters)`);
    await pageLooks(page, { ...LOOK, rootId: 'import-card', targets: TARGETS_AFTER_PREVIEW }, lang, 'preview-long-name');
  }

  // A café's price list whose coffees leave the stock cell blank: they will
  // keep no stock count (asked "Not enough stock" at every sale before), and
  // the preview says so; a stock finer than a thousandth is flagged.
  const cafeList = {
    name: 'cafe.csv', mimeType: 'text/csv',
    buffer: Buffer.from('Name,Price,Stock\nLatte,3.20,\nCappuccino,3.10,\nBeans 1kg,14.00,2.0005\nMilk,1.20,12\n'),
  };
  for (const lang of ['en', 'ar']) {
    await preview(lang, cafeList, '[data-testid="import-blank-stock"]');
    const cells = await page.$$eval('#import-result tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent.trim())));
    check(cells[2][4].includes('2.0005'), `the finer stock is flagged with what the file wrote, in ${lang}: ${cells[2].join(' | ')}`);
    await pageLooks(page, { ...LOOK, rootId: 'import-card', targets: TARGETS_AFTER_PREVIEW }, lang, 'preview-blank-stock');
  }

  // Prices with more decimals than the shop's money has are flagged as an
  // unreadable one is, each with what the file wrote, never read as £0.00 or
  // £2.50; the price the money holds is ready.
  const decimalsList = {
    name: 'decimals.csv', mimeType: 'text/csv',
    buffer: Buffer.from('Name,Price\nSugar sachet,0.001\nIced bun,2.505\nTea,2.50\n'),
  };
  const words = (lang) => JSON.parse(require('fs').readFileSync(require('path').join(__dirname, '..', '..', 'locales',
    `${lang}.json`), 'utf8'))['import.status.price_decimals'];
  for (const lang of ['en', 'ar']) {
    await preview(lang, decimalsList, '#import-result input[name="row_include_1"]');
    const cells = await page.$$eval('#import-result tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent.trim())));
    for (const [row, price] of [[0, '0.001'], [1, '2.505']]) {
      const said = words(lang).replace('%s', price);
      check(cells[row][1] === price && cells[row][4].includes(said),
        `${cells[row][0]} is flagged with its price as written, in ${lang}: ${cells[row].join(' | ')}`);
    }
    check((await page.$$('#import-result input[name^="row_include_"]')).length === 2, `both rows offer a correction, in ${lang}`);
    check(!cells[2][4].includes(words(lang).replace('%s', '2.50')), `2.50 is ready, in ${lang}: ${cells[2].join(' | ')}`);
    await pageLooks(page, { ...LOOK, rootId: 'import-card', targets: TARGETS_AFTER_PREVIEW }, lang, 'preview-decimals');
  }
});
