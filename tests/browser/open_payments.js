// Payments whose outcome nobody learned, in a real browser against the real
// program at process.argv[2], whose card plug-in traps on amounts ending in
// 19 and on giving back amounts ending in 29: a sale paid 1.29 + 1.19 by
// card is held on the 1.19, and once the basket is cleared its toast names
// where a manager settles both it and the 1.29 that did not go back; a
// refund of 3.19 says it could not be confirmed, and its screen then shows
// it to settle before any other, its Pad held by it rather than refunded;
// the back office counts all three, the
// payments-needing-attention screen lists them, the card payment is settled
// there as not charged, the 1.29 is asked of the plug-in again (still not
// back) and then confirmed as gone back on the terminal, and the refund on
// its screen as paid back on the terminal. Looked at in English and Arabic
// at both sizes.
'use strict';

const { check, run, firstRun, skipTour, saleScreen, pageLooks, HANG_LIMIT_MS } = require('./browser');

const PIN = '1357';
const LIST = { rootId: 'attention-page', what: 'the payments needing attention', shot: 'open-payments',
  targets: 'a.btn, button, input:not([type="radio"]):not([type="hidden"]), label.tap-reason-choice' };
const REFUND = { rootId: 'refund-page', what: 'the refund screen', shot: 'open-payments', targets: 'a.btn, button, select' };
const HELD = { en: 'Held by a refund not confirmed yet', ar: 'محجوز لعملية استرداد لم تُؤكَّد بعد' };

run(async (context, page, problems) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Corner Shop', PIN);
  await skipTour(page);
  const { scan, openDialog, swap } = saleScreen(page);

  // A sale paid in two card legs: 1.29 taken, 1.19 nobody can confirm; then
  // the basket cleared, and the 1.29 does not go back either.
  await scan('INK');
  const held = await page.evaluate(() => fetch('/api/pos/tender', { method: 'POST', credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json', 'Accept': 'application/json' },
    body: JSON.stringify({ payments: [{ method: 'card', amount: 129 }, { method: 'card', amount: 119 }] }) })
    .then((r) => r.status));
  check(held === 409, `the sale is held on the payment nobody can confirm (${held})`);
  await page.goto(base + '/?lang=en');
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
      check(count.includes('3 card payments or refunds'), `the back office counts them (got "${count}")`);
    }
    await Promise.all([page.waitForURL(/\/payments\/attention/), page.click('[data-testid="bo-attention-open"]')]);
    await page.waitForSelector('[data-testid="attention-item"]');
    check((await page.locator('[data-testid="attention-item"]').count()) === 3, `${lang}: every open payment is listed`);
    check((await page.locator('[data-testid="attention-retry"]').count()) === 1, `${lang}: the money to give back may be asked again`);
    await pageLooks(page, LIST, lang, 'list');

    await page.goto(`${base}/refund/${receipt}?lang=${lang}`);
    await page.waitForSelector('[data-testid="refund-open-item"]');
    check(await page.isDisabled('[data-testid="refund-submit"]'), `${lang}: no other refund while this one is open`);
    const padLine = (await page.textContent('[data-testid="refund-held-0"]')).trim();
    check(padLine === HELD[lang], `${lang}: the Pad is held by the open refund, not refunded (got "${padLine}")`);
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
  check((await page.locator('[data-testid="attention-item"]').count()) === 2, 'the settled card payment leaves the list');

  // The 1.29 to give back: asked again, the plug-in still traps, and the
  // screen says so under it; in Arabic too.
  const back = () => page.locator('[data-testid="attention-item"]', { has: page.locator('[data-testid="attention-retry"]') });
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/payments/attention?lang=' + lang);
    const [asked] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === '/api/pay/attempts/attention/retry', { timeout: HANG_LIMIT_MS }),
      back().locator('[data-testid="attention-retry"]').click(),
    ]);
    check(asked.status() === 409, `${lang}: asked again, it is still not back (${asked.status()})`);
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="attention-error"]')]
      .some((e) => e.textContent.length > 0));
    const said = (await back().locator('[data-testid="attention-error"]').textContent()).trim();
    if (lang === 'en') check(said.includes('still did not confirm'), `the screen says it is still not back (got "${said}")`);
    else check(!/confirm/.test(said) && said.length > 10, `ar: it says so in Arabic (got "${said}")`);
    await pageLooks(page, LIST, lang, 'asked-again');
  }
  // The terminal shows the 1.29 went back: a manager says so.
  await page.goto(base + '/payments/attention?lang=en');
  await back().locator('[data-testid="attention-pin"]').fill(PIN);
  const [gone] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/api/pay/attempts/attention/resolve', { timeout: HANG_LIMIT_MS }),
    page.waitForNavigation({ timeout: HANG_LIMIT_MS }),
    back().locator('[data-testid="attention-given-back"]').click(),
  ]);
  check(gone.status() === 200, `the money given back is settled (${gone.status()})`);
  await page.waitForSelector('[data-testid="attention-item"]');
  check((await page.locator('[data-testid="attention-item"]').count()) === 1, 'only the refund is left');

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
