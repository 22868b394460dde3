// A gift voucher sold at the till in a real browser against the real program
// at process.argv[2]: the popup, the paid sale's receipt with the voucher, a
// later sale paid with it, its page and the shift's X report, which counts
// the voucher's money once; then the void of that later sale, which gives the
// voucher its money back and says so in its history. The popup, the voucher's
// page and the X report hold together in English and Arabic at both window
// sizes.
'use strict';

const { check, run, firstRun, skipTour, saleScreen, layoutOf, pageLooks, VIEWPORTS } = require('./browser');

const ADMIN_PIN = '1357';

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;

  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
  await skipTour(page);
  // A shift runs while the voucher is sold and spent.
  const answer = (path) => page.waitForResponse((r) => r.url().endsWith(path) && r.request().method() === 'POST');
  await page.goto(base + '/shifts');
  await page.waitForSelector('[data-testid="shift-open-form"]');
  await page.fill('[data-testid="shift-opening-cash"]', '100.00');
  await Promise.all([answer('/api/shifts/open'), page.click('[data-testid="shift-open-submit"]')]);
  await page.waitForSelector('[data-testid="shift-close-form"]');
  await page.goto(base + '/');
  await page.waitForSelector('[data-testid="scan-code"]');
  const { swap, scan } = saleScreen(page);

  // The popup opens for the gift-voucher item; a zero value keeps "add" off.
  const openPopup = async () => {
    await scan('GIFT');
    await page.waitForSelector('#modifier-modal[open] [data-testid="gift-voucher-popup"]');
  };
  await openPopup();
  await page.fill('[data-testid="gv-value"]', '0');
  check(await page.isDisabled('[data-testid="gv-add"]'), 'no voucher of no value');
  await page.fill('[data-testid="gv-number"]', 'GV-TEST-1');
  await page.fill('[data-testid="gv-value"]', '25.00');
  await page.fill('[data-testid="gv-holder"]', 'Sam');
  await Promise.all([swap('/api/pos/scan'), page.click('[data-testid="gv-add"]')]);
  await page.waitForSelector('#modifier-modal:not([open])', { state: 'attached' });
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="basket-line"]').length === 1);

  // Paid in cash: the receipt lists the voucher and its code.
  await page.click('[data-testid="pay-button"]');
  await page.waitForSelector('[data-testid="pay-overlay"][open]');
  await Promise.all([swap('/api/pos/tender'), page.click('.pay-method[data-method="cash"]')]);
  await page.waitForSelector('[data-testid="receipt-voucher"]');
  const voucherText = (await page.textContent('[data-testid="receipt-voucher"]')).replace(/\s+/g, ' ');
  check(voucherText.includes('GV-TEST-1') && voucherText.includes('£25.00'), 'the receipt lists the voucher (' + voucherText + ')');
  check(await page.locator('[data-testid="receipt-voucher"] svg').count() === 1, 'with its code as a barcode');
  if (shots) await page.screenshot({ path: `${shots}/voucher-receipt-en-1280x800.png` });
  await Promise.all([swap('/ui/basket'), page.click('[data-testid="receipt-new-customer"]')]);

  // A later sale of 12.00 paid with the voucher.
  await scan('BEANS');
  const paid = await page.evaluate(async () => {
    const res = await fetch('/api/pos/tender', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'Accept': 'application/json' },
      body: JSON.stringify({ payments: [{ method: 'voucher', amount: 1200, voucher_id: 'GV-TEST-1' }] }),
    });
    return { status: res.status, saleId: res.status === 200 ? (await res.json()).data.saleId : '' };
  });
  check(paid.status === 200, 'the voucher pays the second sale (' + paid.status + ')');

  // Its page shows what is left and the history.
  await page.goto(base + '/vouchers/GV-TEST-1');
  const balance = (await page.textContent('[data-testid="voucher-balance"]')).trim();
  check(balance === '£13.00', 'the voucher keeps what the sale left (' + balance + ')');
  check(await page.locator('[data-testid="voucher-history"] tbody tr').count() === 2, 'sold, then spent');

  // The shift took 25.00 for the voucher and 12.00 of goods paid with it: its
  // sales count the goods, the voucher stands on its own row.
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/shifts?lang=' + lang);
    await page.waitForSelector('[data-testid="x-report-show"]');
    await Promise.all([answer('/shifts/x-report'), page.click('[data-testid="x-report-show"]')]);
    await page.waitForSelector('[data-testid="x-report"]');
    if (lang === 'en') {
      const figures = (await page.textContent('[data-testid="x-report"] .x-report-figures')).replace(/\s+/g, ' ');
      check(/Sales\s*1 of them sold only a voucher\s*2\s*£12\.00/.test(figures),
        'the sales count the voucher sale and say so, its money not in the takings (' + figures.trim() + ')');
      const row = (await page.textContent('[data-testid="x-report-vouchers"]')).replace(/\s+/g, ' ');
      check(row.includes('1') && row.includes('£25.00'), 'the voucher sold stands on its own row (' + row.trim() + ')');
    }
    await pageLooks(page, { rootId: 'shifts-page', what: 'the shifts page', shot: 'shifts', targets: 'button, summary, input:not([type=hidden]), select' }, lang, 'x-vouchers');
  }

  for (const lang of ['en', 'ar']) {
    for (const vp of VIEWPORTS) {
      await page.setViewportSize(vp);
      const where = `${lang} at ${vp.width}x${vp.height}`;
      await page.goto(base + '/vouchers/GV-TEST-1?lang=' + lang);
      await page.waitForSelector('[data-testid="voucher-detail"]');
      if (shots) await page.screenshot({ path: `${shots}/voucher-page-${lang}-${vp.width}x${vp.height}.png`, fullPage: true });
      const l = await layoutOf(page, '[data-testid="voucher-detail"]', '[data-testid="voucher-detail"] button');
      check(l.overflow <= 0, `the voucher page fits without scrolling sideways, ${where}`);
      check(l.small.length === 0, `every action on it is finger-sized, ${where}` + (l.small.length ? ': ' + l.small.join(', ') : ''));

      await page.goto(base + '/?lang=' + lang);
      await page.waitForSelector('[data-testid="scan-code"]');
      await openPopup();
      if (shots) await page.screenshot({ path: `${shots}/voucher-popup-${lang}-${vp.width}x${vp.height}.png` });
      const p = await layoutOf(page, '[data-testid="gift-voucher-popup"]', '[data-testid="gift-voucher-popup"] button');
      check(p.broken.length === 0, `no word broken in the popup, ${where}` + (p.broken.length ? ': ' + p.broken.join(', ') : ''));
      check(p.small.length === 0, `the popup's buttons are finger-sized, ${where}` + (p.small.length ? ': ' + p.small.join(', ') : ''));
      await page.click('#modifier-modal button[data-close-modal]');
    }
  }
  await page.setViewportSize(VIEWPORTS[0]);

  // The sale that spent it voided: the voucher has its 25.00 back, and its
  // history says what gave it back.
  const voided = await page.evaluate(async (saleId) => {
    const res = await fetch('/api/pos/sale/status', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ saleId, status: 'voided', reason: 'rung up by mistake' }),
    });
    return res.status;
  }, paid.saleId);
  check(voided === 204, 'the sale paid with the voucher is voided (' + voided + ')');
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/vouchers/GV-TEST-1?lang=' + lang);
    await page.waitForSelector('[data-testid="voucher-detail"]');
    if (lang === 'en') {
      const history = (await page.textContent('[data-testid="voucher-history"]')).replace(/\s+/g, ' ');
      check(history.includes('Given back: the sale that spent it was voided') && !history.includes('Top-up taken back'),
        'the history says the void of the sale that spent it gave it back (' + history.trim() + ')');
      check((await page.textContent('[data-testid="voucher-balance"]')).trim() === '£25.00', 'whole again');
    }
    for (const vp of VIEWPORTS) {
      await page.setViewportSize(vp);
      const where = `after the void, ${lang} at ${vp.width}x${vp.height}`;
      if (shots) await page.screenshot({ path: `${shots}/voucher-page-void-${lang}-${vp.width}x${vp.height}.png`, fullPage: true });
      const l = await layoutOf(page, '[data-testid="voucher-detail"]', '[data-testid="voucher-detail"] button');
      check(l.overflow <= 0, `the voucher page fits without scrolling sideways, ${where}`);
      check(l.broken.length === 0, `no word broken on it, ${where}` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
    }
  }
  await page.setViewportSize(VIEWPORTS[0]);
});
