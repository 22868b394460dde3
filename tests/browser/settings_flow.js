// Drives Debian's chromium (headless, a fresh context) through the settings
// screens of the real program at process.argv[2]. With "setup" as
// process.argv[3] it runs the first run only (the test then puts the shop's
// name back to the placeholder and adds the cashier "ana", PIN 1111). Then:
// the administrator is sent to the naming page on the way to the staff
// screen, refused a placeholder shop name and a till name with a tab, names both and
// lands on the staff screen; on "/settings" renames the shop and the card
// refreshes; the cashier's attempt brings up the PIN prompt and a manager's
// PIN saves it. The administration panel swaps its destinations in place
// beside its tree, and the full list shows the stored settings. The currency
// display, the preferred payment method and a new key of the full list are
// saved through the page, the auto-lock, the statistics switch and the barcode types
// saved (the last barcode type refused in its card), and the sample data removed. Every screen in English and Arabic fits 1280x800 and
// 1024x768; CV_SCREENSHOT_DIR=<folder> keeps a screenshot of each.
'use strict';

const { check, run, firstRun, screens, settled } = require('./browser');

const ADMIN_PIN = '1357';
const CASHIER_PIN = '1111';

run(async (context, page, problems) => {
  const base = process.argv[2];
  const ready = () => page.waitForFunction(() => window.htmx !== undefined);
  const at = (path) => page.waitForURL(base + path);

  if (process.argv[3] === 'setup') {
    await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
    return;
  }

  async function signIn(pin) {
    await page.goto(base + '/login?lang=en');
    await page.waitForSelector('[data-testid="pin-pad"]');
    for (const d of pin) await page.click(`[data-pin-key="${d}"]`);
    await Promise.all([at('/'), page.click('[data-testid="pin-submit"]')]);
  }
  // Every button and field of the page is big enough to touch, and no word breaks.
  async function touchable(name) {
    const small = await page.evaluate(() => {
      const out = [];
      for (const el of document.querySelectorAll('main button, main .btn, main select, main input[type="text"], main input[type="search"], main input[type="date"], main .settings-row, main .settings-tile')) {
        const r = el.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) continue;  // not shown now
        if (r.height < 43) out.push(`${el.tagName}.${el.className} ${Math.round(r.height)}px`);
      }
      return out;
    });
    check(small.length === 0, `${name}: touch-sized targets` + (small.length ? ': ' + small.join(', ') : ''));
    const broken = await page.evaluate(() => {
      const out = [];
      for (const el of document.querySelectorAll('main *')) {
        const cs = getComputedStyle(el);
        if (cs.wordBreak === 'break-all' || cs.overflowWrap === 'anywhere') out.push(el.tagName);
      }
      return out;
    });
    check(broken.length === 0, `${name}: no word is broken mid-word (${broken.join(',')})`);
  }

  await signIn(ADMIN_PIN);
  // The reminder strip on a page the gate lets through, until dismissed.
  for (const locale of ['en', 'ar']) {
    await page.goto(base + '/help?lang=' + locale);
    await page.waitForSelector('[data-testid="shop-name-notice"]');
    await touchable('shop-name notice');
    await screens(page, locale, 'shop-name-notice');
  }
  await page.click('[data-action="dismiss-shop-name-notice"]');
  check(!(await page.isVisible('[data-testid="shop-name-notice"]')), 'the reminder goes when dismissed');
  await page.goto(base + '/help?lang=en');
  await ready();
  // The strip asks for its content as htmx takes it in; once that ask has
  // been made (or held back) and answered, it would be on the page.
  await page.waitForFunction(() => document.getElementById('shop-name-notice')?.['htmx-internal-data']?.loaded === true);
  await settled(page);
  check(!(await page.isVisible('[data-testid="shop-name-notice"]')), 'and stays away for this browser session');

  // The way to the staff screen leads through the naming page first.
  await page.goto(base + '/users');
  await page.waitForURL(/\/name-shop\?next=%2Fusers$/);
  await ready();
  check(await page.isVisible('[data-testid="name-shop-store"]'), 'the placeholder shop name is asked for');
  check(await page.isVisible('[data-testid="name-shop-till"]'), 'the missing till name is asked for');
  await touchable('name-shop');
  await screens(page, 'en', 'name-shop');

  await page.goto(base + '/name-shop?next=%2Fusers&lang=ar');
  await ready();
  check(await page.getAttribute('html', 'dir') === 'rtl', 'the naming page reads right to left in Arabic');
  await page.fill('[data-testid="name-shop-store"]', 'my store');
  // The field holds at most 60 characters; a tab is what gets through.
  await page.fill('[data-testid="name-shop-till"]', 'صندوق\tأمامي');
  await Promise.all([page.waitForLoadState('load'), page.click('[data-testid="name-shop-save"]')]);
  check(await page.isVisible('[data-testid="name-shop-store-err"]'), 'a placeholder name is refused');
  check(await page.isVisible('[data-testid="name-shop-till-err"]'), 'a till name with a tab is refused');
  check(await page.inputValue('[data-testid="name-shop-store"]') === 'my store', 'the typed name stays');
  await touchable('name-shop errors');
  await screens(page, 'ar', 'name-shop-errors');
  await page.goto(base + '/name-shop?next=%2Fusers&lang=ar');
  await ready();
  await screens(page, 'ar', 'name-shop');

  await page.goto(base + '/name-shop?next=%2Fusers&lang=en');
  await page.fill('[data-testid="name-shop-store"]', 'Corner Bakery');
  await page.fill('[data-testid="name-shop-till"]', 'Front counter');
  await Promise.all([at('/users'), page.click('[data-testid="name-shop-save"]')]);
  check(await page.isVisible('[data-testid="users-page"]'), 'the naming page continues to the staff screen');

  // The settings page: category tiles, the shop's cards, the rename.
  for (const locale of ['en', 'ar']) {
    await page.goto(base + '/settings?lang=' + locale);
    await ready();
    check(await page.isVisible('[data-testid="settings-grid"]'), `settings opens on its category tiles in ${locale}`);
    check(!(await page.isVisible('[data-testid="settings-nav"]')), 'the section list waits behind the tiles');
    await touchable('settings tiles');
    await screens(page, locale, 'settings');
    for (const [cat, card] of [['shop', 'card-store-name'], ['look', 'card-display'], ['devices', 'card-registration'], ['backup', 'card-update'], ['advanced', 'card-issuereport']]) {
      await page.click(`.settings-tile[data-cat="${cat}"]`);
      await page.waitForSelector(`[data-testid="${card}"]:not([hidden])`);
      check(await page.isVisible('[data-testid="settings-nav"]'), `the ${cat} rows show`);
      await touchable(`settings ${cat}`);
      await screens(page, locale, 'settings-' + cat);
      if (cat === 'advanced') {
        await page.click('.settings-row[data-key="settings-diagnostics"]');
        await page.waitForSelector('[data-testid="card-diagnostics"]:not([hidden])');
        await screens(page, locale, 'settings-diagnostics');
      }
      await page.click('[data-testid="settings-back"]');
      await page.waitForSelector('[data-testid="settings-grid"]:not([hidden])');
    }
  }
  await page.goto(base + '/settings?lang=en#settings-store-name');
  await ready();
  await page.waitForSelector('[data-testid="card-store-name"]:not([hidden])');
  check(await page.inputValue('[data-testid="store-name-input"]') === 'Corner Bakery', 'the card shows the stored name');
  await page.fill('[data-testid="store-name-input"]', '  Rosa\'s Bakery ');
  await page.click('[data-testid="store-name-save"]');
  await page.waitForFunction(() => {
    const i = document.querySelector('[data-testid="store-name-input"]');
    return i && i.value === "Rosa's Bakery";
  });
  check(await page.isVisible('[data-testid="card-store-name"]'), 'the card refreshed in place');
  await page.fill('[data-testid="settings-search"]', 'language');
  await page.waitForSelector('.settings-row[data-key="settings-staff-languages"]:visible');
  check(await page.isVisible('.settings-row[data-key="settings-staff-languages"]'), 'the search finds the staff languages');
  check(await page.isVisible('.settings-row[data-key="settings-language"]'), 'and the shop language');
  check(!(await page.isVisible('.settings-row[data-key="settings-store-name"]')), 'and leaves out the rows that do not match');

  // Country settings: the shop's country, every country, one opened for a change.
  for (const locale of ['en', 'ar']) {
    await page.goto(base + '/country-settings?lang=' + locale);
    await ready();
    check(await page.locator('[data-testid="country-row"]').count() >= 1, `the country list shows in ${locale}`);
    await touchable('country settings');
    await screens(page, locale, 'country-settings');
    await page.goto(base + '/country-settings?all=1&lang=' + locale);
    await ready();
    check(await page.locator('[data-testid="country-row"]').count() > 1, 'every country is listed');
    await page.click('.country-edit summary >> nth=0');
    await touchable('country settings, one open');
    await screens(page, locale, 'country-settings-all');
  }

  // Registers: a second one added, one opened for a change.
  await page.goto(base + '/registers?lang=en');
  await ready();
  await page.fill('[data-testid="register-new"] input[name="name"]', 'Back room');
  await Promise.all([page.waitForLoadState('load'), page.click('[data-testid="register-new"] button')]);
  check(await page.locator('[data-testid="register-row"]').count() === 2, 'the new register is listed');
  for (const locale of ['en', 'ar']) {
    await page.goto(base + '/registers?lang=' + locale);
    await ready();
    await page.click('.country-edit summary >> nth=0');
    await touchable('registers');
    await screens(page, locale, 'registers');
  }

  // The administration panel: the tree beside the first destination (every
  // destination the till serves, stock locations first), which a row's tap
  // swaps in place while the address follows.
  for (const locale of ['en', 'ar']) {
    await page.goto(base + '/admin?lang=' + locale);
    await ready();
    check(await page.isVisible('[data-testid="admin-tree"]'), `the administration tree shows in ${locale}`);
    const first = await page.evaluate(() => {
      const rows = [...document.querySelectorAll('.admin-tree-row')].map((a) => a.getAttribute('href'));
      const current = document.querySelector('.admin-tree-row[aria-current="page"]');
      const page = document.querySelector('#admin-panel [data-testid$="-page"]');
      return { rows, current: current && current.getAttribute('href'), page: page && page.getAttribute('data-testid') };
    });
    check(first.rows[0] === '/locations' && first.current === first.rows[0],
      'the first row, the stock locations, is the current one (' + JSON.stringify(first) + ')');
    check(!!first.page, 'the first destination fills the pane (' + JSON.stringify(first) + ')');
    await touchable('administration');
    await screens(page, locale, 'admin');
  }
  await page.goto(base + '/admin?lang=en');
  await ready();
  await Promise.all([at('/country-settings'), page.click('.admin-tree-row[href="/country-settings"]')]);
  await page.waitForSelector('#admin-panel [data-testid="country-row"]');
  check(await page.isVisible('[data-testid="admin-tree"]'), 'the tree stays beside the new destination');
  check(await page.getAttribute('.admin-tree-row[aria-current="page"]', 'href') === '/country-settings', 'the highlight moved with the tap');
  check(await page.locator('.admin-tree-row[aria-current="page"]').count() === 1, 'one row is current');
  await screens(page, 'en', 'admin-country-settings');
  // The page's own scope buttons swap the page within the pane; the tree stays as it is.
  await Promise.all([at('/country-settings?all=1'), page.click('#admin-panel [data-testid="country-show-all"]')]);
  await page.waitForFunction(() => document.querySelectorAll('#admin-panel [data-testid="country-row"]').length > 1);
  check(await page.isVisible('[data-testid="admin-tree"]'), 'the scope buttons keep the tree');
  check(await page.getAttribute('.admin-tree-row[aria-current="page"]', 'href') === '/country-settings', 'and its highlight');
  // On a narrow screen the panes stack and a tap opens the whole page.
  await page.goto(base + '/admin?lang=en');
  await ready();
  await page.setViewportSize({ width: 700, height: 900 });
  await Promise.all([at('/country-settings'), page.click('.admin-tree-row[href="/country-settings"]')]);
  await page.waitForSelector('[data-testid="country-row"]');
  check(!(await page.isVisible('[data-testid="admin-tree"]')), 'a narrow screen opens the destination on its own');
  await page.setViewportSize({ width: 1280, height: 800 });

  // Every stored setting in its row; one changed value is saved where it stands.
  for (const locale of ['en', 'ar']) {
    await page.goto(base + '/settings?lang=' + locale + '#settings-all');
    await ready();
    await page.waitForSelector('[data-testid="card-all"]:not([hidden])');
    check(await page.locator('[data-testid="settings-kv-row"]').count() > 3, `the stored settings are listed in ${locale}`);
    check(await page.isVisible('[data-testid="settings-kv-new"]'), 'with a row for a new key');
    await touchable('all settings');
    await screens(page, locale, 'settings-all');
    for (const [card, select] of [['currency', 'currency-display-select'], ['language', 'language-select'], ['payments', 'pay-default-select']]) {
      await page.goto(base + '/settings?lang=' + locale + '#settings-' + card);
      await page.waitForSelector(`[data-testid="card-${card}"]:not([hidden])`);
      check(await page.isVisible(`[data-testid="${select}"]`), `the ${card} card shows its choice in ${locale}`);
      await touchable(`settings ${card}`);
      await screens(page, locale, `settings-${card}`);
    }
  }

  // The cards save through their routes: the currency display reloads the
  // page with the new form, the preferred payment method answers in its line,
  // and the full list takes a new key and refuses one it must not edit.
  await page.goto(base + '/settings?lang=en#settings-currency');
  await ready();
  await page.waitForSelector('[data-testid="card-currency"]:not([hidden])');
  await page.selectOption('[data-testid="currency-display-select"]', 'code');
  await Promise.all([page.waitForEvent('load'), page.click('#currency-display-msg >> xpath=.. >> button')]);
  await ready();
  check(await page.inputValue('[data-testid="currency-display-select"]') === 'code', 'the currency display is saved');
  await page.goto(base + '/settings?lang=en#settings-payments');
  await ready();
  await page.waitForSelector('[data-testid="card-payments"]:not([hidden])');
  const methods = await page.locator('[data-testid="pay-default-select"] option').count();
  check(methods > 1, 'the shop has payment methods to choose from');
  await page.selectOption('[data-testid="pay-default-select"]', { index: 1 });
  await page.click('#pay-default-msg >> xpath=.. >> button');
  await page.waitForFunction(() => (document.querySelector('#pay-default-msg') || {}).textContent === '✓ Saved.');
  await screens(page, 'en', 'settings-payments-saved');
  await page.goto(base + '/settings?lang=ar#settings-payments');
  await ready();
  await page.waitForSelector('[data-testid="card-payments"]:not([hidden])');
  await page.click('#pay-default-msg >> xpath=.. >> button');
  await page.waitForFunction(() => (document.querySelector('#pay-default-msg') || {}).textContent === '✓ تم الحفظ.');
  await screens(page, 'ar', 'settings-payments-saved');
  await page.goto(base + '/settings?lang=en#settings-all');
  await ready();
  await page.waitForSelector('[data-testid="card-all"]:not([hidden])');
  await page.fill('[data-testid="settings-kv-new"] input[name="key"]', 'receipt.footer');
  await page.fill('[data-testid="settings-kv-new"] input[name="value"]', 'See you soon');
  await page.click('[data-testid="settings-kv-new"] button');
  await page.waitForFunction(() => (document.querySelector('#settings-upsert-msg') || {}).textContent.startsWith('✓'));
  await page.fill('[data-testid="settings-kv-new"] input[name="key"]', 'sync.bearer');
  await page.click('[data-testid="settings-kv-new"] button');
  await page.waitForFunction(() => (document.querySelector('#settings-upsert-msg') || {}).textContent.includes('cannot be edited here'));
  check(!(await page.isVisible('#settings-save-error')), 'a refusal is worded under its form, not as a failure');
  await screens(page, 'en', 'settings-all-refused');
  // htmx reports the refusal it was meant to get on the console.
  const expected = problems.findIndex((p) => /403 from \/api\/settings\/upsert/.test(p));
  check(expected >= 0, 'the refusal came back as 403');
  problems.splice(expected, 1);
  await page.reload();
  await ready();
  check(await page.inputValue('#kv-receipt\\.footer') === 'See you soon', 'the new key is listed with its value');

  // The cards of the sale, lock, kiosk, window and catalogue settings, as a
  // manager sees them in each language and screen size.
  const newCards = [['order-no', 'order-no-select'], ['order-type-prompt', 'order-type-prompt-select'],
    ['idle-lock', 'idle-lock-select'], ['kiosk-idle-reset', 'kiosk-idle-reset-select'],
    ['kiosk-payment-mode', 'kiosk-payment-mode-select'], ['sell-screen', 'browsing-strip_overflow'],
    ['stock-tracking', 'allow-negative-inventory'], ['barcode', 'barcode-EAN13'],
    ['catalog-import-barcode-default', 'import-barcode-default'], ['catalog-pre-pack-unit-price', 'pre-pack-unit-price'],
    ['telemetry', 'telemetry-switch'], ['display', 'window-mode-select'], ['printer', 'printer-mode']];
  for (const locale of ['en', 'ar']) {
    for (const [card, control] of newCards) {
      await page.goto(base + '/settings?lang=' + locale + '#settings-' + card);
      await ready();
      await page.waitForSelector(`[data-testid="card-${card}"]:not([hidden])`);
      check(await page.isVisible(`[data-testid="${control}"]`), `the ${card} card shows its control in ${locale}`);
      await touchable(`settings ${card}`);
      await screens(page, locale, `settings-${card}`);
    }
  }
  const lineSays = (sel, text) => page.waitForFunction(([s, t]) => (document.querySelector(s) || {}).textContent === t, [sel, text]);
  const clearLine = (sel) => page.evaluate((s) => document.querySelector(s).replaceChildren(), sel);
  // Staff languages: Save says so under the card, and the menu then offers
  // each language under its own name, which switches the screens to it.
  const savedLanguages = {
    en: '✓ Staff languages saved. Staff can switch to them from the menu.',
    ar: '✓ حُفظت لغات الموظفين. يمكن للموظفين التبديل إليها من القائمة.',
  };
  for (const locale of ['en', 'ar']) {
    await page.goto(base + '/settings?lang=' + locale + '#settings-staff-languages');
    await ready();
    await page.waitForSelector('[data-testid="card-staff-languages"]:not([hidden])');
    for (const tag of ['ar', 'fa', 'tr']) await page.check(`[data-testid="staff-languages-form"] input[value="${tag}"]`);
    await page.click('[data-testid="staff-languages-form"] button[type="submit"]');
    await lineSays('#staff-languages-msg', savedLanguages[locale]);
    await touchable('settings staff languages');
    await screens(page, locale, 'settings-staff-languages-saved');
  }
  for (const locale of ['en', 'ar']) {
    await page.goto(base + '/menu?lang=' + locale);
    await page.waitForSelector('[data-testid="menu-lang"]');
    const names = await page.$$eval('[data-testid="menu-lang"]', (links) => links.map((a) => a.textContent.trim()));
    check(names.join('|') === 'العربية|English|فارسی|Türkçe', `the menu in ${locale} names each language in itself: ${names.join('|')}`);
    await touchable('menu languages');
    await screens(page, locale, 'menu-languages', () => page.locator('[data-testid="menu-lang"]').first().scrollIntoViewIfNeeded());
  }
  await Promise.all([page.waitForURL(/lang=fa/), page.click('[data-testid="menu-lang"][lang="fa"]')]);
  check(await page.evaluate(() => document.documentElement.lang) === 'fa', 'the Persian button opens the menu in Persian');
  // The auto-lock saves from its list and the page shows it after a reload.
  await page.goto(base + '/settings?lang=en#settings-idle-lock');
  await ready();
  await page.waitForSelector('[data-testid="card-idle-lock"]:not([hidden])');
  await page.selectOption('[data-testid="idle-lock-select"]', '5');
  await page.click('[data-testid="card-idle-lock"] button[type="submit"]');
  await lineSays('#idle-lock-msg', '✓ Saved.');
  await screens(page, 'en', 'settings-idle-lock-saved');
  await page.reload();
  await ready();
  check(await page.inputValue('[data-testid="idle-lock-select"]') === '5', 'the auto-lock keeps its new wait');
  // The receipt printer: a network printer saved from the card, kept after a
  // reload; a test page to an address where nothing listens fails in the card.
  await page.goto(base + '/settings?lang=en#settings-printer');
  await ready();
  await page.waitForSelector('[data-testid="card-printer"]:not([hidden])');
  await page.selectOption('[data-testid="printer-mode"]', 'network');
  await page.fill('[data-testid="printer-address"]', '127.0.0.1:9');
  await page.selectOption('[data-testid="printer-drawer-pin"]', '5');
  await page.click('[data-testid="printer-save"]');
  await lineSays('#printer-settings-msg', '✓ Printer settings saved');
  await page.reload();
  await ready();
  check(await page.inputValue('[data-testid="printer-mode"]') === 'network', 'the printer card keeps the network printer');
  check(await page.inputValue('[data-testid="printer-address"]') === '127.0.0.1:9', 'the printer card keeps its address');
  check(await page.inputValue('[data-testid="printer-drawer-pin"]') === '5', 'the printer card keeps the drawer pin');
  for (const locale of ['en', 'ar']) {
    await page.goto(base + '/settings?lang=' + locale + '#settings-printer');
    await ready();
    await page.waitForSelector('[data-testid="card-printer"]:not([hidden])');
    const [test] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/print/test')),
      page.click('[data-testid="printer-test"]'),
    ]);
    check(test.status() === 502, 'the test page came back as 502 (' + test.status() + ')');
    // The card says which printer did not answer, as the answer words it.
    const words = locale === 'en' ? '✗ Printing failed. The receipt printer at \u2066127.0.0.1:9\u2069 did not answer.'
      : '✗ فشلت الطباعة. \u2068لم تستجب طابعة الإيصالات على \u2068\u2066127.0.0.1:9\u2069\u2069.';
    await page.waitForFunction(([w]) => (document.querySelector('#printer-test-msg') || {}).textContent?.startsWith(w), [words]);
    check(!(await page.isVisible('#settings-save-error')), 'a failed test page is worded in the card');
    await screens(page, locale, 'settings-printer-test-failed');
  }
  // The usage statistics switch saves as it is tapped, in Arabic too.
  await page.goto(base + '/settings?lang=ar#settings-telemetry');
  await ready();
  await page.waitForSelector('[data-testid="card-telemetry"]:not([hidden])');
  await page.click('[data-testid="telemetry-switch"]');
  await lineSays('#telemetry-msg', '✓ تم الحفظ.');
  await screens(page, 'ar', 'settings-telemetry-saved');
  await page.reload();
  await ready();
  check(await page.isChecked('[data-testid="telemetry-switch"]'), 'the statistics switch stays on');
  // Barcode types go off one by one; the last one is refused in the card and its switch stays on.
  for (const locale of ['en', 'ar']) {
    await page.goto(base + '/settings?lang=' + locale + '#settings-barcode');
    await ready();
    await page.waitForSelector('[data-testid="card-barcode"]:not([hidden])');
    const on = await page.$$eval('[data-testid="card-barcode"] input[type="checkbox"]:checked', (els) => els.map((e) => e.dataset.testid));
    check(on.length >= 1, `some barcode types are on in ${locale}`);
    const saved = locale === 'en' ? '✓ Saved.' : '✓ تم الحفظ.';
    for (const id of on.slice(0, -1)) {
      await clearLine('#barcode-symbologies-msg');
      await page.click(`[data-testid="${id}"]`);
      await lineSays('#barcode-symbologies-msg', saved);
    }
    const last = on[on.length - 1];
    await clearLine('#barcode-symbologies-msg');
    await page.click(`[data-testid="${last}"]`);
    await lineSays('#barcode-symbologies-msg', locale === 'en' ? '✗ At least one barcode type must stay on.' : '✗ يجب أن يبقى نوع باركود واحد على الأقل مفعّلًا.');
    check(await page.isChecked(`[data-testid="${last}"]`), `the last barcode type stays on in ${locale}`);
    check(!(await page.isVisible('#settings-save-error')), 'the refusal is worded in the card, not as a failure');
    await screens(page, locale, 'settings-barcode-refused');
    const refusal = problems.findIndex((p) => /400 from \/api\/settings\/barcode-symbology/.test(p));
    check(refusal >= 0, 'the refusal came back as 400');
    if (refusal >= 0) problems.splice(refusal, 1);
    if (locale === 'en') {
      // Turn them back on for the Arabic round.
      for (const id of on.slice(0, -1)) {
        await clearLine('#barcode-symbologies-msg');
        await page.click(`[data-testid="${id}"]`);
        await lineSays('#barcode-symbologies-msg', saved);
      }
    }
  }
  await page.reload();
  await ready();
  check(await page.locator('[data-testid="card-barcode"] input[type="checkbox"]:checked').count() === 1, 'one barcode type is left on');

  // The sample data: offered on the data card, removed after a confirmation,
  // and the offer goes once nothing is left.
  for (const locale of ['en', 'ar']) {
    await page.goto(base + '/settings?lang=' + locale + '#settings-data');
    await ready();
    await page.waitForSelector('[data-testid="card-data"]:not([hidden])');
    await touchable('settings data');
    await screens(page, locale, 'settings-data');
  }
  await page.goto(base + '/settings?lang=en#settings-data');
  await ready();
  await page.waitForSelector('[data-testid="card-data"]:not([hidden])');
  check((await page.textContent('[data-testid="demo-count"]')).includes('sample records are still on this till'), 'the card counts the sample records');
  page.once('dialog', (d) => d.accept());
  await page.click('[data-testid="demo-remove"]');
  await page.waitForFunction(() => (document.querySelector('[data-testid="demo-remove-msg"]') || {}).textContent.startsWith('✓ Removed'));
  await screens(page, 'en', 'settings-data-removed');
  await page.goto(base + '/settings?lang=en');
  await ready();
  check(await page.locator('[data-testid="demo-count"]').count() === 0, 'with no sample data left its removal is gone');
  check(await page.locator('[data-testid="card-data"]').count() === 1, 'and the data tools stay');

  // The cashier: no settings page, and a rename asks for a manager's PIN.
  await page.waitForSelector('[data-testid="chip-lock"]');
  await Promise.all([at('/login'), page.click('[data-testid="chip-lock"]')]);
  await signIn(CASHIER_PIN);
  const refused = await page.goto(base + '/settings?lang=en');
  check(refused.status() === 403, 'a cashier is refused the settings page');
  await ready();
  await page.evaluate(() => {
    const f = document.createElement('form');
    f.setAttribute('hx-post', '/api/settings/store-name');
    f.setAttribute('hx-target', '#store-name-msg');
    f.innerHTML = '<input name="store_name" value="Cashier Corner"><div id="store-name-msg"></div><button id="cashier-save">save</button>';
    document.querySelector('main').appendChild(f);
    htmx.process(f);
  });
  await page.click('#cashier-save');
  await page.waitForSelector('[data-testid="elevation-dialog"][open]');
  const summary = await page.textContent('[data-testid="elevation-dialog"]');
  check(summary.includes('“Cashier Corner”'), 'the prompt names the new shop name');
  await page.fill('[data-testid="elevation-pin"]', ADMIN_PIN);
  await page.click('[data-testid="elevation-submit"]');
  await page.waitForFunction(() => (document.querySelector('#store-name-msg') || {}).textContent === '✓ Approved and saved.');
});
