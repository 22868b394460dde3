// Drives Debian's chromium (headless, a fresh context) through the first-run
// wizard of a fresh till at process.argv[2]: every step in English and Arabic
// at 1280x800 and 1024x768 (no sideways scrolling, no word broken over two
// lines, touch-sized targets, the digit keys 1-2-3 from left to right), the
// PIN checks of the PIN step, then the whole run in English: Germany, the
// business identity skipped, the shop's and the till's names, the shop type
// and the PIN twice. The administrator lands signed in on the import page's
// welcome, goes on to the sale screen and its tour, and "/settings" offers the
// chosen currency. CV_SCREENSHOT_DIR=<folder>
// keeps a screenshot of each step.
'use strict';

const { check, run, screens, layoutWithin } = require('./browser');

const ADMIN_PIN = '2468';
const TARGETS = 'button, select, input[type="text"], input[type="password"], label.setup-tile';

run(async (context, page) => {
  const base = process.argv[2];
  const step = (n) => page.locator(`[data-testid="setup-step-${n}"]`);
  const shown = async (n) => page.waitForSelector(`[data-testid="setup-step-${n}"]:not([hidden])`);

  async function look(locale, n) {
    await shown(n);
    const found = await layoutWithin(page, '.setup-card', TARGETS);
    check(found.broken.length === 0, `step ${n} in ${locale}: no word broken (${found.broken.join(', ')})`);
    check(found.small.length === 0, `step ${n} in ${locale}: targets a finger can hit (${found.small.join(', ')})`);
    await screens(page, locale, `setup-step-${n}`);
  }

  for (const locale of ['en', 'ar']) {
    await page.goto(base + '/setup?lang=' + locale);
    check(await page.getAttribute('html', 'dir') === (locale === 'ar' ? 'rtl' : 'ltr'), `the wizard reads in ${locale}`);
    await look(locale, 1);
    await page.click('[data-testid="setup-next-1"]');
    await look(locale, 2);
    // A country guessed from the machine's zone shows alone until asked for the rest.
    if (await page.isVisible('[data-testid="setup-country-show-all"]')) await page.click('[data-testid="setup-country-show-all"]');
    await page.click('[data-testid="setup-country-DE"]');
    check((await page.textContent('[data-testid="setup-money"]')).replace(/\s+/g, ' ').trim() === 'EUR · 19%',
      'a country sets its currency and tax rate');
    await page.click('[data-testid="setup-next-2"]');
    await look(locale, 3);
    await page.click('[data-testid="setup-tse-skip"]');
    await shown(4);
    check(await page.isDisabled('[data-testid="setup-next-4"]'), 'the names are needed before going on');
    await page.fill('[data-testid="setup-store-name"]', 'Eckladen');
    await page.fill('[data-testid="setup-till-name"]', 'Kasse 1');
    await look(locale, 4);
    await page.click('[data-testid="setup-next-4"]');
    await look(locale, 5);
    await page.click('[data-testid="setup-next-5"]');
    await look(locale, 6);
    const keys = await page.$$eval('[data-testid="setup-pin-keys"] [data-key]', (els) =>
      els.map((e) => ({ key: e.dataset.key, x: e.getBoundingClientRect().left, y: e.getBoundingClientRect().top })));
    const row = (k) => keys.find((e) => e.key === k);
    check(row('1').x < row('2').x && row('2').x < row('3').x && row('1').y === row('3').y && row('1').y < row('4').y,
      `the digit keys read 1-2-3 from left to right in ${locale}`);

    // The PIN step refuses a short PIN and a repetition that differs.
    await page.click('[data-testid="setup-pin"]');
    for (const d of '246') await page.click(`[data-testid="setup-pin-keys"] [data-key="${d}"]`);
    await page.click('[data-testid="setup-next-6"]');
    check(await page.isVisible('[data-testid="setup-pin-error"]'), 'a three-digit PIN is refused on its step');
    await page.fill('[data-testid="setup-pin"]', ADMIN_PIN);
    await page.fill('[data-testid="setup-pin-confirm"]', '2469');
    await page.click('[data-testid="setup-next-6"]');
    check(await page.inputValue('[data-testid="setup-pin-confirm"]') === '', 'a repetition that differs is cleared');
    await page.fill('[data-testid="setup-pin-confirm"]', ADMIN_PIN);
    await page.click('[data-testid="setup-next-6"]');
    await look(locale, 7);
  }

  // The whole run, as a shop owner does it.
  await page.goto(base + '/setup?lang=en');
  await shown(1);
  await page.click('[data-testid="setup-next-1"]');
  if (await page.isVisible('[data-testid="setup-country-show-all"]')) await page.click('[data-testid="setup-country-show-all"]');
  await page.click('[data-testid="setup-country-DE"]');
  await page.click('[data-testid="setup-next-2"]');
  await page.click('[data-testid="setup-tse-skip"]');
  await page.fill('[data-testid="setup-store-name"]', 'Eckladen');
  await page.fill('[data-testid="setup-till-name"]', 'Kasse 1');
  await page.click('[data-testid="setup-next-4"]');
  await page.click('[data-testid="setup-shop-type-retail"]', { force: true });
  await page.click('[data-testid="setup-next-5"]');
  await page.fill('[data-testid="setup-pin"]', ADMIN_PIN);
  await page.fill('[data-testid="setup-pin-confirm"]', ADMIN_PIN);
  await page.click('[data-testid="setup-next-6"]');
  await shown(7);
  const landed = page.waitForResponse((r) => new URL(r.url()).pathname === '/import' && r.request().resourceType() === 'document');
  await Promise.all([page.waitForURL(base + '/import?welcome=1'), page.click('[data-testid="setup-finish"]')]);
  check((await landed).status() === 200, 'finishing lands on a page the till serves');
  await page.waitForSelector('[data-testid="import-welcome"]');
  check((await page.textContent('.import-welcome-title')).trim() === 'Your till is ready — now add your products',
    'the new shop is welcomed to bring its products in');
  await page.click('[data-testid="import-option-skip-sell"]');
  await page.waitForURL(base + '/');
  await page.waitForSelector('[data-testid="sale-screen"]');
  await page.waitForSelector('[data-testid="tour-balloon"]');
  check(await page.getAttribute('[data-testid="tour-balloon"]', 'data-step') === 'intro', 'the sale screen opens with its tour');
  const cookies = await context.cookies(base);
  check(cookies.some((c) => c.name === 'cv_session' && c.httpOnly), 'the administrator is signed in');

  await page.goto(base + '/settings?lang=en#settings-currency');
  check(new URL(page.url()).pathname === '/settings', 'the settings open without another sign-in');
  check(await page.inputValue('[data-testid="currency-select"]') === 'EUR', 'the settings show the chosen currency');

  await page.goto(base + '/setup');
  check(new URL(page.url()).pathname === '/', 'once set up, the wizard leads to the sale screen');
});
