// A café's basket on the real program at process.argv[2], in a real
// browser: a table's order of six lines with a sale discount and the shop's
// service charge (the totals at their tallest), another table's order held
// on the strip above the basket, and, in a café with tables, the table
// button in the basket's head. In English and Arabic at 1280x800 and
// 1024x768: how many lines show whole, the table's sheet, the line's
// discount box typed in the shop's money, and a refund among the recent
// sales (CV_SCREENSHOT_DIR=<folder> keeps the pictures). With the argument
// "no-tables" the café has no tables.
'use strict';

const { check, run, answered, firstRun, skipTour, atViewport, basketLinesInView, layoutWithin, VIEWPORTS } =
  require('./browser');

const withTables = process.argv[3] !== 'no-tables';
const TEXTS = {
  en: { refund: 'Refund', unreadable: 'The discount was not changed: “abc” is not an amount. Type it like 0.30.' },
  ar: { refund: 'استرداد', unreadable: 'لم يتغيّر الخصم: «\u2068abc\u2069» ليس مبلغًا. اكتبه هكذا: \u2068٠٫٣٠\u2069.' },
};

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;
  const cafe = withTables ? 'cafe-tables' : 'cafe-no-tables';
  await firstRun(page, base, 'Harbour Corner Café', '1357');
  await skipTour(page);

  const basketSwap = () => answered(page, (r) => /\/api\/pos\//.test(r.url()));
  const scan = async (code) => {
    await page.fill('[data-testid="scan-code"]', code);
    await Promise.all([basketSwap(), page.press('[data-testid="scan-code"]', 'Enter')]);
  };
  const fill = async () => {
    for (const code of ['LAT', 'FLW', 'TOA', 'SCO', 'MUF', 'SOU']) await scan(code);
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="basket-line"]').length === 6);
    await page.fill('[data-testid="sale-discount-input"]', '1.00');
    await Promise.all([basketSwap(), page.click('[data-testid="sale-discount-apply"]')]);
    await page.waitForSelector('[data-testid="tot-discount"]');
  };
  const seat = async (label) => {
    if (!withTables) return;
    await page.waitForSelector('[data-testid="table-picker-open"]');
    await page.click('[data-testid="table-picker-open"]');
    await Promise.all([basketSwap(), page.click(`[data-testid="table-picker-option"]:has-text("${label}")`)]);
    await page.waitForFunction((l) => document.querySelector('[data-testid="table-picker-open"]')?.textContent.trim() === l,
      label);
  };
  await fill();
  await seat('Window');
  await page.fill('[data-testid="hold-label"]', 'Window');
  await Promise.all([answered(page, (r) => r.url().endsWith('/ui/held')), page.click('[data-testid="hold-button"]')]);
  await page.waitForFunction(() => !document.querySelector('[data-testid="basket-line"]'));
  await fill();
  await seat('Garden');

  // The basket's lines that show whole with the list at its top, and what
  // else shows: the table button whole in the window, the service charge,
  // each row of the totals on one line.
  const fit = async () => ({ whole: await basketLinesInView(page), ...await page.evaluate(() => {
    const table = document.querySelector('[data-testid="table-picker-open"]');
    const t = table && table.getBoundingClientRect();
    const doubled = [...document.querySelectorAll('[data-testid="totals"] .tot-row')].filter((row) =>
      [...row.children].some((c) => c.getBoundingClientRect().height > parseFloat(getComputedStyle(c).lineHeight) * 1.5))
      .map((row) => row.textContent.trim());
    return { table: t ? { label: table.textContent.trim(), inView: t.top >= 0 && t.bottom <= window.innerHeight
      && t.left >= 0 && t.right <= window.innerWidth } : null,
    charge: !!document.querySelector('[data-testid="tot-charge"]'), doubled };
  }) });
  const basketTargets = 'button, input, summary';
  for (const lang of ['en', 'ar']) {
    await page.waitForLoadState('networkidle');
    await page.goto(`${base}/?lang=${lang}`);
    await page.waitForSelector('#held-sales .held-chip');
    if (withTables) await page.waitForSelector('[data-testid="table-picker-open"]');
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      const where = `${lang} at ${vp.width}x${vp.height}, ${withTables ? 'with' : 'without'} tables`;
      if (shots) await page.screenshot({ path: `${shots}/${cafe}-${lang}-${vp.width}x${vp.height}.png` });
      const f = await fit();
      const want = vp.height >= 800 ? 5 : 4;
      check(f.whole >= want, `${want} basket lines or more show whole with a held sale waiting, ${where} (${f.whole})`);
      check(f.charge && f.doubled.length === 0, `the service charge shows and every total keeps to one line, ${where}` +
        (f.doubled.length ? ': ' + f.doubled.join(', ') : ''));
      if (withTables) check(f.table && f.table.label === 'Garden' && f.table.inView, `the table button shows the table, ${where}`);
      else check(!f.table, `a café without tables has no table button, ${where}`);
      const l = await layoutWithin(page, '.sale-basket', basketTargets);
      check(l.broken.length === 0, `no word broken in the basket, ${where}` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
      check(l.small.length === 0, `every basket target is finger-sized, ${where}` + (l.small.length ? ': ' + l.small.join(', ') : ''));
      check(l.overflow <= 0, `the sale screen fits without scrolling sideways, ${where}`);

      // The table's sheet opens over the lines, inside the basket's column.
      if (withTables) {
        await page.click('[data-testid="table-picker-open"]');
        await page.waitForSelector('.table-picker-sheet', { state: 'visible' });
        if (shots) await page.screenshot({ path: `${shots}/${cafe}-sheet-${lang}-${vp.width}x${vp.height}.png` });
        const sheet = await page.evaluate(() => {
          const s = document.querySelector('.table-picker-sheet').getBoundingClientRect();
          const col = document.querySelector('.sale-basket').getBoundingClientRect();
          return s.left >= col.left - 0.5 && s.right <= col.right + 0.5 && s.bottom <= window.innerHeight;
        });
        check(sheet, `the table's sheet opens inside the basket's column, ${where}`);
        await page.click('[data-testid="table-picker-open"]');
        await page.waitForSelector('.table-picker-sheet', { state: 'hidden' });
      }
    }
    await page.setViewportSize(VIEWPORTS[0]);
  }

  // The line's discount box takes the shop's money, as the sale discount
  // beside it does; what it cannot read is refused, in the cashier's
  // language, and the line keeps its discount.
  const latte = '[data-testid="basket-line"][data-sku="LAT"]';
  const lineDiscount = async (typed) => {
    await page.fill(`${latte} .line-discount`, typed);
    const [res] = await Promise.all([answered(page, (r) => r.url().endsWith('/api/pos/line')),
      page.press(`${latte} .line-discount`, 'Enter')]);
    return res.status();
  };
  const lineTotal = () => page.textContent(`${latte} [data-testid="line-total"]`).then((t) => t.trim());
  for (const [lang, typed, shown, total] of [['en', '0.30', '0.30', '£3.20'], ['ar', '٠٫٥٠', '٠٫٥٠', '£٣٫٠٠']]) {
    await page.waitForLoadState('networkidle');
    await page.goto(`${base}/?lang=${lang}`);
    await page.waitForSelector(latte);
    check(await lineDiscount(typed) === 200 && await lineTotal() === total && await page.inputValue(`${latte} .line-discount`) === shown,
      `${typed} typed in the line's box takes that much off the line, ${lang} (${await lineTotal()})`);
    check(await lineDiscount('abc') === 400, `a discount that is no amount is refused, ${lang}`);
    await page.waitForSelector('[data-testid="basket-toast"][data-level="error"]');
    const said = (await page.textContent('[data-testid="basket-toast"] span')).trim();
    check(said === TEXTS[lang].unreadable, `the refusal says why in ${lang}: ${said}`);
    check(await lineTotal() === total && await page.inputValue(`${latte} .line-discount`) === shown,
      `the refused text leaves the line's discount as it was, ${lang}`);
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      if (shots) await page.screenshot({ path: `${shots}/${cafe}-discount-refused-${lang}-${vp.width}x${vp.height}.png` });
      const l = await layoutWithin(page, '.sale-basket', basketTargets);
      check(l.broken.length === 0, `no word broken with the refusal shown, ${lang} at ${vp.width}x${vp.height}` +
        (l.broken.length ? ': ' + l.broken.join(', ') : ''));
    }
    await page.setViewportSize(VIEWPORTS[0]);
  }

  // A refund among the recent sales says it is one.
  for (const lang of ['en', 'ar']) {
    await page.waitForLoadState('networkidle');
    await page.goto(`${base}/?lang=${lang}`);
    await page.click('[data-testid="journal-drawer"] > summary');
    const rows = await page.$$eval('[data-testid="journal-row"]', (lis) => lis.map((li) => ({
      receipt: li.dataset.receiptNo, text: li.textContent.replace(/\s+/g, ' ').trim(),
      refund: li.querySelector('[data-testid="journal-row-refund"]')?.textContent.trim() || '' })));
    const refund = rows.find((r) => r.receipt === '1-000000022');
    const sale = rows.find((r) => r.receipt === '1-000000021');
    check(refund && refund.refund === TEXTS[lang].refund && refund.text.includes('−'),
      `the refund in the recent sales says it is one, ${lang}: ${refund && refund.text}`);
    check(sale && sale.refund === '' && !sale.text.includes('−'), `the sale beside it reads as a sale, ${lang}: ${sale && sale.text}`);
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      if (shots) await page.screenshot({ path: `${shots}/${cafe}-recent-${lang}-${vp.width}x${vp.height}.png` });
      const l = await layoutWithin(page, '[data-testid="journal-drawer"]', 'summary');
      check(l.broken.length === 0, `no word broken in the recent sales, ${lang} at ${vp.width}x${vp.height}` +
        (l.broken.length ? ': ' + l.broken.join(', ') : ''));
    }
    await page.setViewportSize(VIEWPORTS[0]);
  }
});
