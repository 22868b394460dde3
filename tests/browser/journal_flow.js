// The sales journal, a receipt's page and its invoice, in a real browser
// against the real program at process.argv[2]: a cash sale appears in the
// journal, its row opens the receipt page, the invoice form there issues an
// invoice, and its link opens the printable invoice, which prints only
// itself; once the sale is refunded, the journal lists the refund beside it
// and says it is one; a sale that took no payment says so. Screens of the
// pages in English and Arabic.
'use strict';

const { check, run, answered, firstRun, screens, layoutWithin } = require('./browser');

const REFUND = { en: 'Refund', ar: 'استرداد' };

run(async (context, page) => {
  const base = process.argv[2];

  await firstRun(page, base, 'Corner Shop', '1357');
  await page.waitForSelector('[data-testid="tour-balloon"]');
  await page.click('[data-testid="tour-skip"]');
  await page.waitForSelector('[data-testid="tour-balloon"]', { state: 'detached' });

  const swap = (path) => answered(page, (r) => r.url().includes(path));
  for (const code of ['TEA', 'TEA', 'CAKE']) {
    await page.fill('[data-testid="scan-code"]', code);
    await Promise.all([swap('/api/pos/scan'), page.press('[data-testid="scan-code"]', 'Enter')]);
  }
  await page.click('[data-testid="pay-button"]');
  await page.waitForSelector('[data-testid="pay-overlay"][open]');
  await Promise.all([swap('/api/pos/tender'), page.click('.pay-method[data-method="cash"]')]);
  await page.waitForSelector('[data-testid="receipt"]');

  await page.goto(base + '/journal');
  await page.waitForSelector('[data-testid="journal-entry"]');
  check(await page.isVisible('[data-testid="journal-invoices"]'), 'a manager sees the invoices link while a seller is named');
  const listedNos = await page.$$eval('[data-testid="journal-entry"]', (trs) => trs.map((tr) => tr.dataset.receiptNo));
  check(listedNos.length === 2 && listedNos[1] === 'R-FREE', 'the sale is listed before the earlier one (' + listedNos + ')');
  const receipt = listedNos[0];

  // The search narrows the list as the operator types.
  await Promise.all([swap('/ui/journal'), page.fill('[data-testid="journal-search"]', 'no-such-receipt')]);
  await page.waitForSelector('[data-testid="journal-empty"]');
  await Promise.all([swap('/ui/journal'), page.fill('[data-testid="journal-search"]', receipt)]);
  await page.waitForSelector('[data-testid="journal-entry"]');

  await page.click('[data-testid="journal-entry"] a');
  await page.waitForSelector('[data-testid="journal-detail"]');
  check(page.url().endsWith('/journal/' + encodeURIComponent(receipt)), 'the row opens its receipt page (' + page.url() + ')');
  check(await page.isVisible('[data-testid="journal-refund"]'), 'a sale offers its refund');
  const total = (await page.textContent('[data-testid="journal-total"]')).trim();
  check(total === '£10.00', 'the receipt page shows the total (' + total + ')');

  const receiptPage = page.url();
  for (const lang of ['ar', 'en']) {
    await page.goto(receiptPage + '?lang=' + lang);
    await page.waitForSelector('[data-testid="journal-invoice-form"]');
    await screens(page, lang, 'journal-receipt-invoice-form');
  }
  await page.fill('[data-testid="invoice-customer-name"]', 'Sam Buyer Ltd');
  await Promise.all([swap('/api/invoices/issue'), page.click('[data-testid="invoice-issue"]')]);
  await page.waitForSelector('[data-testid="invoice-issued"]');
  const issued = (await page.textContent('[data-testid="invoice-issued"]')).trim();
  const invoiceNo = (await page.textContent('[data-testid="invoice-issued"] strong')).trim();
  check(/^\S*INV-000001$/.test(invoiceNo), 'the invoice is numbered after the receipt prefix (' + issued + ')');

  await page.click('[data-testid="invoice-issued"] a');
  await page.waitForSelector('[data-testid="invoice-doc"]');
  const gross = (await page.textContent('[data-testid="invoice-gross"]')).trim();
  check(gross === '£10.00', 'the invoice carries the sale\'s gross (' + gross + ')');
  await page.evaluate(() => { window.__printed = 0; window.print = () => { window.__printed += 1; }; });
  await page.click('[data-testid="invoice-print"]');
  check(await page.evaluate(() => window.__printed) === 1, 'Print opens the browser print dialog');
  await page.emulateMedia({ media: 'print' });
  check(!(await page.isVisible('[data-testid="invoice-print"]')), 'the print hides the page\'s actions');
  check(!(await page.isVisible('nav')), 'and the menu');
  await page.emulateMedia({ media: 'screen' });

  // The receipt page now names its invoice instead of the form.
  await page.goto(base + '/journal/' + encodeURIComponent(receipt));
  check(await page.isVisible('[data-testid="journal-invoice-link"]'), 'the receipt page links its invoice');
  check(!(await page.isVisible('[data-testid="journal-invoice-form"]')), 'and offers no second one');

  // The sale refunded whole from its page.
  await Promise.all([page.waitForURL(/\/refund\//), page.click('[data-testid="journal-refund"]')]);
  await page.waitForFunction(() => document.querySelector('[data-testid="refund-total"]').textContent.trim() !== '—');
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/refund/preview')),
    page.click('[data-testid="refund-all"]')]);
  await page.waitForFunction(() => document.querySelector('[data-testid="refund-total"]').textContent.trim() === '£10.00');
  await Promise.all([page.waitForURL(/\/journal\/[^/]+$/), page.click('[data-testid="refund-submit"]')]);
  const refundNo = decodeURIComponent(new URL(page.url()).pathname.slice('/journal/'.length));
  check(refundNo !== receipt, 'the refund has a receipt of its own (' + refundNo + ')');

  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/journal?lang=' + lang);
    await page.waitForSelector(`[data-testid="journal-entry"][data-receipt-no="${refundNo}"]`);
    // The refund says it is one, in the words of the sale screen's recent
    // sales, its money going out; the sale beside it reads as a sale.
    const listed = await page.$$eval('[data-testid="journal-entry"]', (trs) => trs.map((tr) => ({
      receipt: tr.dataset.receiptNo, text: tr.textContent.replace(/\s+/g, ' ').trim(),
      mark: tr.querySelector('[data-testid="journal-row-refund"]')?.textContent.trim() || '' })));
    const refundRow = listed.find((r) => r.receipt === refundNo);
    const saleRow = listed.find((r) => r.receipt === receipt);
    check(refundRow && refundRow.mark === REFUND[lang] && refundRow.text.includes('−'),
      `the journal says the refund is one, ${lang}: ${refundRow && refundRow.text}`);
    check(saleRow && saleRow.mark === '' && !saleRow.text.includes('−'),
      `the sale beside it reads as a sale, ${lang}: ${saleRow && saleRow.text}`);
    if (lang === 'en') check(refundRow && refundRow.text.includes('−£10.00'), 'the refund\'s total is money going out');
    await screens(page, lang, 'journal', async () => {
      const l = await layoutWithin(page, '#journal', 'a, select, input');
      const vp = page.viewportSize();
      check(l.broken.length === 0, `no word broken in the journal, ${lang} at ${vp.width}x${vp.height}` +
        (l.broken.length ? ': ' + l.broken.join(', ') : ''));
    });
    await page.goto(base + '/journal/' + encodeURIComponent(receipt));
    await page.waitForSelector('[data-testid="journal-detail"]');
    await screens(page, lang, 'journal-receipt');
    await page.goto(base + '/invoice/' + encodeURIComponent(invoiceNo));
    await page.waitForSelector('[data-testid="invoice-doc"]');
    await screens(page, lang, 'invoice');
    await page.goto(base + '/invoices?from=2000-01-01');
    await page.waitForSelector('[data-testid="invoices-table"]');
    await screens(page, lang, 'invoices');
  }

  // A sale discounted to nothing took no payment, and its page says so.
  const NO_PAYMENT = { en: 'No payment', ar: 'بدون دفع' };
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/journal/R-FREE?lang=' + lang);
    await page.waitForSelector('[data-testid="journal-no-payment"]');
    const none = (await page.textContent('[data-testid="journal-no-payment"]')).trim();
    check(none === NO_PAYMENT[lang], `a sale that took no payment says so, ${lang} (${none})`);
    const tags = await page.$$eval('.journal-tags .tag', (ts) => ts.map((t) => t.textContent.trim()));
    check(tags.includes(NO_PAYMENT[lang]), `its tags say how it was paid, ${lang}: ${tags.join(', ')}`);
    await screens(page, lang, 'journal-receipt-no-payment', () =>
      page.$eval('[data-testid="journal-payments"]', (t) => t.scrollIntoView({ block: 'end' })));
  }
});
