// What the till says when it cannot do what was asked, in a real browser
// against the real program at process.argv[2]: a cash amount beyond what the
// till takes is refused in the pay dialog in the shop's money and the
// screen's language; a sale of gift vouchers says on its refund screen that
// they are not refunded; a receipt of another till kept only in this till's
// copy says where it is refunded; an import of a file without a name column
// is refused under its form, in view, and one without a price column says so
// once; a business day closed already says so on the day-end tab before
// anything asks to close it. Each holds together in English and Arabic at
// both window sizes.
'use strict';

const { check, run, firstRun, skipTour, saleScreen, layoutWithin, pageLooks, VIEWPORTS, atViewport } =
  require('./browser');

const ADMIN_PIN = '1357';
const TARGETS = 'button, select, input:not([type=hidden]):not([type=checkbox]), a.btn';

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;
  const text = async (sel) => (await page.textContent(sel)).trim();

  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
  await skipTour(page);

  // The pay dialog: 2,000,000,000.00 handed over for 12.00 of beans.
  const { scan, openDialog } = saleScreen(page);
  for (const lang of ['en', 'ar']) {
    await page.goto(`${base}/?lang=${lang}`);
    await page.waitForSelector('[data-testid="scan-code"]');
    if (lang === 'en') await scan('BEANS');
    await openDialog();
    await page.fill('[data-testid="pay-cash-given"]', '2000000000');
    await page.click('[data-testid="pay-cash-take"]');
    await page.waitForSelector('[data-testid="pay-error"]:not([hidden])');
    const said = await text('[data-testid="pay-error"]');
    check(lang === 'en'
      ? said === "That amount can't be taken: this till takes amounts from £0.00 to £1,000,000,000.00."
      : said.startsWith('لا يمكن قبول هذا المبلغ'), `the pay dialog says the till's range in ${lang} (${said})`);
    check(!said.includes('minor units'), `no program's words reach the cashier in ${lang}`);
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      if (shots) await page.screenshot({ path: `${shots}/texts-pay-amount-${lang}-${vp.width}x${vp.height}.png` });
      const l = await layoutWithin(page, '#pay-overlay', TARGETS);
      check(l.overflow <= 0 && l.broken.length === 0, `the refusal fits the dialog, ${lang} at ${vp.width}x${vp.height}`);
    }
    await page.setViewportSize(VIEWPORTS[0]);
    await page.keyboard.press('Escape');
  }

  // A gift voucher of 20.00 sold on its own (seeded).
  const voucherReceipt = 'V-000000001';

  for (const lang of ['en', 'ar']) {
    await page.goto(`${base}/refund/${encodeURIComponent(voucherReceipt)}?lang=${lang}`);
    await page.waitForSelector('[data-testid="refund-vouchers-note"]');
    const note = await text('[data-testid="refund-vouchers-note"] p');
    check(lang === 'en' ? note.startsWith('Nothing on this sale can be refunded') : note.startsWith('لا شيء'),
      `the refund screen says why nothing is offered, in ${lang}`);
    check(await page.isDisabled('[data-testid="refund-submit"]'), 'and Refund stays off');
    await pageLooks(page, { rootId: 'refund-page', what: 'the voucher sale\'s refund screen', shot: 'texts',
      targets: TARGETS }, lang, 'refund-vouchers');
  }

  // Another till's receipt, kept in this till's copy of the shop's sales.
  for (const lang of ['en', 'ar']) {
    for (const path of ['/refund/2-000000039', '/journal/2-000000039']) {
      const res = await page.goto(`${base}${path}?lang=${lang}`);
      check(res.status() === 404, `${path} is not on this till's books (${res.status()})`);
      await page.waitForSelector('[data-testid="error-page"]');
      const said = await text('[data-testid="error-page"] .error-message');
      check(said.includes(lang === 'en' ? 'was sold on Bar' : 'Bar'), `${path} names the till that sold it, in ${lang}`);
    }
    await pageLooks(page, { rootId: 'cv-main', what: 'the other till\'s receipt', shot: 'texts',
      targets: 'a.btn' }, lang, 'other-till');
  }

  // A file the import cannot read is refused under its form, in view; a file
  // without a price column says so once, and its rows say "no price".
  const upload = async (name, body) => {
    await page.setInputFiles('[data-testid="import-file"]', { name, mimeType: 'text/csv', buffer: Buffer.from(body) });
    await page.click('[data-testid="import-preview"]');
  };
  const inView = (sel) => page.evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return r.top >= 0 && r.bottom <= window.innerHeight && r.height > 0;
  }, sel);
  for (const lang of ['en', 'ar']) {
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      await page.goto(`${base}/import?lang=${lang}`);
      await page.locator('[data-testid="import-preview"]').scrollIntoViewIfNeeded();
      await upload('colours.csv', 'Colour,Size\nred,L\n');
      await page.waitForSelector('[data-testid="import-refusal"]');
      const said = await text('[data-testid="import-refusal"]');
      check(lang === 'en' ? said === 'No name column recognised — is this a catalog export?' : !/[A-Za-z]{4}/.test(said),
        `the import's refusal is said in ${lang}: ${said}`);
      check(await inView('[data-testid="import-refusal"]'), `and in view, ${lang} at ${vp.width}x${vp.height}`);
      if (shots) await page.screenshot({ path: `${shots}/texts-import-refused-${lang}-${vp.width}x${vp.height}.png` });

      await upload('names.csv', 'Name,Colour\nTea,green\nCake,brown\n');
      await page.waitForSelector('[data-testid="import-no-price"]');
      const rows = await page.$$eval('#import-result tbody tr td:last-child', (cells) => cells.map((c) => c.textContent.trim()));
      check(rows.length === 2 && rows.every((r) => r.startsWith(lang === 'en' ? 'no price' : 'بلا سعر')),
        `each row says it has no price, ${lang}: ${rows.join(' | ')}`);
      check(await inView('[data-testid="import-no-price"]'), `the missing price column is said in view, ${lang}`);
      if (shots) await page.screenshot({ path: `${shots}/texts-import-no-price-${lang}-${vp.width}x${vp.height}.png` });
    }
    await page.setViewportSize(VIEWPORTS[0]);
  }

  // The day closed, the day-end tab says so before its button asks anything.
  const closed = await page.evaluate(async () => {
    const res = await fetch('/api/reports/eod/run', { method: 'POST', headers: { 'HX-Request': 'true' } });
    return res.status;
  });
  check(closed === 200, 'the day closes (' + closed + ')');
  for (const lang of ['en', 'ar']) {
    await page.goto(`${base}/reports?lang=${lang}`);
    await page.click('[data-testid="report-tab-eod"]');
    await page.waitForSelector('[data-testid="eod-closed-today"]');
    check(await page.isDisabled('[data-testid="eod-run"]'), `the close button asks nothing once the day is closed (${lang})`);
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      await page.locator('[data-testid="eod-run"]').scrollIntoViewIfNeeded();
      if (shots) await page.screenshot({ path: `${shots}/texts-eod-closed-${lang}-${vp.width}x${vp.height}.png` });
      const l = await layoutWithin(page, '[data-testid="tab-eod"]', 'button');
      check(l.overflow <= 0, `the day-end tab fits, ${lang} at ${vp.width}x${vp.height}`);
    }
    await page.setViewportSize(VIEWPORTS[0]);
  }
});
