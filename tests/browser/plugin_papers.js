// The shop's plug-ins at the counter in a real browser against the real
// program at process.argv[2]: the basket shows the bag levy and the eco fee
// of the shop's charge policy each by its own name, the pay panel shows the
// stopped card plug-in's method greyed with why, and the receipt asks
// whether the customer wants it (the plug-in permits "ask" only) and shows
// each charge and the plug-in's notice; printing it is the cashier's press.
// Looked at in English and Arabic at both sizes.
'use strict';

const { check, run, firstRun, skipTour, saleScreen, pageLooks, HANG_LIMIT_MS } = require('./browser');

const PIN = '1357';

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Corner Shop', PIN);
  await skipTour(page);
  const { scan, openDialog, swap } = saleScreen(page);

  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/?lang=' + lang);
    await page.waitForSelector('[data-testid="scan-code"]');
    await scan('BEANS');
    const charges = await page.$$eval('#basket [data-testid="tot-charge"]', (rows) =>
      rows.map((r) => ({ key: r.dataset.charge, text: r.textContent.trim() })));
    check(charges.map((c) => c.key).join(',') === 'bag_levy,eco_fee', `${lang}: the basket lists each charge (got ${JSON.stringify(charges)})`);
    check(charges[0].text.includes('Bag levy') && charges[1].text.includes('Eco fee'),
      `${lang}: each charge by its own name (got ${JSON.stringify(charges)})`);
    if (lang === 'en') {
      check(charges[0].text.includes('0.60') && charges[1].text.includes('0.24'), 'each charge with its own amount');
      check(!(await page.textContent('#basket [data-testid="totals"]')).includes('Service'), 'no service charge is shown');
    }
    await pageLooks(page, { rootId: 'basket', what: 'the basket', shot: 'plugin-papers', targets: 'button' }, lang, 'basket');

    await openDialog();
    const stopped = page.locator('#pay-overlay [data-testid="pay-stopped"]');
    check(await stopped.count() === 1, `${lang}: the stopped plug-in's method is shown`);
    check(await stopped.isDisabled(), `${lang}: and cannot be pressed`);
    const why = (await stopped.textContent()).trim();
    check(why.includes('Card terminal'), `${lang}: it names the plug-in (got "${why}")`);
    if (lang === 'en') check(why.includes('stopped: it kept running too long'), `it says why (got "${why}")`);
    await pageLooks(page, { rootId: 'pay-overlay', what: 'the pay panel', shot: 'plugin-papers', targets: 'button:not([disabled]), summary' },
      lang, 'pay');

    await Promise.all([
      page.waitForSelector('[data-testid="receipt"]'),
      page.click('#pay-overlay .pay-method[data-method="cash"]'),
    ]);
    check(await page.isVisible('[data-receipt-ask]'), `${lang}: the receipt asks whether the customer wants it`);
    check(await page.locator('[data-testid="receipt-auto-print"]').count() === 0, `${lang}: nothing prints by itself`);
    const rows = await page.$$eval('[data-testid="receipt-charge"]', (rs) => rs.map((r) => r.textContent.trim()));
    check(rows.length === 2 && rows[0].includes('Bag levy') && rows[1].includes('Eco fee'),
      `${lang}: the receipt lists each charge (got ${JSON.stringify(rows)})`);
    const legal = (await page.textContent('[data-testid="receipt-legal"]')).trim();
    check(legal.includes('Keep this receipt for returns') && legal.includes('Fiscal X'), `${lang}: the notice is on the receipt`);
    await pageLooks(page, { rootId: 'basket', what: 'the receipt', shot: 'plugin-papers', targets: 'button' }, lang, 'receipt');

    await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname.startsWith('/api/print/receipt/') && r.status() === 200,
        { timeout: HANG_LIMIT_MS }),
      page.click('[data-receipt-ask] [data-receipt-print]'),
    ]);
    await page.goto(base + '/?lang=' + lang);
  }
  void swap;
});
