// The self-order screens of the real program at process.argv[2], in a real
// browser: the till's own screen as a kiosk (the welcome with its language
// bar, the shop with its category chips, a latte that needs a milk choice,
// the cart, the checkout of a new shop that cannot take payment on the
// device and offers the counter, and the return to the welcome after the customer walked away), in
// English and Arabic at 1280x800 and 1024x768; then a guest's phone at a
// table (390x844): the table's code, the shop, the order placed at the
// counter (once refused by a full disk, whose words the guest reads in the
// dialog), its number, and the return once it is confirmed; then the staff's
// open orders listing the two tables' orders. CV_SCREENSHOT_DIR=<folder>
// keeps the pictures.
'use strict';

const fs = require('fs');
const path = require('path');
const { check, run, answered, firstRun, skipTour, pageLooks, layoutProblems } = require('./browser');

const storageText = (lang) =>
  JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'locales', `${lang}.json`), 'utf8'))['selforder.checkout.storage'];
const TABLES = { en: '7777777777777777aaaaaaaaaaaaaaaa', ar: '8888888888888888bbbbbbbbbbbbbbbb' };
const PHONE = { width: 390, height: 844 };

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Harbour Café', '1357');
  await skipTour(page);
  const targets = 'button, a.btn, .selforder-option';
  const shots = process.env.CV_SCREENSHOT_DIR;

  // The screens' own timers (the idle return, the confirmation's return)
  // stand still while a picture is taken, so no timer depends on how fast
  // this machine takes it.
  await page.clock.install();
  const still = async (fn) => {
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 500));
    try {
      await fn();
    } finally {
      await page.clock.resume();
    }
  };
  const phoneLooks = async (rootId, what, shot, lang) => {
    await page.evaluate(() => window.scrollTo(0, 0));
    if (shots) await page.screenshot({ path: `${shots}/${shot}-${lang}-390x844.png`, fullPage: true });
    const l = await layoutProblems(page, rootId, targets);
    const where = `${lang} at 390x844`;
    check(l.overflow <= 0, `${what} fits the phone without scrolling sideways, ${where}`);
    check(l.broken.length === 0, `no word broken, ${where}` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
    check(l.small.length === 0, `every target is finger-sized, ${where}` + (l.small.length ? ': ' + l.small.join(', ') : ''));
  };
  const cartText = () => page.textContent('[data-testid="selforder-cart"]');
  const modalOpen = () => page.evaluate(() => document.getElementById('selforder-modal').open);

  // Latte needs its milk: the picker opens in the dialog and the line arrives with it.
  const orderLatte = async (lookAs) => {
    await Promise.all([answered(page, (r) => r.url().includes('/api/self-order/modifiers')),
      page.click('[data-testid="selforder-tile"][data-code="LAT"]')]);
    await page.waitForSelector('#selforder-modal[open] [data-testid="selforder-picker"]');
    if (lookAs) await still(lookAs);
    await page.click('.selforder-option:has-text("Oat milk")');
    await Promise.all([answered(page, (r) => r.url().endsWith('/api/self-order/scan-with-modifiers')),
      page.click('[data-testid="selforder-picker-add"]')]);
    await page.waitForFunction(() => !document.getElementById('selforder-modal').open);
    const cart = await cartText();
    check(cart.includes('Latte') && cart.includes('Oat milk'), 'the latte is in the cart with its milk');
  };
  const orderBun = async () => {
    await Promise.all([answered(page, (r) => r.url().endsWith('/api/self-order/scan')),
      page.click('[data-testid="selforder-tile"][data-code="BUN"]')]);
    check((await cartText()).includes('Cinnamon bun'), 'a tile without choices adds the item at once');
  };

  // --- The kiosk: the till's own screen -------------------------------------
  for (const lang of ['en', 'ar']) {
    await page.goto(`${base}/self-order`);
    await page.waitForSelector('[data-testid="selforder-start"]');
    const languages = await page.$$eval('[data-testid="selforder-languages"] button', (els) => els.map((e) => e.textContent.trim()));
    check(languages.includes('العربية') && languages.includes('English'), 'the welcome offers the languages by their own names');
    const startLang = await page.getAttribute('html', 'lang');
    check(startLang.startsWith('en'), `every new customer starts in the shop's language (${startLang})`);
    check(await page.isVisible('[data-testid="selforder-exit"]'), 'the kiosk keeps its way to the staff sign-in');
    await still(() => pageLooks(page, { rootId: 'selforder-entry', what: 'the kiosk welcome', shot: 'selforder-entry', targets },
      lang, 'kiosk'));
    await Promise.all([page.waitForURL(`${base}/self-order/shop`),
      page.click(lang === 'en' ? '[data-testid="selforder-start"]' : '[data-testid="selforder-language-ar"]')]);
    await page.waitForSelector('[data-testid="selforder-tile"]');
    check(await page.getAttribute('html', 'dir') === (lang === 'ar' ? 'rtl' : 'ltr'), `the shop reads ${lang === 'ar' ? 'right to left' : 'left to right'}`);
    // The cart comes in its own answer after the page: wait for it to be swapped in.
    await page.waitForSelector('[data-testid="selforder-cart"]');
    check(await page.isVisible('[data-testid="selforder-cart-empty"]'), 'the new visit starts with an empty cart');

    await page.click('.selforder-chip:has-text("Bakery")');
    check(!(await page.isVisible('[data-testid="selforder-tile"][data-code="LAT"]'))
      && await page.isVisible('[data-testid="selforder-tile"][data-code="BUN"]'), 'a category chip shows its own items');
    await page.click('.selforder-chip[data-category=""]');
    check(await page.isVisible('[data-testid="selforder-tile"][data-code="LAT"]'), 'the first chip shows every item');

    await orderLatte(() => pageLooks(page, { rootId: 'selforder-modal', what: 'the choice of milk', shot: 'selforder-picker', targets },
      lang, 'kiosk'));
    await orderBun();
    await Promise.all([answered(page, (r) => r.url().endsWith('/api/self-order/line')),
      page.click('[data-testid="selforder-line"]:has-text("Cinnamon bun") [data-testid="selforder-more"]')]);
    check((await page.textContent('[data-testid="selforder-line"]:has-text("Cinnamon bun") [data-testid="selforder-qty"]')).trim()
      === (lang === 'ar' ? '٢' : '2'), 'one more bun');
    await still(() => pageLooks(page, { rootId: 'selforder-shop', what: 'the kiosk shop', shot: 'selforder-shop', targets },
      lang, 'kiosk'));

    // A new shop has no method that takes money at the kiosk unattended: the
    // kiosk offers the counter instead.
    await Promise.all([answered(page, (r) => r.url().endsWith('/api/self-order/checkout')),
      page.click('[data-testid="selforder-checkout"]')]);
    await page.waitForSelector('#selforder-modal[open] [data-testid="selforder-counter-reason"]');
    check(await page.isVisible('#selforder-modal [data-testid="selforder-place-order"]'), 'the order can still be placed');
    await still(() => pageLooks(page, { rootId: 'selforder-modal', what: 'the payment choice', shot: 'selforder-pay', targets },
      lang, 'kiosk'));
    await page.click('#selforder-modal [data-close-modal]');
    check(!(await modalOpen()), 'cancel closes the dialog');

    // The customer walks away: after a minute untouched the kiosk welcomes the next one.
    await Promise.all([page.waitForURL(`${base}/self-order`), page.clock.fastForward('01:01')]);
    await page.waitForSelector('[data-testid="selforder-start"]');
  }

  // --- A guest's phone at a table -------------------------------------------
  // A phone is not the kiosk: it brings none of the last customer's language.
  await context.clearCookies({ name: 'cv_self_order_lang' });
  await page.setViewportSize(PHONE);
  const numbers = [];
  for (const lang of ['en', 'ar']) {
    await page.goto(`${base}/self-order?table=${TABLES[lang]}`);
    await page.waitForSelector('[data-testid="selforder-start"]');
    await phoneLooks('selforder-entry', 'the table\'s welcome', 'selforder-phone-entry', lang);
    await Promise.all([page.waitForURL(`${base}/self-order/shop`),
      page.click(lang === 'en' ? '[data-testid="selforder-start"]' : '[data-testid="selforder-language-ar"]')]);
    await page.waitForSelector('[data-testid="selforder-tile"]');
    check((await page.textContent('[data-testid="selforder-table"]')).includes(lang === 'en' ? 'Table 7' : 'Table 8'),
      'the cart names the guest\'s table');
    check(!(await page.$('[data-testid="selforder-takeaway"]')), 'a table\'s order cannot be taken away');
    await orderLatte(lang === 'en' ? null : () => phoneLooks('selforder-modal', 'the choice of milk', 'selforder-phone-picker', lang));
    await orderBun();
    check((await page.textContent('[data-testid="selforder-checkout"]')).trim() === (lang === 'en' ? 'Place order' : 'أرسل الطلب'),
      'a table pays at the counter');
    await phoneLooks('selforder-shop', 'the table\'s shop', 'selforder-phone-shop', lang);
    await Promise.all([answered(page, (r) => r.url().endsWith('/api/self-order/checkout')),
      page.click('[data-testid="selforder-checkout"]')]);
    await page.waitForSelector('#selforder-modal[open] [data-testid="selforder-counter-confirm"]');
    await phoneLooks('selforder-modal', 'the counter order\'s confirmation', 'selforder-phone-counter', lang);
    // A full disk refuses the order: the till answers 507 with this dialog
    // again and the storage text under its hint (the server's own tests
    // prove it sends that), and the guest reads it and may try again.
    const words = storageText(lang);
    const refusedBody = await page.evaluate((w) => {
      const dialog = document.getElementById('selforder-modal-body').cloneNode(true);
      const hints = dialog.querySelectorAll('.selforder-hint');
      const err = document.createElement('p');
      err.className = 'toast toast-error';
      err.setAttribute('role', 'alert');
      err.dataset.testid = 'selforder-checkout-error';
      err.textContent = w;
      hints[hints.length - 1].after(err);
      return dialog.innerHTML;
    }, words);
    const full = (route) => route.request().method() === 'POST'
      ? route.fulfill({ status: 507, contentType: 'text/html; charset=utf-8', body: refusedBody })
      : route.continue();
    await page.route('**/api/self-order/checkout', full);
    const refused = answered(page, (r) => r.url().endsWith('/api/self-order/checkout') && r.request().method() === 'POST');
    await page.click('[data-testid="selforder-place-order"]');
    check((await refused).status() === 507, `the full disk refuses the order, ${lang}`);
    await page.waitForFunction((w) => {
      const e = document.querySelector('#selforder-modal[open] [data-testid="selforder-checkout-error"]');
      return e && e.textContent === w;
    }, words);
    check(true, `the guest reads the storage text in the dialog, ${lang}`);
    await phoneLooks('selforder-modal', 'the order the full disk refused', 'selforder-phone-full-disk', lang);
    await page.unroute('**/api/self-order/checkout', full);
    await Promise.all([answered(page, (r) => r.url().endsWith('/api/self-order/checkout') && r.request().method() === 'POST'),
      page.click('[data-testid="selforder-place-order"]')]);
    await page.waitForSelector('#selforder-modal[open] [data-testid="selforder-confirmation"]');
    await still(async () => {
      const number = (await page.textContent('[data-testid="selforder-number"]')).trim();
      check(/^C-\d+$/.test(number), `the guest holds the order's number (${number})`);
      numbers.push(number);
      check((await page.textContent('[data-testid="selforder-confirm-hint"]')).length > 0, 'and is told to pay at the counter');
      await phoneLooks('selforder-modal', 'the order\'s number', 'selforder-phone-confirmed', lang);
    });
    // Confirmed, the screen goes back by itself; the table's session ended with its order.
    await Promise.all([page.waitForURL(`${base}/self-order`), page.clock.fastForward('00:21')]);
    await page.waitForSelector('[data-testid="selforder-scan-table"], [data-testid="selforder-start"]');
  }
  check(numbers.length === 2 && numbers[0] !== numbers[1], 'each order has a number of its own');

  // --- The staff take them over ---------------------------------------------
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(`${base}/open-orders?tab=counter&lang=en`);
  await page.waitForSelector('[data-testid="open-orders-page"]');
  const rows = await page.textContent('[data-testid="open-orders-rows"]');
  check(numbers.every((n) => rows.includes(n)) && rows.includes('Table 7') && rows.includes('Table 8'),
    'the open orders list both tables\' orders to pay at the counter');
});
