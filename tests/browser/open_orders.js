// The open orders of the real program at process.argv[2], in a real browser:
// the page's two tabs with the seeded held sales and counter orders, an older
// counter order opened onto the basket (priced now, the unknown cake left to
// add by hand), and the sale screen's parked-orders popup with its badge, its
// tabs and the free tables a held order can move to. Each screen in English
// and Arabic at 1280x800 and 1024x768 (CV_SCREENSHOT_DIR=<folder> keeps them).
'use strict';

const { check, run, answered, firstRun, skipTour, pageLooks } = require('./browser');

run(async (context, page) => {
  const base = process.argv[2];
  page.on('dialog', (d) => d.accept());
  await firstRun(page, base, 'Corner Shop', '1357');
  await skipTour(page);
  const targets = 'button, a.btn, summary';

  const openOrders = async (tab, lang) => {
    await page.goto(`${base}/open-orders?tab=${tab}&lang=${lang}`);
    await page.waitForSelector('[data-testid="open-orders-page"]');
  };
  await openOrders('hold', 'en');
  const holdRows = await page.$$eval('[data-testid="open-order-row"]', (els) => els.map((e) => e.textContent));
  check(holdRows.length === 2 && holdRows[0].includes('Window seat') && holdRows[1].includes('Bag for Sam'),
    'the hold tab lists the two held sales, oldest first');
  check(holdRows[0].includes('Table 1') && holdRows[0].includes('1 h'), 'with the table and the age in hours');
  check(holdRows[1].includes('Takeaway'), 'a takeaway basket carries its chip');
  for (const lang of ['en', 'ar']) {
    await openOrders('hold', lang);
    await pageLooks(page, { rootId: 'cv-main', what: 'the open orders page', shot: 'open-orders', targets }, lang, 'hold');
    await openOrders('counter', lang);
    await pageLooks(page, { rootId: 'cv-main', what: 'the open orders page', shot: 'open-orders', targets }, lang, 'counter');
  }
  await openOrders('counter', 'en');
  const counterText = await page.textContent('[data-testid="open-orders-rows"]');
  check(counterText.includes('Green tea × 2') && counterText.includes('Priced when opened'),
    'the older counter order shows what was ordered and is priced when opened');
  check(counterText.includes('<b>extra</b>') && !(await page.$('[data-testid="open-orders-rows"] b')),
    'a guest\'s modifier text shows as text, never as markup');
  check(counterText.includes('C-12'), 'the parked kiosk order is a counter order too');

  // Opening the older counter order lands on the sale screen with its tea priced.
  await Promise.all([page.waitForURL(base + '/'),
    page.click('[data-testid="open-order-row"][data-id="k-old"] [data-testid="open-order-button"]')]);
  await page.waitForSelector('[data-testid="basket-line"]');
  const lines = await page.$$eval('[data-testid="basket-line"]', (els) => els.map((e) => e.textContent));
  check(lines.length === 1 && lines[0].includes('Green tea'), 'the tea is on the basket (' + lines.join(' | ') + ')');
  check((await page.textContent('#basket')).includes('Mystery cake'), 'the unknown cake is listed to add by hand');

  // The popup: the badge counts the three held orders (the opened one is on the basket now).
  const badge = '[data-testid="open-orders-badge"]';
  await page.waitForSelector(badge, { state: 'attached' });
  check(await page.getAttribute(badge, 'data-count') === '3', 'the badge counts the orders still waiting');
  await Promise.all([answered(page, (r) => r.url().includes('/ui/parked-orders')),
    page.click('[data-testid="parked-orders-button"]')]);
  await page.waitForSelector('[data-testid="parked-orders"][open] [data-testid="parked-orders-popup"]');
  const moveOf = async (id) => page.$$eval(`[data-testid="parked-order-row"][data-id="${id}"] [data-testid="parked-move-target"]`,
    (els) => els.map((e) => e.textContent.trim()));
  const window = await moveOf('h-window');
  check(window.join(',') === 'Table 2,Terrace 3', 'the order at Table 1 can move to the free tables (' + window + ')');
  check((await moveOf('h-bag')).length === 0, 'a takeaway bag offers no table');
  for (const lang of ['en', 'ar']) {
    await page.goto(`${base}/?lang=${lang}`);
    await page.waitForSelector('[data-testid="parked-orders-button"]');
    await Promise.all([answered(page, (r) => r.url().includes('/ui/parked-orders')),
      page.click('[data-testid="parked-orders-button"]')]);
    await page.waitForSelector('[data-testid="parked-orders"][open] [data-testid="parked-order-row"]');
    await page.click('[data-testid="parked-order-row"][data-id="h-window"] [data-testid="parked-move"] summary');
    await pageLooks(page, { rootId: 'parked-orders', what: 'the parked-orders popup', shot: 'parked', targets }, lang, 'hold');
    await Promise.all([answered(page, (r) => r.url().includes('/ui/parked-orders?tab=counter')),
      page.click('[data-testid="parked-tab-counter"]')]);
    await page.waitForSelector('[data-testid="parked-tab-counter"][aria-selected="true"]');
    await pageLooks(page, { rootId: 'parked-orders', what: 'the parked-orders popup', shot: 'parked', targets }, lang, 'counter');
  }

  // Moving the window order from the popup keeps the popup and frees Table 1.
  await page.goto(`${base}/?lang=en`);
  await Promise.all([answered(page, (r) => r.url().includes('/ui/parked-orders')),
    page.click('[data-testid="parked-orders-button"]')]);
  await page.waitForSelector('[data-testid="parked-orders"][open] [data-testid="parked-order-row"]');
  await page.click('[data-testid="parked-order-row"][data-id="h-window"] [data-testid="parked-move"] summary');
  await Promise.all([answered(page, (r) => r.url().endsWith('/api/pos/held/table')),
    page.click('[data-testid="parked-order-row"][data-id="h-window"] [data-testid="parked-move-target"]:has-text("Terrace 3")')]);
  await page.waitForFunction(() => {
    const row = document.querySelector('[data-testid="parked-order-row"][data-id="h-window"]');
    return row && row.textContent.includes('Terrace 3') && [...row.querySelectorAll('[data-testid="parked-move-target"]')]
      .some((b) => b.textContent.includes('Table 1'));
  });
  check(true, 'the moved order sits at Terrace 3 and may go back to Table 1');

  // Resuming a held order from the popup closes it and brings the order on.
  await Promise.all([answered(page, (r) => r.url().endsWith('/api/pos/resume')),
    page.click('[data-testid="parked-order-row"][data-id="h-bag"] [data-testid="parked-order-open"]')]);
  await page.waitForSelector('[data-testid="parked-orders"]:not([open])', { state: 'attached' });
  await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="basket-line"]')]
    .some((l) => l.textContent.includes('Coffee beans')));
  check(true, 'resuming closes the popup and puts the bag on the basket');
});
