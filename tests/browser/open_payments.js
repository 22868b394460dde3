// Payments whose outcome nobody learned, in a real browser against the real
// program at process.argv[2], whose card plug-in traps on amounts ending in
// 19: a card payment of 1.19 is held, and once the basket is cleared its
// toast names where a manager settles it; a refund of 3.19 says it could not
// be confirmed, and its screen then shows it to settle before any other;
// the back office counts both, the payments-needing-attention screen lists
// them, the card payment is settled there as not charged, and the refund on
// its screen as paid back on the terminal. Looked at in English and Arabic
// at both sizes.
'use strict';

const { check, run, firstRun, skipTour, saleScreen, pageLooks, HANG_LIMIT_MS } = require('./browser');

const PIN = '1357';
const LIST = { rootId: 'attention-page', what: 'the payments needing attention', shot: 'open-payments',
  targets: 'a.btn, button, input:not([type="radio"]):not([type="hidden"]), label.tap-reason-choice' };
const REFUND = { rootId: 'refund-page', what: 'the refund screen', shot: 'open-payments', targets: 'a.btn, button, select' };

run(async (context, page, problems) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Corner Shop', PIN);
  await skipTour(page);
  const { scan, openDialog, swap } = saleScreen(page);

  // A card payment of 1.19 nobody can confirm, then the basket cleared.
  await scan('PEN');
  await openDialog();
  await Promise.all([swap('/api/pos/tender'), page.click('#pay-overlay .pay-method[data-method="card"]')]);
  await Promise.all([swap('/api/pos/reset'), page.click('[data-testid="new-sale-button"]')]);
  const toast = (await page.textContent('#basket [data-testid="basket-toast"]')).trim();
  check(toast.includes('Payments needing attention'), `the toast names where it is settled (got "${toast}")`);

  // A card sale of 3.19 + 1.01, and a refund of the 3.19 nobody can confirm.
  await page.goto(base + '/?lang=en');
  await scan('PAD');
  await scan('CLIP');
  await openDialog();
  await Promise.all([page.waitForSelector('[data-testid="receipt"]'), page.click('#pay-overlay .pay-method[data-method="card"]')]);
  const receipt = (await page.getAttribute('[data-testid="receipt"]', 'data-receipt-no')) ||
    (await page.evaluate(() => document.querySelector('[data-receipt-no]').getAttribute('data-receipt-no')));
  await page.goto(`${base}/refund/${receipt}?lang=en`);
  await page.fill('[data-testid="refund-qty-0"]', '1');
  await page.selectOption('[data-testid="refund-method"]', 'card');
  await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/api/refund' && r.status() === 402, { timeout: HANG_LIMIT_MS }),
    page.click('[data-testid="refund-submit"]'),
  ]);
  await page.waitForFunction(() => document.querySelector('[data-testid="refund-error"]').textContent.length > 0);
  // htmx reports the refused refund on the console; that refusal is the point here.
  for (let i = problems.length - 1; i >= 0; i--) {
    if (/Response Status Error Code 402 from \/api\/refund/.test(problems[i])) problems.splice(i, 1);
  }
  const said = (await page.textContent('[data-testid="refund-error"]')).trim();
  check(said.includes("couldn't confirm the refund"), `the refund says it could not be confirmed (got "${said}")`);

  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/backoffice?lang=' + lang);
    await page.waitForSelector('[data-testid="bo-attention"]');
    if (lang === 'en') {
      const count = (await page.textContent('[data-testid="bo-attention"]')).trim();
      check(count.includes('2 card payments or refunds'), `the back office counts them (got "${count}")`);
    }
    await Promise.all([page.waitForURL(/\/payments\/attention/), page.click('[data-testid="bo-attention-open"]')]);
    await page.waitForSelector('[data-testid="attention-item"]');
    check((await page.locator('[data-testid="attention-item"]').count()) === 2, `${lang}: both open payments are listed`);
    await pageLooks(page, LIST, lang, 'list');

    await page.goto(`${base}/refund/${receipt}?lang=${lang}`);
    await page.waitForSelector('[data-testid="refund-open-item"]');
    check(await page.isDisabled('[data-testid="refund-submit"]'), `${lang}: no other refund while this one is open`);
    await pageLooks(page, REFUND, lang, 'refund');
  }

  // The card payment: nothing was charged, on a manager's word.
  await page.goto(base + '/payments/attention?lang=en');
  const card = page.locator('[data-testid="attention-item"]', { has: page.locator('[data-testid="attention-not-charged"]') });
  await card.locator('input[value="terminal_shows_none"]').check();
  await card.locator('[data-testid="attention-pin"]').fill(PIN);
  const [settled] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/api/pay/attempts/attention/resolve', { timeout: HANG_LIMIT_MS }),
    page.waitForNavigation({ timeout: HANG_LIMIT_MS }),
    card.locator('[data-testid="attention-not-charged"]').click(),
  ]);
  check(settled.status() === 200, `the card payment is settled (${settled.status()})`);
  await page.waitForSelector('[data-testid="attention-item"]');
  check((await page.locator('[data-testid="attention-item"]').count()) === 1, 'the settled card payment leaves the list');

  // The refund: the terminal showed it paid back, so it is recorded.
  await page.goto(`${base}/refund/${receipt}?lang=en`);
  await Promise.all([
    page.waitForURL(/\/journal\//, { timeout: HANG_LIMIT_MS }),
    page.click('[data-testid="refund-open-paid"]'),
  ]);
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/payments/attention?lang=' + lang);
    await page.waitForSelector('[data-testid="attention-none"]');
    await pageLooks(page, LIST, lang, 'none');
  }
  await page.goto(base + '/backoffice?lang=en');
  await page.waitForSelector('[data-testid="backoffice-page"]');
  check((await page.locator('[data-testid="bo-attention"]').count()) === 0, 'the back office has nothing more to say');
});
