// The sale screen of an additional till at process.argv[2], signed in with
// the session of process.argv[3] (made while the main till was away, so the
// till holds no proof of its cashier): a voucher payment is refused with the
// words that say what to do, the basket kept, and so is a correction of the
// voucher's balance; in English and Arabic at both
// window sizes, CV_SCREENSHOT_DIR=<folder> keeping a screenshot of each.
'use strict';

const { check, run, saleScreen, screens } = require('./browser');

const TENDER = '/api/pos/tender';
const WORDS = {
  en: 'sign out and sign in again on this till',
  ar: 'سجّل الخروج ثم سجّل الدخول مجددًا على نقطة البيع هذه',
};

run(async (context, page) => {
  const base = process.argv[2];
  await context.addCookies([{ name: 'cv_session', value: process.argv[3], url: base }]);
  const { swap, scan, openDialog } = saleScreen(page);
  await page.goto(base + '/?lang=en');
  const tour = page.locator('[data-testid="tour-skip"]');
  if (await tour.isVisible()) await tour.click();
  await page.waitForSelector('[data-testid="scan-code"]');
  await scan('TEA-1');
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="basket-line"]').length === 1);
  await scan('GV-PROOF');
  await page.waitForFunction(() => document.getElementById('basket').getAttribute('data-voucher-id') === 'GV-PROOF');
  for (const locale of ['en', 'ar']) {
    await page.goto(base + '/?lang=' + locale);
    await page.waitForSelector('[data-testid="scan-code"]');
    await openDialog();
    await Promise.all([swap(TENDER), page.click('[data-testid="pay-voucher"]')]);
    await page.waitForFunction((w) => (document.querySelector('[data-testid="basket-toast"]') || {}).textContent
      ?.includes(w), WORDS[locale]);
    check(await page.locator('[data-testid="basket-line"]').count() === 1, `${locale}: the basket is kept`);
    await screens(page, locale, 'voucher-unproven');
  }

  // A correction of the voucher on this till is made on the main till's
  // ledger first, which takes it on the same proof alone.
  const CORRECTION = {
    en: 'sign out and sign in again on this till while the main till can be reached, then correct',
    ar: 'ثم صحّح الرصيد مرة أخرى',
  };
  for (const locale of ['en', 'ar']) {
    await page.goto(base + '/vouchers/GV-PROOF?lang=' + locale);
    await page.waitForFunction(() => window.htmx !== undefined);
    await page.fill('[data-testid="voucher-adjust-form"] [name="new_balance"]', '30');
    await page.fill('[data-testid="voucher-adjust-form"] [name="reason"]', 'recount');
    await page.click('[data-testid="voucher-adjust-save"]');
    await page.waitForFunction((w) => (document.querySelector('#voucher-adjust-message') || {}).textContent
      ?.includes(w), CORRECTION[locale]);
    await screens(page, locale, 'voucher-correction-unproven',
      () => page.evaluate(() => document.querySelector('#voucher-adjust-message').scrollIntoView({ block: 'center' })));
  }
});
