// Paying with a scanned gift voucher from the payment window, in a real
// browser against the real program at process.argv[2]. process.argv[3] holds
// the cases as JSON: the voucher, the codes the sale scans, and how the part
// the voucher leaves is paid ("" when it covers the sale, "cash" with the cash
// handed over, "split" with a cash part and a card part left blank, which the
// cashier confirms was paid on the card terminal), with the
// amount the window shows as due once the voucher is held. The window with
// the voucher button, and with a voucher held, holds together in English and
// Arabic at both window sizes; the caller reads the sales and the ledger back.
'use strict';

const { check, run, firstRun, skipTour, saleScreen, payDialogLayout, VIEWPORTS, atViewport } = require('./browser');

const ADMIN_PIN = '1357';
const TENDER = '/api/pos/tender';

run(async (context, page) => {
  const base = process.argv[2];
  const cases = JSON.parse(process.argv[3]);
  const shots = process.env.CV_SCREENSHOT_DIR;

  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
  await skipTour(page);
  await page.waitForSelector('[data-testid="scan-code"]');
  const { swap, scan } = saleScreen(page);
  const text = async (sel) => (await page.textContent(sel)).trim().replace(/\s+/g, ' ');
  let tenders = 0;
  page.on('request', (r) => { if (r.url().endsWith(TENDER)) tenders++; });

  // The sale's codes and then the voucher's number, scanned, each waited for
  // in the basket (the scan field is cleared once the answer is in).
  const fill = async (items, voucher) => {
    for (const [i, code] of items.entries()) {
      await scan(code);
      await page.waitForFunction((n) => document.querySelectorAll('[data-testid="basket-line"]').length === n, i + 1);
    }
    await scan(voucher);
    await page.waitForFunction((v) => document.getElementById('basket').getAttribute('data-voucher-id') === v, voucher);
  };
  const openDialog = async () => {
    await page.click('[data-testid="pay-button"]');
    await page.waitForSelector('[data-testid="pay-overlay"][open]');
  };

  for (const c of cases) {
    const what = `${c.voucher}${c.rest ? ', the rest by ' + c.rest : ''}`;
    await fill(c.items, c.voucher);
    await openDialog();
    check(await page.isVisible('[data-testid="pay-voucher"]') && (await text('[data-testid="pay-voucher"]')).includes(c.voucher),
      `the window offers the scanned voucher, ${what}`);
    if (c.rest) {
      // A smaller balance is held: nothing is sent, the window goes on with the rest.
      const before = tenders;
      await page.click('[data-testid="pay-voucher"]');
      await page.waitForSelector('[data-testid="pay-voucher-held"]:not([hidden])');
      check(tenders === before, `holding the voucher sends nothing, ${what}`);
      check(await text('[data-testid="pay-due"]') === c.restDue, `the window shows what the voucher leaves (${await text('[data-testid="pay-due"]')}), ${what}`);
      check(await page.isHidden('[data-testid="pay-voucher"]'), `the voucher is offered once, ${what}`);
      if (c.rest === 'cash') {
        await page.fill('[data-testid="pay-cash-given"]', c.restCash);
        const change = await text('[data-testid="pay-change"]');
        check(/^Change to give £/.test(change), `the change is worked on the rest (${change}), ${what}`);
        await Promise.all([swap(TENDER), page.click('[data-testid="pay-cash-take"]')]);
      } else {
        await page.click('[data-testid="pay-split"] summary');
        const rows = page.locator('[data-testid="split-row"]');
        await rows.nth(0).locator('select').selectOption('cash');
        await rows.nth(0).locator('input').fill(c.restCash);
        await rows.nth(1).locator('select').selectOption('card');
        check(/^Still to pay £/.test(await text('[data-testid="split-left"]')), `the split divides the rest, ${what}`);
        await Promise.all([swap(TENDER), page.click('[data-testid="split-take"]')]);
        // No card terminal talks to this till: the cashier says the card part was paid.
        await page.waitForSelector('[data-testid="card-confirm"][open]');
        const [again] = await Promise.all([page.waitForRequest((r) => r.url().endsWith(TENDER)),
          page.click('[data-testid="card-confirm-yes"]')]);
        const legs = JSON.parse(again.postData() || '{}');
        check(legs.cardConfirmed === true && legs.payments.length === 3 && legs.payments[0].method === 'voucher',
          `the confirmed split is sent again whole, voucher first (${again.postData()}), ${what}`);
      }
    } else {
      await Promise.all([swap(TENDER), page.click('[data-testid="pay-voucher"]')]);
    }
    await page.waitForSelector('[data-testid="receipt"]');
    check(await page.locator('[data-testid="receipt-payments"] [data-method="voucher"]').count() === 1,
      `the receipt lists the voucher payment, ${what}`);
    await Promise.all([swap('/ui/basket'), page.click('[data-testid="receipt-new-customer"]')]);
    await page.waitForSelector('[data-testid="receipt"]', { state: 'detached' });
  }

  // The first voucher's rest, 13.00, is below 15.50: the button, then the
  // voucher held, in both languages at both sizes. The window is closed
  // each time without paying.
  await fill(['BEANS', 'TEA'], cases[0].voucher);
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/?lang=' + lang);
    await page.waitForSelector('[data-testid="scan-code"]');
    await openDialog();
    for (const state of ['button', 'held']) {
      if (state === 'held') {
        await page.click('[data-testid="pay-voucher"]');
        await page.waitForSelector('[data-testid="pay-voucher-held"]:not([hidden])');
      }
      for (const vp of VIEWPORTS) {
        await atViewport(page, vp);
        const where = `the voucher ${state}, ${lang} at ${vp.width}x${vp.height}`;
        if (shots) await page.screenshot({ path: `${shots}/pay-voucher-${state}-${lang}-${vp.width}x${vp.height}.png` });
        const l = await payDialogLayout(page);
        check(l.overflow <= 0, `the payment window fits without scrolling sideways, ${where}`);
        check(l.broken.length === 0, `no word broken in the payment window, ${where}` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
        check(l.small.length === 0, `every target of the payment window is finger-sized, ${where}` + (l.small.length ? ': ' + l.small.join(', ') : ''));
      }
    }
    // Taking the voucher off gives the whole amount back to pay.
    await page.click('[data-testid="pay-voucher-undo"]');
    check(await page.isVisible('[data-testid="pay-voucher"]') && await page.isHidden('[data-testid="pay-voucher-held"]'),
      `the voucher taken off is offered again, ${lang}`);
    check(await text('[data-testid="pay-due"]') === (await page.getAttribute('#basket', 'data-total-text')).trim(),
      `and the whole sale is due again, ${lang}`);
    await page.setViewportSize(VIEWPORTS[0]);
    await page.click('#pay-overlay [data-close-dialog]');
  }
});
