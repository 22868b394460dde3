// The receipt and the printer, in a real browser against the real program at
// process.argv[2]. With argv[3] "network" the till prints to a printer on
// loopback: the receipt shows no printer warning and the reprint answers in
// the receipt. With "off" no printer is set up: the receipt says so and offers
// the browser's own print. With "refused" the printer on loopback takes no
// connection: the receipt says its automatic print failed, names that
// printer and what to check, and offers its one Print receipt button to try
// again; a failed reprint says so where it was asked for, on the receipt and
// on the receipt's journal page.
'use strict';

const { check, run, answered, firstRun, screens } = require('./browser');

run(async (context, page) => {
  const base = process.argv[2];
  const printer = process.argv[3];

  await firstRun(page, base, 'Corner Shop', '1357');
  await page.waitForSelector('[data-testid="tour-balloon"]');
  await page.click('[data-testid="tour-skip"]');
  await page.waitForSelector('[data-testid="tour-balloon"]', { state: 'detached' });

  const swap = (path) => answered(page, (r) => r.url().includes(path));
  // One tea sold for cash, up to its receipt.
  const sell = async () => {
    await page.fill('[data-testid="scan-code"]', 'TEA');
    await Promise.all([swap('/api/pos/scan'), page.press('[data-testid="scan-code"]', 'Enter')]);
    await page.click('[data-testid="pay-button"]');
    await page.waitForSelector('[data-testid="pay-overlay"][open]');
    await Promise.all([swap('/api/pos/tender'), page.click('.pay-method[data-method="cash"]')]);
    await page.waitForSelector('[data-testid="receipt"]');
  };
  // A sale in English and in Arabic, each shot once its receipt shows what.
  const receiptShots = async (what, name) => {
    for (const lang of ['en', 'ar']) {
      await page.goto(base + '/?lang=' + lang);
      await page.waitForSelector('[data-testid="scan-code"]');
      await sell();
      await page.waitForSelector(what);
      await screens(page, lang, name);
    }
  };
  await sell();

  const warning = await page.isVisible('[data-testid="receipt-printer-unavailable"]');
  if (printer === 'refused') {
    check(!warning, 'a printer is set up, so the receipt does not call it unavailable');
    await page.waitForSelector('[data-testid="receipt-auto-print-failed"]');
    const note = (await page.textContent('[data-testid="receipt-auto-print-failed"] p')).trim();
    const address = /^The receipt did not print by itself\. The receipt printer at \u2066(127\.\d+\.\d+\.\d+:\d+)\u2069 did not answer\. Check that it is switched on, has paper and is connected to the shop's network\.$/.exec(note);
    check(!!address, 'the receipt says its automatic print failed, which printer and what to check (' + note + ')');
    const printButtons = () => page.$$eval('[data-testid="receipt"] button',
      (bs) => bs.filter((b) => b.offsetParent !== null && /print/i.test(b.textContent)).map((b) => b.textContent.trim()));
    const offered = await printButtons();
    check(offered.length === 1 && offered[0] === 'Print receipt', 'one way to try again, Print receipt (' + offered.join(', ') + ')');
    const [res] = await Promise.all([swap('/api/print/receipt/'), page.click('[data-testid="receipt-print"]')]);
    check(res.status() === 502, 'the retry fails while the printer is off (' + res.status() + ')');
    await page.waitForSelector('[data-testid="receipt-print-msg"]:not(:empty)');
    const msg = (await page.textContent('[data-testid="receipt-print-msg"]')).trim();
    const named = '✗ Printing failed. The receipt printer at \u2066' + (address ? address[1] : '?') + '\u2069 did not answer.';
    check(msg.startsWith(named), 'the receipt shows the failed retry\'s answer with its cause (' + msg + ')');
    check((await printButtons()).length === 1, 'and still offers the one button');

    // The journal's reprint answers where its button is, also when it fails.
    const receipt = await page.getAttribute('[data-testid="receipt"]', 'data-receipt-no');
    await page.goto(base + '/journal/' + encodeURIComponent(receipt));
    await page.waitForSelector('[data-testid="journal-reprint"]');
    const [again] = await Promise.all([swap('/api/print/receipt/'), page.click('[data-testid="journal-reprint"]')]);
    check(again.status() === 502, 'the journal reprint fails too (' + again.status() + ')');
    await page.waitForSelector('#journal-print-msg:not(:empty)');
    const line = (await page.textContent('#journal-print-msg')).trim();
    check(line.startsWith('✗ Printing failed. The receipt printer at '), 'the journal page shows the answer by its button (' + line + ')');

    await receiptShots('[data-testid="receipt-auto-print-failed"]', 'receipt-print-failed');
    return;
  }
  if (printer === 'network') {
    check(!warning, 'with a printer set up the receipt shows no printer warning');
    check(await page.isVisible('[data-testid="receipt-print"]'), 'and offers a reprint');
    const [res] = await Promise.all([swap('/api/print/receipt/'), page.click('[data-testid="receipt-print"]')]);
    check(res.status() === 200, 'the reprint is taken (' + res.status() + ')');
    await page.waitForSelector('[data-testid="receipt-print-msg"]:not(:empty)');
    const msg = (await page.textContent('[data-testid="receipt-print-msg"]')).trim();
    check(msg.startsWith('✓'), 'the receipt says the reprint went out (' + msg + ')');
  } else {
    // No printer set up is no fault: the receipt prints through the browser.
    check(!warning, 'without a printer set up the receipt calls nothing unavailable');
    check(!(await page.isVisible('text=Retry print')), 'and offers no retry of a print that never was');
    check(await page.isVisible('[data-testid="receipt-browser-print"]'), 'it offers the browser print');
    check((await page.textContent('[data-testid="receipt-browser-print"]')).trim() === 'Print receipt', 'labelled Print receipt');
    check(!(await page.isVisible('[data-testid="receipt-print"]')), 'but no reprint to a printer that is not there');
    await page.evaluate(() => { window.__printed = 0; window.print = () => { window.__printed += 1; }; });
    await page.click('[data-testid="receipt-browser-print"]');
    check(await page.evaluate(() => window.__printed) === 1, 'Print receipt opens the browser print dialog');
    await receiptShots('[data-testid="receipt-browser-print"]', 'receipt-no-printer');
  }
});
