// Drives Debian's chromium (headless, a fresh context) through the settings
// page's cards about the till's records, on the real program at
// process.argv[2], a till set up with the administrator's PIN 1357 and two
// customers. The report retention card in English and Arabic at both sizes;
// "till and cloud" saved, which refreshes the card with the count waiting for
// the cloud; the archive downloaded as a CSV file. The data card: the sales
// history cleared into an archive with a manager's PIN typed for the act and
// put back, a customer found and erased with the PIN, the unused items
// counted. With "following", on the till made to follow a main till out of
// reach: an erasure refused, and the history kept while a sale waits for
// the main till. CV_SCREENSHOT_DIR=<folder> keeps a screenshot
// of each screen.
'use strict';

const { check, run, screens, signIn, layoutWithin } = require('./browser');

const ADMIN_PIN = '1357';

run(async (context, page, problems) => {
  const base = process.argv[2];
  const ready = () => page.waitForFunction(() => window.htmx !== undefined);
  // The card's buttons and fields are big enough to touch, and no word breaks.
  async function touchable(root, name) {
    const got = await layoutWithin(page, root, 'button, .btn, select, input[type="search"], input[type="date"]');
    check(got.small.length === 0, `${name}: touch-sized targets` + (got.small.length ? ': ' + got.small.join(', ') : ''));
    check(got.broken.length === 0, `${name}: no word is broken mid-word (${got.broken.join(',')})`);
  }

  await signIn(page, base, ADMIN_PIN);
  const approve = async () => {
    await page.waitForSelector('[data-testid="elevation-dialog"][open]');
    await page.fill('[data-testid="elevation-pin"]', ADMIN_PIN);
    await page.click('[data-testid="elevation-submit"]');
  };
  const dataCard = async (locale) => {
    await page.goto(base + '/settings?lang=' + locale + '#settings-data');
    await ready();
    await page.waitForSelector('[data-testid="card-data"]:not([hidden])');
  };
  // The till now follows a main till that cannot be reached: an erasure is
  // refused after the PIN, in the till's words, and the customer stays.
  if (process.argv[3] === 'following') {
    const words = { en: "Can't reach the main till — customers are erased on the main till.", ar: 'تعذّر الوصول إلى نقطة البيع الرئيسية — يُمسح العملاء عليها.' };
    for (const locale of ['en', 'ar']) {
      await dataCard(locale);
      await page.click('[data-testid="cust-search-go"]');
      await page.waitForSelector('[data-testid="cust-erase"]');
      const listed = await page.locator('[data-testid="cust-erase"]').count();
      await page.click('[data-testid="cust-erase"] >> nth=0');
      await approve();
      await page.waitForFunction(() => (document.querySelector('#cust-msg') || {}).textContent.length > 0);
      const said = await page.textContent('#cust-msg');
      check(said.includes(words[locale]), `the erasure is refused with the main till away (${locale}): ${said}`);
      check(await page.locator('[data-testid="cust-erase"]').count() === listed, 'the customer stays listed');
      await touchable('#settings-data', `settings data, main till away ${locale}`);
      await screens(page, locale, 'settings-data-main-till-away');
    }
    // A sale the main till has not taken keeps the history where it is.
    const kept = { en: 'This till has sales its main till has not received yet', ar: 'لدى نقطة البيع هذه مبيعات لم تصل إلى نقطة البيع الرئيسية بعد' };
    for (const locale of ['en', 'ar']) {
      await dataCard(locale);
      await page.click('[data-testid="data-reset"]');
      await approve();
      await page.waitForFunction(() => (document.querySelector('#data-reset-msg') || {}).textContent.length > 0);
      const said = await page.textContent('#data-reset-msg');
      check(said.includes(kept[locale]), `clearing the history is refused while a sale waits (${locale}): ${said}`);
      check(await page.isVisible('[data-testid="archives-none"]'), 'nothing was archived');
      await page.evaluate(() => document.querySelector('#data-reset-msg').scrollIntoView({ block: 'center' }));
      await touchable('#settings-data', `settings data, sales not sent ${locale}`);
      await screens(page, locale, 'settings-data-reset-unsent');
    }
    return;
  }
  // The report retention card: each language and screen size; "till and
  // cloud" saved refreshes the card with the count waiting for the cloud, and
  // the archive downloads as a file.
  for (const locale of ['en', 'ar']) {
    await page.goto(base + '/settings?lang=' + locale + '#settings-retention');
    await ready();
    await page.waitForSelector('[data-testid="card-retention"]:not([hidden])');
    check(await page.isChecked('[data-testid="retention-till"]'), `a fresh till keeps reports on itself (${locale})`);
    check(!(await page.isVisible('[data-testid="retention-pending"]')), 'and shows nothing waiting for the cloud');
    await touchable('#settings-retention', `settings retention ${locale}`);
    await screens(page, locale, 'settings-retention');
  }
  await page.goto(base + '/settings?lang=en#settings-retention');
  await ready();
  await page.waitForSelector('[data-testid="card-retention"]:not([hidden])');
  await page.click('[data-testid="retention-both"]');
  await page.click('[data-testid="retention-save"]');
  await page.waitForSelector('[data-testid="retention-pending"]');
  check((await page.textContent('[data-testid="retention-pending"]')).includes('Reports waiting to upload to the cloud'), 'the refreshed card counts what waits for the cloud');
  check(await page.isChecked('[data-testid="retention-both"]'), 'the card shows the saved mode');
  check(await page.isVisible('[data-testid="card-retention"]'), 'the refreshed card stays in view');
  await screens(page, 'en', 'settings-retention-both');
  await page.click('.settings-row[data-key="settings-all"]');
  await page.waitForSelector('[data-testid="card-all"]:not([hidden])');
  check(!(await page.isVisible('[data-testid="card-retention"]')), 'a refreshed card still hides when another opens');
  await page.goto(base + '/settings?lang=ar#settings-retention');
  await ready();
  await page.waitForSelector('[data-testid="card-retention"]:not([hidden])');
  const [archive] = await Promise.all([page.waitForEvent('download'), page.click('[data-testid="retention-export"]')]);
  check(/^report-archive-\d{4}-\d{2}-\d{2}-to-\d{4}-\d{2}-\d{2}\.csv$/.test(archive.suggestedFilename()), 'the archive downloads as its CSV file: ' + archive.suggestedFilename());
  await page.waitForFunction(() => (document.querySelector('#retention-export-msg') || {}).textContent.startsWith('✓ تم التنزيل:'));
  await screens(page, 'ar', 'settings-retention-exported');

  // The data tools: the history cleared into an archive with a manager's PIN
  // typed for the act, the archive put back, a customer found and erased, the
  // unused items counted.
  await page.goto(base + '/settings?lang=en#settings-data');
  await ready();
  await page.waitForSelector('[data-testid="card-data"]:not([hidden])');
  check(await page.isVisible('[data-testid="archives-none"]'), 'no history archive yet');
  await page.click('[data-testid="data-reset"]');
  check((await page.textContent('[data-testid="elevation-dialog"][open]')).length > 0, 'clearing the history asks for a PIN');
  await screens(page, 'en', 'settings-data-reset-prompt');
  await approve();
  await page.waitForFunction(() => (document.querySelector('#data-reset-msg') || {}).textContent.startsWith('✓ Sales history archived.'));
  check(await page.locator('[data-testid="archive-row"]').count() === 1, 'the archive is listed at once');
  await screens(page, 'en', 'settings-data-archived');
  await page.goto(base + '/settings?lang=ar#settings-data');
  await ready();
  await page.waitForSelector('[data-testid="card-data"]:not([hidden])');
  await touchable('#settings-data', 'settings data with an archive');
  await screens(page, 'ar', 'settings-data-archived');
  await page.click('[data-testid="archive-restore"]');
  await approve();
  await page.waitForFunction(() => (document.querySelector('#archives-msg') || {}).textContent === '✓ عاد السجل المؤرشف.');
  check(await page.isVisible('[data-testid="archives-none"]'), 'the archive put back leaves the list');
  await page.goto(base + '/settings?lang=en#settings-data');
  await ready();
  await page.waitForSelector('[data-testid="card-data"]:not([hidden])');
  await page.click('[data-testid="cust-search-go"]');
  await page.waitForSelector('[data-testid="cust-erase"]');
  const found = await page.locator('[data-testid="cust-erase"]').count();
  check((await page.textContent('[data-testid="cust-results"]')).includes('Rosa Lind'), 'the customer is found by an empty search');
  await touchable('#settings-data', 'settings data, customers found');
  await screens(page, 'en', 'settings-data-customers');
  await page.click('[data-testid="cust-erase"] >> nth=0');
  check((await page.textContent('[data-testid="elevation-summary"]')).includes('Invoices'), 'the prompt says issued invoices keep the buyer');
  await approve();
  await page.waitForFunction(() => (document.querySelector('#cust-msg') || {}).textContent === '✓ Customer erased.');
  check(await page.locator('[data-testid="cust-erase"]').count() === found - 1, 'the erased customer leaves the list');
  await page.click('[data-testid="cat-preview"]');
  await page.waitForFunction(() => (document.querySelector('#cat-msg') || {}).textContent.startsWith('✓'));
  await screens(page, 'en', 'settings-data-unused');

});
