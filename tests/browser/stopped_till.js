// A till stopped and started again under its open screen, in a real browser
// against the real program at process.argv[2] (the data folder's parent at
// process.argv[3]), whose card plug-in never learns the end of a payment of
// an amount ending in 19: a pay dialog left open with cash typed says, in the
// screen's language, that the sale was parked when the till stopped and
// under which name, and the basket behind it shows what the till holds; a
// sale held on a card payment nobody could confirm comes back on the sale
// screen with "Card payment not confirmed", asks the card again from there,
// takes no other line meanwhile and is not put on hold; and the restore that the backups card
// stages says which open payments it carries. Looked at in English and
// Arabic at both sizes.
'use strict';

const fs = require('fs');
const path = require('path');
const { check, run, firstRun, skipTour, saleScreen, pageLooks, answered, HANG_LIMIT_MS } = require('./browser');

const PIN = '1357';
const texts = (lang) => JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'locales', `${lang}.json`), 'utf8'));
const DIALOG = { rootId: 'pay-overlay', what: 'the pay dialog after the restart', shot: 'stopped-till',
  targets: 'button:not([hidden]), input:not([type="hidden"])' };
const HELD = { rootId: 'basket', what: 'the held card payment', shot: 'stopped-till', targets: '#payment-held button' };
const STAGED = { rootId: 'restore-msg', what: 'the staged restore', shot: 'stopped-till', targets: 'button, .btn' };

run(async (context, page, problems) => {
  const base = process.argv[2];
  const dir = process.argv[3];
  let restarts = 0;
  // The harness stops the till as an update does and starts it again.
  async function restart() {
    restarts++;
    console.log(`restart the till #${restarts}`);
    const marker = path.join(dir, `restarted-${restarts}`);
    const until = Date.now() + HANG_LIMIT_MS;
    while (!fs.existsSync(marker)) {
      if (Date.now() > until) throw new Error('the till did not start again');
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  // Refusals the page reports on its console are the point here.
  const quiet = () => problems.splice(0, problems.length);
  await firstRun(page, base, 'Corner Shop', PIN);
  await skipTour(page);
  const { scan, openDialog, swap } = saleScreen(page);

  for (const lang of ['en', 'ar']) {
    const t = texts(lang);
    // A pay dialog open with 20.00 typed while the till stops and starts.
    await page.goto(`${base}/?lang=${lang}`);
    await scan('BEANS');
    await scan('MILK');
    await openDialog();
    await page.fill('[data-testid="pay-cash-given"]', '20.00');
    await restart();
    const refused = answered(page, (r) => new URL(r.url()).pathname === '/api/pos/tender');
    await page.click('[data-testid="pay-cash-take"]');
    check((await refused).status() === 409, `the tender finds no sale to pay, ${lang}`);
    await page.waitForFunction(() => !document.querySelector('[data-testid="pay-error"]').hidden);
    const said = (await page.textContent('[data-testid="pay-error"]')).trim();
    const [before] = t['pos.tender.parked_at_stop'].split('%s');
    check(said.startsWith(before.trim()), `the dialog says where the sale went, ${lang}: "${said}"`);
    check(!said.includes('no items in basket'), `never the raw English, ${lang}`);
    await page.waitForFunction(() => document.querySelectorAll('#basket [data-testid="basket-line"]').length === 0,
      null, { timeout: HANG_LIMIT_MS });
    check(true, `the basket behind shows what the till holds: nothing, ${lang}`);
    await pageLooks(page, DIALOG, lang, 'pay-dialog');
    quiet();
    await page.keyboard.press('Escape');
  }

  // A sale held on a card payment of 1.19 nobody could confirm, through a
  // restart: back on the sale screen, held, and asked again from there.
  await page.goto(`${base}/?lang=en`);
  await scan('PEN');
  const held = await page.evaluate(() => fetch('/api/pos/tender', { method: 'POST', credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json', 'Accept': 'application/json' },
    body: JSON.stringify({ payments: [{ method: 'card', amount: 119 }] }) }).then((r) => r.status));
  check(held === 409, `the sale is held on the card payment (${held})`);
  await restart();
  for (const lang of ['en', 'ar']) {
    const t = texts(lang);
    await page.goto(`${base}/?lang=${lang}`);
    await page.waitForSelector('#basket [data-testid="payment-held"]');
    check((await page.textContent('#basket [data-testid="payment-held"]')).includes(t['pos.payment_held.title']),
      `the held payment says so after the restart, ${lang}`);
    await pageLooks(page, HELD, lang, 'held-payment');
    const again = answered(page, (r) => new URL(r.url()).pathname === '/api/pos/tender');
    await page.click('[data-testid="payment-held-again"]');
    const asked = (await again).status();
    await page.waitForSelector('#basket [data-testid="payment-held"]');
    check(asked < 500, `asked again from the panel, still not confirmed, ${lang} (${asked})`);
    await page.fill('[data-testid="scan-code"]', 'TEA');
    await Promise.all([swap('/api/pos/scan'), page.press('[data-testid="scan-code"]', 'Enter')]);
    const toast = (await page.textContent('#basket [data-testid="basket-toast"]')).trim();
    check(toast.startsWith(t['pos.tender.payment_held']), `a scan is refused with why, ${lang}: "${toast}"`);
    check((await page.$$('#basket [data-testid="basket-line"]')).length === 1, `the sale keeps its one line, ${lang}`);
    // Put on hold, it would come back without its payment: refused, with the way on.
    const hold = answered(page, (r) => new URL(r.url()).pathname === '/api/pos/hold');
    await page.click('[data-testid="hold-button"]');
    check((await hold).status() === 409, `the held sale is not put on hold, ${lang}`);
    await page.waitForSelector('#basket [data-testid="payment-held"]');
    const why = (await page.textContent('#basket [data-testid="basket-toast"]')).trim();
    check(why.startsWith(t['hold.error.payment_held']), `the hold is refused with why, ${lang}: "${why}"`);
    check((await page.$$('#basket [data-testid="basket-line"]')).length === 1, `the sale stays on the screen, ${lang}`);
    await pageLooks(page, HELD, lang, 'held-payment-hold-refused');
    quiet();
  }
  // Cleared, its payment goes to the list a manager settles.
  await page.goto(`${base}/?lang=en`);
  await Promise.all([swap('/api/pos/reset'), page.click('[data-testid="new-sale-button"]')]);

  // A restore staged on the backups card says what it carries.
  await page.goto(`${base}/settings?lang=en#settings-backup`);
  await page.waitForSelector('[data-testid="card-backup"]:not([hidden])');
  await page.click('[data-testid="backup-now"]');
  await page.waitForSelector('[data-testid="backup-row"]');
  await page.click('[data-testid="backup-restore"]');
  await page.waitForSelector('[data-testid="elevation-dialog"][open]');
  await page.fill('[data-testid="elevation-pin"]', PIN);
  await page.click('[data-testid="elevation-submit"]');
  await page.waitForSelector('#restore-msg [data-testid="restore-carried"]');
  for (const lang of ['en', 'ar']) {
    const t = texts(lang);
    await page.goto(`${base}/settings?lang=${lang}#settings-backup`);
    await page.waitForSelector('[data-testid="restore-carried"]');
    const carried = await page.textContent('[data-testid="card-backup"]');
    check(carried.includes(t['payments.carried.restore']), `the staged restore says what it carries, ${lang}`);
    check(carried.includes(t['payments.attention.kind.card']), `the open card payment is named, ${lang}`);
    await page.evaluate(() => document.getElementById('settings-backup').scrollIntoView());
    await pageLooks(page, STAGED, lang, 'restore-staged');
  }
});
