// The tap panel of the server at process.argv[2] (signed in as a manager
// with the session token process.argv[3]) finishing a tender of a voucher's
// £3.00 and a tap's £9.00: the tap confirmed late is shown paid and
// "Continue" stores the sale, receipt and all; the tap the customer cancels
// is shown not paid and "Try again" asks the same tender again. Looked at in
// English and Arabic at both window sizes.
'use strict';

const { check, run, screens, brokenWords } = require('./browser');

const TENDER = { payments: [{ method: 'voucher', amount: 300, voucher_id: 'GV-5' }, { method: 'tap', amount: 900 }] };

// Every target finger-sized, and no word broken over two lines.
async function looked(page, lang, root, name) {
  const small = await page.evaluate((sel) => Array.from(document.querySelector(sel).querySelectorAll('button'))
    .filter((b) => b.getClientRects().length)
    .filter((b) => { const r = b.getBoundingClientRect(); return r.height < 44 || r.width < 44; })
    .map((b) => b.textContent.trim()), root);
  const broken = await brokenWords(page, root);
  check(broken.length === 0, `${lang}: no word of ${name} breaks: ${broken.join(', ')}`);
  check(small.length === 0, `${lang}: the targets of ${name} are finger-sized: ${small.join(', ')}`);
  await screens(page, lang, name);
}

run(async (context, page) => {
  const base = process.argv[2];
  await context.addCookies([{ name: 'cv_session', value: process.argv[3], url: base }]);
  const tendered = (r) => new URL(r.url()).pathname === '/api/pos/tender';
  // The sale rung up and paid as the first press asks: the tap is not
  // confirmed yet, so the basket is held on it.
  async function ringUpAndPay(lang) {
    await page.evaluate(() => htmx.ajax('POST', '/api/pos/scan', { target: '#basket', swap: 'outerHTML', values: { code: 'BEANS' } }));
    await page.waitForSelector('#basket [data-testid="basket-line"]');
    const held = await page.evaluate((body) => fetch('/api/pos/tender', { method: 'POST', credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'Accept': 'application/json' },
      body: JSON.stringify(body) }).then((r) => r.status), TENDER);
    check(held === 409, `${lang}: the tender waits for the tap (${held})`);
    await page.evaluate(() => htmx.ajax('GET', '/ui/basket', { target: '#basket', swap: 'outerHTML' }));
    await page.waitForSelector('[data-testid="tap-panel"][data-state="pending"]');
  }
  async function receipt(lang, how) {
    await page.waitForSelector('[data-testid="receipt"]');
    const text = await page.textContent('[data-testid="receipt"]');
    check(text.includes('GV-5') || /voucher|قسيمة/i.test(text), `${lang}: the receipt after ${how} shows the voucher`);
  }

  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/?lang=' + lang, { waitUntil: 'load' });
    await page.waitForSelector('#basket');

    await ringUpAndPay(lang);
    await Promise.all([page.waitForResponse((r) => r.url().endsWith('/pay/tap/check')), page.click('[data-testid="tap-check"]')]);
    await page.waitForSelector('[data-testid="tap-panel"][data-state="paid_already"]');
    await looked(page, lang, '#tap-panel', 'tap-paid');
    const continued = page.waitForResponse(tendered);
    await page.click('[data-testid="tap-continue"]');
    check((await (await continued).text()).includes('data-testid="receipt"'), `${lang}: "Continue" stores the sale`);
    await receipt(lang, '"Continue"');
    await screens(page, lang, 'tap-continued');

    await ringUpAndPay(lang);
    await Promise.all([page.waitForResponse((r) => r.url().endsWith('/pay/tap/check')), page.click('[data-testid="tap-cancel"]')]);
    await page.waitForSelector('[data-testid="tap-panel"][data-state="not_paid"]');
    await looked(page, lang, '#tap-panel', 'tap-not-paid');
    const tried = page.waitForResponse(tendered);
    await page.click('[data-testid="tap-try-again"]');
    check((await (await tried).text()).includes('data-testid="receipt"'), `${lang}: "Try again" stores the sale`);
    await receipt(lang, '"Try again"');
  }
});
