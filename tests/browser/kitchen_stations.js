// The kitchen stations screen and a station's kitchen display of the real
// program at process.argv[2], in a real browser: a manager sets up a bar
// that prints and shows on a screen and a grill screen, looks for printers
// (the network search is off here, so none is found), routes the drinks to
// the bar and the coffee beans to the grill, opens the grill's display where
// this morning's order shows and follows the order board, taps it ready,
// and deactivates the bar, whose display link goes. Each screen in English
// and Arabic at 1280x800 and 1024x768 (CV_SCREENSHOT_DIR=<folder> keeps them).
'use strict';

const { check, run, answered, firstRun, skipTour, pageLooks } = require('./browser');

run(async (context, page) => {
  const base = process.argv[2];
  page.on('dialog', (d) => d.accept());
  await firstRun(page, base, 'Corner Shop', '1357');
  await skipTour(page);

  const stations = async (lang) => {
    await page.goto(base + '/kitchen-stations?lang=' + lang);
    await page.waitForSelector('[data-testid="kitchen-stations-page"]');
  };
  await stations('en');
  check(await page.isVisible('[data-testid="kitchen-stations-empty"]'), 'no station yet says so');

  async function create(name, destination, address) {
    await page.click('[data-testid="kitchen-stations-new"]');
    await page.waitForSelector('[data-testid="kitchen-station-dialog"][open]');
    await page.fill('#kitchen-station-dialog input[name=name]', name);
    await page.selectOption('#kitchen-station-dialog select[name=destination_type]', destination);
    await page.fill('#kitchen-station-dialog input[name=printer_address]', address);
    await Promise.all([page.waitForURL(base + '/kitchen-stations'),
      page.click('#kitchen-station-dialog [data-record-form] button[type=submit]')]);
    await page.waitForSelector(`[data-testid="kitchen-station-row"]:has-text("${name}")`);
  }

  // A printer station needs its address: the refusal stays in the dialog.
  await page.click('[data-testid="kitchen-stations-new"]');
  await page.fill('#kitchen-station-dialog input[name=name]', 'Bar');
  await page.selectOption('#kitchen-station-dialog select[name=destination_type]', 'both');
  await page.click('#kitchen-station-dialog [data-record-form] button[type=submit]');
  await page.waitForFunction(() =>
    document.querySelector('#kitchen-station-dialog [data-dialog-msg]').textContent.includes('Printer address is required'));
  check(true, 'a printing station without an address is refused in the dialog');
  // The printer search: nothing on this network, said in words.
  await Promise.all([
    answered(page, (r) => r.url().endsWith('/api/kitchen-stations/discover-printers')),
    page.click('[data-testid="kitchen-discover"]'),
  ]);
  await page.waitForFunction(() =>
    document.querySelector('#kitchen-station-dialog [data-discover-status]').textContent.includes('No printers found'));
  check(true, 'the printer search answers that it found none');
  for (const lang of ['en']) {
    await pageLooks(page, { rootId: 'kitchen-station-dialog', what: 'the station dialog', shot: 'kitchen', targets: 'button, select, input:not([type=hidden])' }, lang, 'dialog');
  }
  await page.click('#kitchen-station-dialog [data-dialog-close]');
  // Reopening starts the search afresh.
  await page.click('[data-testid="kitchen-stations-new"]');
  check((await page.textContent('#kitchen-station-dialog [data-discover-status]')).trim() === '', 'a reopened dialog has no old results');
  await page.click('#kitchen-station-dialog [data-dialog-close]');

  await create('Bar', 'both', '127.0.0.1:9');
  await create('Grill', 'display', '');

  // The drinks go to the bar, the coffee beans to the grill on their own.
  const barID = await page.getAttribute('[data-testid="kitchen-station-row"]:has-text("Bar")', 'data-id');
  const grillID = await page.getAttribute('[data-testid="kitchen-station-row"]:has-text("Grill")', 'data-id');
  await page.check(`input[form="kitchen-cat-c-drinks"][value="${barID}"]`);
  await Promise.all([page.waitForURL(base + '/kitchen-stations'), page.click('button[form="kitchen-cat-c-drinks"]')]);
  check(await page.isChecked(`input[form="kitchen-cat-c-drinks"][value="${barID}"]`), 'the category routing is kept');

  await page.fill('[data-testid="kitchen-item-search"]', 'beans');
  await Promise.all([page.waitForURL(/q=beans/), page.press('[data-testid="kitchen-item-search"]', 'Enter')]);
  await page.check(`input[form="kitchen-new-item-beans"][value="${grillID}"]`);
  await Promise.all([page.waitForURL(base + '/kitchen-stations'), page.click('button[form="kitchen-new-item-beans"]')]);
  check(await page.isChecked(`input[form="kitchen-item-item-beans"][value="${grillID}"]`), 'the beans have their own routing');

  for (const lang of ['en', 'ar']) {
    await stations(lang);
    await pageLooks(page, { rootId: 'kitchen-stations', what: 'the kitchen stations page', shot: 'kitchen', targets: '.btn, input[type=checkbox]' }, lang, 'stations');
  }

  // The grill's display shows the order with the beans, not the tea-only one.
  await stations('en');
  await Promise.all([page.waitForURL(base + '/kitchen-display/' + grillID),
    page.click(`[data-testid="kitchen-station-row"]:has-text("Grill") [data-testid="kitchen-station-display"]`)]);
  await page.waitForSelector('[data-testid="order-row"]');
  const listed = await page.$$eval('[data-testid="order-row"]', (rows) => rows.map((r) => r.dataset.receipt));
  check(listed.join(' ') === 'R-000001', 'the grill sees the order with the beans only: ' + listed.join(' '));
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/kitchen-display/' + grillID + '?lang=' + lang);
    await page.waitForSelector('[data-testid="order-row"]');
    await pageLooks(page, { rootId: 'orders', what: 'the kitchen display', shot: 'kitchen', targets: 'button' }, lang, 'display');
  }
  await page.goto(base + '/kitchen-display/' + grillID + '?lang=en');
  await page.waitForSelector('[data-testid="order-row"]');
  await page.waitForFunction(() => window.cvOrdersStream && window.cvOrdersStream.readyState === 1);
  // The counter's board moves the order on; the kitchen's screen follows.
  const counter = await context.newPage();
  await counter.goto(base + '/orders?lang=en');
  await counter.waitForSelector('#order-row-R-000001');
  await Promise.all([
    answered(counter, (r) => r.url().endsWith('/api/orders/R-000001/status')),
    counter.click('#order-row-R-000001 [data-testid="order-action-preparing"]'),
  ]);
  await page.waitForFunction(() =>
    (document.querySelector('#order-row-R-000001 .order-status') || {}).dataset?.status === 'preparing');
  check(true, 'the kitchen display follows a change made on the order board');
  await counter.close();
  await Promise.all([
    answered(page, (r) => r.url().endsWith('/api/orders/R-000001/status')),
    page.click('#order-row-R-000001 [data-testid="order-action-ready"]'),
  ]);
  check(await page.getAttribute('#order-row-R-000001 .order-status', 'data-status') === 'ready', 'the kitchen taps the order ready');

  // The bar: deactivated from its dialog, and its display goes with it.
  await stations('en');
  await page.click('[data-testid="kitchen-station-row"]:has-text("Bar")');
  await page.waitForSelector('[data-testid="kitchen-station-dialog"][open]');
  check(await page.inputValue('#kitchen-station-dialog input[name=printer_address]') === '127.0.0.1:9', 'the dialog opens with the row');
  await Promise.all([page.waitForURL(base + '/kitchen-stations'),
    page.click('#kitchen-station-dialog form[data-record-extra]:not([hidden]) button[type=submit]')]);
  const bar = '[data-testid="kitchen-station-row"]:has-text("Bar")';
  await page.waitForSelector(bar);
  check((await page.textContent(bar)).includes('Inactive'), 'the bar is inactive');
  check(!(await page.$(`${bar} [data-testid="kitchen-station-display"]`)), 'and has no display any more');
  const gone = await page.goto(base + '/kitchen-display/' + barID);
  check(gone.status() === 404, 'its display address answers 404');
});
