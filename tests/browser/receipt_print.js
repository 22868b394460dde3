// The receipt and the printer, in a real browser against the real program at
// process.argv[2]. With argv[3] "network" the till prints to a printer on
// loopback: the receipt shows no printer warning and the reprint answers in
// the receipt. With "off" no printer is set up: the receipt says so and offers
// the browser's own print.
'use strict';

const { check, run, firstRun, screens } = require('./browser');

run(async (context, page) => {
  const base = process.argv[2];
  const printer = process.argv[3];

  await firstRun(page, base, 'Corner Shop', '1357');
  await page.waitForSelector('[data-testid="tour-balloon"]');
  await page.click('[data-testid="tour-skip"]');
  await page.waitForSelector('[data-testid="tour-balloon"]', { state: 'detached' });

  const swap = (path) => page.waitForResponse((r) => r.url().includes(path));
  await page.fill('[data-testid="scan-code"]', 'TEA');
  await Promise.all([swap('/api/pos/scan'), page.press('[data-testid="scan-code"]', 'Enter')]);
  await page.click('[data-testid="pay-button"]');
  await page.waitForSelector('[data-testid="pay-overlay"][open]');
  await Promise.all([swap('/api/pos/tender'), page.click('.pay-method[data-method="cash"]')]);
  await page.waitForSelector('[data-testid="receipt"]');

  const warning = await page.isVisible('[data-testid="receipt-printer-unavailable"]');
  if (printer === 'network') {
    check(!warning, 'with a printer set up the receipt shows no printer warning');
    check(await page.isVisible('[data-testid="receipt-print"]'), 'and offers a reprint');
    const [res] = await Promise.all([swap('/api/print/receipt/'), page.click('[data-testid="receipt-print"]')]);
    check(res.status() === 200, 'the reprint is taken (' + res.status() + ')');
    await page.waitForSelector('[data-testid="receipt-print-msg"]:not(:empty)');
    const msg = (await page.textContent('[data-testid="receipt-print-msg"]')).trim();
    check(msg.startsWith('✓'), 'the receipt says the reprint went out (' + msg + ')');
  } else {
    check(warning, 'without a printer the receipt says so');
    const text = (await page.textContent('[data-testid="receipt-printer-unavailable"]')).trim();
    check(text === 'Printer unavailable.', 'in the words of the receipt (' + text + ')');
    check(await page.isVisible('[data-testid="receipt-printer-retry"]'), 'and offers the browser print');
    check((await page.textContent('[data-testid="receipt-printer-retry"]')).trim() === 'Retry print', 'labelled Retry print');
    check(!(await page.isVisible('[data-testid="receipt-print"]')), 'but no reprint to a printer that is not there');
    await page.evaluate(() => { window.__printed = 0; window.print = () => { window.__printed += 1; }; });
    await page.click('[data-testid="receipt-printer-retry"]');
    check(await page.evaluate(() => window.__printed) === 1, 'Retry print opens the browser print dialog');
    for (const lang of ['en', 'ar']) {
      await page.goto(base + '/?lang=' + lang);
      await page.waitForSelector('[data-testid="scan-code"]');
      await page.fill('[data-testid="scan-code"]', 'TEA');
      await Promise.all([swap('/api/pos/scan'), page.press('[data-testid="scan-code"]', 'Enter')]);
      await page.click('[data-testid="pay-button"]');
      await page.waitForSelector('[data-testid="pay-overlay"][open]');
      await Promise.all([swap('/api/pos/tender'), page.click('.pay-method[data-method="cash"]')]);
      await page.waitForSelector('[data-testid="receipt-printer-retry"]');
      await screens(page, lang, 'receipt-no-printer');
    }
  }
});
