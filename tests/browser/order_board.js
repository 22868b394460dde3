// The order status board of the real program at process.argv[2], in a real
// browser: three orders of the morning on two open boards at once, a tap on
// one board moving an order to "ready" on both, "collected" taking it off
// both; the page of one order with its collect button; and the customer's
// tracking page, signed out, and that of an order whose sale was voided on
// a guest's phone (390x844). Each screen in English and Arabic at 1280x800
// and 1024x768 (CV_SCREENSHOT_DIR=<folder> keeps them).
'use strict';

const { check, run, answered, firstRun, skipTour, pageLooks, layoutOf } = require('./browser');

const TOKEN = '0123456789abcdef0123456789abcdef';
const VOIDED = 'fedcba9876543210fedcba9876543210';

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Corner Shop', '1357');
  await skipTour(page);

  const rowOf = (receipt) => `#order-row-${receipt}`;
  const statusOf = (p, receipt) => p.getAttribute(`${rowOf(receipt)} .order-status`, 'data-status');
  async function board(p, lang) {
    await p.goto(base + '/orders?lang=' + lang);
    await p.waitForSelector('[data-testid="order-row"]');
    // The stream is open before anything is tapped.
    await p.waitForFunction(() => window.cvOrdersStream && window.cvOrdersStream.readyState === 1);
  }

  for (const lang of ['en', 'ar']) {
    await board(page, lang);
    await pageLooks(page, { rootId: 'orders', what: 'the order board', shot: 'orders', targets: 'button' }, lang, 'board');
  }
  await board(page, 'en');
  const listed = await page.$$eval('[data-testid="order-row"]', (rows) => rows.map((r) => r.dataset.receipt));
  check(listed.join(' ') === 'R-000003 R-000002 R-000001', 'the newest order comes first: ' + listed.join(' '));
  check((await page.textContent(rowOf('R-000002'))).includes('Takeaway'), 'a takeaway order says so');

  // A second board, as on the kitchen's screen.
  const kitchen = await context.newPage();
  await board(kitchen, 'en');

  await Promise.all([
    answered(page, (r) => r.url().endsWith('/api/orders/R-000002/status')),
    page.click(`${rowOf('R-000002')} [data-testid="order-action-ready"]`),
  ]);
  check(await statusOf(page, 'R-000002') === 'ready', 'the tapped board shows the order ready');
  check((await page.textContent(`#order-status-R-000002`)).includes('Ready'), 'in words');
  check(!(await page.isVisible(`${rowOf('R-000002')} [data-testid="order-action-preparing"]`)),
    'a ready order offers no step back');
  await kitchen.waitForFunction((sel) => (document.querySelector(sel) || {}).dataset?.status === 'ready',
    `${rowOf('R-000002')} .order-status`);
  check(true, 'the other board follows within its stream, without a reload');

  await Promise.all([
    answered(page, (r) => r.url().endsWith('/api/orders/R-000002/status')),
    page.click(`${rowOf('R-000002')} [data-testid="order-action-collected"]`),
  ]);
  check(!(await page.$(rowOf('R-000002'))), 'a collected order leaves the tapped board at once');
  await kitchen.waitForSelector(rowOf('R-000002'), { state: 'detached' });
  check(true, 'and the other board');
  await kitchen.close();

  // The page of one order, where a scanned receipt leads.
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/orders/R-000001?lang=' + lang);
    await page.waitForSelector('[data-testid="order-view"]');
    await pageLooks(page, { rootId: 'order-view', what: 'the order page', shot: 'orders', targets: '.btn' }, lang, 'order');
  }
  await page.goto(base + '/orders/R-000001?lang=en');
  await page.waitForSelector('[data-testid="collect-btn"]');
  check((await page.textContent('[data-testid="order-total"]')).includes('15.50'), 'the order page shows its total');
  await Promise.all([
    answered(page, (r) => r.url().endsWith('/api/orders/R-000001/status')),
    page.click('[data-testid="collect-btn"]'),
  ]);
  check((await page.getAttribute('#order-status-line .order-status', 'data-status')) === 'collected', 'collected');
  check(!(await page.$('[data-testid="collect-btn"]')), 'the collect button is gone');

  // The customer's page, signed out, on a phone-sized and a till-sized screen.
  const guest = await context.browser().newContext({ viewport: { width: 1280, height: 800 } });
  const phone = await guest.newPage();
  for (const lang of ['en', 'ar']) {
    await phone.goto(base + '/o/' + TOKEN + '?lang=' + lang);
    await phone.waitForSelector('[data-testid="tracking-page"]');
    check((await phone.textContent('[data-testid="tracking-number"]')).trim() === '17', 'the page shows the order number');
    check((await phone.getAttribute('[data-testid="tracking-state"]', 'data-status')) === 'collected', 'and its status');
    await pageLooks(phone, { rootId: 'tracking-card', what: 'the tracking page', shot: 'orders', targets: 'button' }, lang, 'tracking');
  }
  // An order whose sale was voided while it was being prepared, on a
  // guest's phone: it says the order was cancelled, and waits for nothing.
  const shots = process.env.CV_SCREENSHOT_DIR;
  for (const lang of ['en', 'ar']) {
    await phone.setViewportSize({ width: 390, height: 844 });
    await phone.goto(base + '/o/' + VOIDED + '?lang=' + lang);
    await phone.waitForSelector('[data-testid="tracking-page"]');
    check((await phone.getAttribute('[data-testid="tracking-state"]', 'data-status')) === 'cancelled',
      `a voided sale's order is cancelled (${lang})`);
    if (lang === 'en') {
      check((await phone.textContent('[data-testid="tracking-state"]')).trim() === 'Cancelled', 'in words');
      check(!(await phone.$('[hx-get]')), 'and the page stops asking');
    }
    if (shots) await phone.screenshot({ path: `${shots}/orders-tracking-voided-${lang}-390x844.png`, fullPage: true });
    const l = await layoutOf(phone, '#tracking-card', '#tracking-card button');
    check(l.overflow <= 0, `the tracking page fits the phone, ${lang}`);
    check(l.broken.length === 0, `no word broken on the phone, ${lang}` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
  }
  await guest.close();
});
