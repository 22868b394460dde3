// The online-order screens of the real program at process.argv[2], in a real
// browser: the list with a refused chip, the page of an order in another
// currency whose total does not add up, with a line the catalogue does not
// know and the shop's refusal; a ship with a tracking link that is not https
// is refused in the block with the form kept open and the focus on the
// flagged field, then queued once fixed, which also clears the refusal.
// Each screen in English and Arabic at 1280x800 and 1024x768
// (CV_SCREENSHOT_DIR=<folder> keeps them).
'use strict';

const { check, run, answered, firstRun, skipTour, pageLooks } = require('./browser');

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Corner Shop', '1357');
  await skipTour(page);
  const targets = 'button, select, input:not([type=hidden]), summary, a.btn';

  const list = async (lang) => {
    await page.goto(base + '/channel-orders?lang=' + lang);
    await page.waitForSelector('[data-testid="channel-orders-page"]');
  };
  await list('en');
  check(await page.locator('[data-testid="channel-order-row"]').count() === 2, 'both orders are listed');
  check((await page.textContent('[data-testid="channel-orders-table"]')).includes('#1002'), 'the order number shows');
  check(await page.isVisible('[data-testid="channel-order-refused"]'), 'the refused order is marked');
  for (const lang of ['en', 'ar']) {
    await list(lang);
    await pageLooks(page, { rootId: 'channel-orders', what: 'the online orders', shot: 'channel', targets: 'a' }, lang, 'list');
  }

  const detail = async (lang) => {
    await page.goto(base + '/channel-orders/co-2?lang=' + lang);
    await page.waitForSelector('[data-testid="channel-order-page"]');
  };
  await detail('en');
  check((await page.textContent('[data-testid="channel-order-currency-mismatch"]')).includes('USD'),
    'the other currency is named');
  check(await page.isVisible('[data-testid="channel-order-total-mismatch"]'), 'the total that does not add up is said');
  check(await page.isVisible('[data-testid="channel-order-unmatched"]'), 'the unknown line is marked');
  check((await page.textContent('[data-testid="channel-order-lines"]')).includes('MUG-LOGO-<XL>'),
    'the SKU shows as sent, as text');
  const refusal = await page.textContent('[data-testid="channel-outcome-refused"]');
  check(refusal.includes('The online shop did not accept this') && refusal.includes('The online shop refused the change'),
    'the refusal shows with the generic reason');
  for (const lang of ['en', 'ar']) {
    await detail(lang);
    await page.click('[data-testid="channel-ship-panel"] summary');
    await pageLooks(page, { rootId: 'channel-order', what: 'the online order', shot: 'channel', targets }, lang, 'detail');
  }

  // A tracking link that is not https: the block comes back with the form
  // open, what was typed kept, and the focus on the flagged field.
  await detail('en');
  await page.click('[data-testid="channel-ship-panel"] summary');
  await page.fill('[data-testid="channel-ship-carrier"]', 'DHL');
  await page.fill('[data-testid="channel-ship-tracking-number"]', 'JD-0001');
  await page.fill('[data-testid="channel-ship-tracking-url"]', 'http://track.example.com/JD-0001');
  await Promise.all([
    answered(page, (r) => r.url().endsWith('/channel-orders/co-2/actions')),
    page.click('[data-testid="channel-ship-submit"]'),
  ]);
  await page.waitForSelector('#channel-tracking-url-error');
  check((await page.textContent('#channel-tracking-url-error')).includes('https://'), 'the link is refused in words');
  check(await page.inputValue('[data-testid="channel-ship-carrier"]') === 'DHL', 'the carrier is kept');
  check(await page.evaluate(() => document.activeElement && document.activeElement.id) === 'channel-tracking-url',
    'the focus is on the flagged field');
  await pageLooks(page, { rootId: 'channel-order-actions', what: 'the refused ship form', shot: 'channel', targets }, 'en', 'ship-refused');

  await page.fill('[data-testid="channel-ship-tracking-url"]', 'https://track.example.com/JD-0001');
  await Promise.all([
    answered(page, (r) => r.url().endsWith('/channel-orders/co-2/actions')),
    page.click('[data-testid="channel-ship-submit"]'),
  ]);
  await page.waitForSelector('[data-testid="channel-action-pending"]');
  const queued = await page.textContent('[data-testid="channel-order-queue"]');
  check(queued.includes('Ship: not sent yet') && queued.includes('JD-0001'), 'the ship waits to be sent');
  check(!(await page.isVisible('[data-testid="channel-outcome-refused"]')), 'a new action clears the old refusal');
  check(await page.locator('[data-testid="channel-order-queue"] a').count() === 0, 'the tracking link is not a link');
  check(!(await page.isVisible('[data-testid="channel-ship-panel"]')), 'nothing is offered after a pending ship but cancel');
  for (const lang of ['en', 'ar']) {
    await detail(lang);
    await pageLooks(page, { rootId: 'channel-order', what: 'the order with a pending ship', shot: 'channel', targets }, lang, 'pending');
  }
});
