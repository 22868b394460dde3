// Walks the screens the manual documents on the real program at
// process.argv[2], in English, Arabic, Persian and Turkish: each screen's
// help links lead to its own topic, and that topic opens translated with its
// screenshot. With "recovery" as process.argv[3], the program at argv[2] is
// in recovery mode and only its two pages are walked, in the language
// argv[4]. CV_MANUAL_SHOTS=<folder> writes the manual's screenshots as
// <folder>/<lang>/<topic>.png, and a topic's further pictures as
// <folder>/<lang>/<topic>-<part>.png (the repository keeps them in help/img).
'use strict';

const fs = require('fs');
const path = require('path');
const { check, run, answered, firstRun, signIn, skipTour, nameTill } = require('./browser');
const { smallPNG } = require('./small_png');

const ADMIN_PIN = '1357';
const LOCALES = ['en', 'ar', 'fa', 'tr'];
// The manual's pictures: a small window, saved at three quarters of its size.
const SHOT_VIEWPORT = { width: 1024, height: 720 };
const SHOT_SCALE = 0.75;

async function longPress(page, selector) {
  const box = await (await page.waitForSelector(selector)).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  // Held until the press has opened the edit mode, then let go.
  await page.waitForSelector('[data-testid="edit-done"]');
  await page.mouse.up();
}

// The sale, receipt and invoice the journal, refund and invoice screens show,
// made once on the till before the screens are walked.
const made = { receipt: '', invoice: '' };
const VOUCHER = 'GV24170001';
// The sale's line of the one item sold after an ID check.
const AGE_LINE = '[data-testid="basket-line"][data-sku="ENR"]';

// The two pages of recovery mode: the page itself with its Retry, and the
// read-only list of today's sales it leads to.
const RECOVERY_SCREENS = [
  { picture: 'recovery', path: '/', ready: '#retry' },
  { picture: 'recovery-safe-mode', path: '/recovery/safe-mode', ready: 'table tbody tr' },
];

// Each screen: where it is, the topic that documents it, what shows it is
// ready, and what to do before its picture is taken. A shared screen belongs
// to another topic, so its help links are checked there. A screen with a
// "picture" is one of its topic's further pictures rather than its lead one;
// one with "shot" false has no picture of its own. A topic "elsewhere" has
// its screens on a program in recovery mode (RECOVERY_SCREENS): only the
// topic is checked here.
const SCREENS = [
  {
    topic: 'sell', path: '/', ready: '[data-testid="sale-screen"] [data-testid="tile"]',
    prepare: async (page) => {
      // One sale for every language's picture.
      if (await page.$('[data-testid="basket-line"]')) return;
      const swap = () => answered(page, (r) => /\/api\/pos\//.test(r.url()));
      for (const name of ['Espresso', 'Butter croissant', 'Espresso']) {
        const tile = `#products-area [data-testid="tile"][data-name="${name}"]`;
        const cat = name === 'Espresso' ? '#cat-tab-hot' : '#cat-tab-bakery';
        if (await page.$(cat)) await page.click(cat);
        await Promise.all([swap(), page.click(tile)]);
      }
      await page.waitForFunction(() => document.querySelectorAll('[data-testid="basket-line"]').length === 2);
    },
  },
  {
    topic: 'guided-tour', path: '/?tour=1', ready: '[data-testid="tour-balloon"]', shared: true,
    prepare: async (page) => {
      await page.click('[data-testid="tour-next"]');
      await page.click('[data-testid="tour-next"]');
    },
    after: async (page) => {
      await page.keyboard.press('Escape');
      await page.waitForSelector('[data-testid="tour-balloon"]', { state: 'detached' });
    },
  },
  {
    topic: 'till-designer', path: '/', ready: '[data-testid="sale-screen"] [data-testid="tile"]', shared: true,
    prepare: async (page) => {
      if (await page.$('#cat-tab-hot')) await page.click('#cat-tab-hot');
      await longPress(page, '#products-area [data-testid="tile"][data-name="Espresso"]');
      await page.waitForSelector('[data-testid="edit-done"]');
    },
    after: async (page) => {
      await page.click('[data-testid="edit-done"]');
    },
  },
  { topic: 'settings', path: '/settings', ready: '[data-testid="settings-grid"]' },
  { topic: 'catalog', path: '/catalog', ready: '[data-testid="catalog-page"] [data-testid="catalog-search"]' },
  { topic: 'catalog', path: '/items', ready: '[data-testid="items-page"]', shot: false },
  { topic: 'catalog', path: '/modifiers', ready: '[data-testid="modifiers-page"]', shot: false },
  { topic: 'categories', path: '/categories', ready: '[data-testid="categories-table"]' },
  {
    // The item editor's photo section, with its icon picker open.
    topic: 'item-photos', path: '/catalog', ready: '[data-testid="catalog-page"] [data-testid="catalog-card"]', shared: true,
    prepare: async (page) => {
      await page.click('[data-testid="catalog-card"][data-name="Espresso"]');
      await page.waitForSelector('[data-testid="catalog-photo-form"]:not([hidden])');
      await checkLinks(page, '#catalog-photo-form', 'item-photos');
      await page.click('[data-testid="catalog-icon-open"]');
      await page.waitForSelector('[data-testid="icon-picker"][open] [data-testid="icon-suggested-choice"]');
      await checkLinks(page, '#catalog-icon-dialog', 'item-photos');
    },
    after: async (page) => {
      await page.click('#catalog-icon-dialog [data-dialog-close]');
      await page.click('#catalog-item-dialog [data-dialog-close]');
    },
  },
  {
    // A new item with its barcode typed, ready to be looked up.
    topic: 'product-lookup', path: '/catalog', ready: '[data-testid="catalog-page"] [data-testid="catalog-add"]', shared: true,
    prepare: async (page) => {
      await page.click('[data-testid="catalog-add"]');
      await page.waitForSelector('[data-testid="catalog-item-dialog"][open]');
      await page.fill('[data-testid="catalog-field-barcode"]', '4006381333931');
      await checkLinks(page, '.catalog-field-barcode', 'product-lookup');
    },
    after: async (page) => {
      await page.click('#catalog-item-dialog [data-dialog-close]');
    },
  },
  { topic: 'designer', path: '/designer', ready: '[data-testid="designer-panel"] [data-testid="products"]' },
  { topic: 'inventory', path: '/inventory', ready: '[data-testid="stock-table"] [data-testid="stock-row"]' },
  {
    // The count sheet of the shop floor with one shelf counted.
    topic: 'stock-take', path: '/inventory', ready: '[data-testid="stock-table"] [data-testid="stock-row"]', shared: true,
    prepare: async (page) => {
      await page.click('[data-testid="stock-take-start"]');
      if (await page.$('[data-testid="stock-take-location-dialog"][open]')) {
        await page.selectOption('[data-stock-take-location]', 'loc-floor');
        await page.click('[data-testid="stock-take-location-dialog"] button[type=submit]');
      }
      await page.waitForSelector('[data-testid="stock-take"]');
      await checkLinks(page, '[data-testid="stock-take"]', 'stock-take');
      await page.fill('[data-testid="stock-take-row"][data-name="Espresso"] [data-testid="stock-take-input"]', '12');
    },
    after: async (page) => {
      // Nothing typed stays behind, so leaving asks nothing.
      await page.fill('[data-testid="stock-take-row"][data-name="Espresso"] [data-testid="stock-take-input"]', '');
      await page.click('[data-stock-take-cancel]');
      await page.waitForSelector('[data-testid="stock-take"]', { state: 'detached' });
    },
  },
  { topic: 'option-sets', path: '/catalog/option-sets', ready: '[data-testid="option-set-card"]' },
  { topic: 'tax-codes', path: '/catalog/tax-codes', ready: '[data-testid="tax-code-row"]' },
  { topic: 'promotions', path: '/promotions', ready: '[data-testid="promotions-table"]' },
  {
    topic: 'reports', path: '/reports', ready: '[data-testid="report-figures"]',
    prepare: async (page) => {
      // The items tab, with the sale's best sellers.
      await Promise.all([page.waitForResponse((r) => r.url().includes('/ui/reports/tab/items')),
        page.click('[data-testid="report-tab-items"]')]);
      await page.waitForLoadState('networkidle');
    },
  },
  { topic: 'reports', path: '/shifts', ready: '[data-testid="shifts-status"]', picture: 'reports-shifts' },
  { topic: 'reports', path: '/backoffice', ready: '[data-testid="bo-today"]', shot: false },
  { topic: 'reports', path: '/audit', ready: '[data-testid="audit-filter"]', shot: false },
  { topic: 'sell', path: '/journal', ready: '[data-testid="journal-entry"]', picture: 'sell-journal' },
  { topic: 'sell', path: () => '/journal/' + encodeURIComponent(made.receipt), ready: '[data-testid="journal-detail"]', shot: false },
  { topic: 'sell', path: () => '/refund/' + encodeURIComponent(made.receipt), ready: '[data-testid="refund-page"]', picture: 'sell-refund' },
  { topic: 'invoices', path: '/invoices', ready: '[data-testid="invoice-row"]' },
  { topic: 'invoices', path: () => '/invoice/' + encodeURIComponent(made.invoice), ready: '[data-testid="invoice-doc"]', shot: false },
  { topic: 'vouchers', path: '/vouchers', ready: '[data-testid="voucher-row"]' },
  { topic: 'vouchers', path: '/vouchers/' + VOUCHER, ready: '[data-testid="voucher-detail"]', shot: false },
  { topic: 'menu', path: '/menu', ready: '[data-testid="menu-tile"]' },
  { topic: 'menu', path: '/settings/menu', ready: '[data-testid="menu-layout-page"]', shot: false },
  { topic: 'multitill', path: '/locations', ready: '[data-testid="locations-table"], [data-testid="locations-empty"]', shot: false },
  // Written in English only: the other languages show it untranslated.
  { topic: 'my-display', path: '/my-display', ready: '[data-testid="my-display-mode"]', englishOnly: true },
  {
    topic: 'display', path: '/settings#settings-display', ready: '[data-testid="card-display"]', shared: true,
    element: '[data-testid="card-display"]',
  },
  { topic: 'backups', path: '/settings#settings-backup', ready: '[data-testid="card-backup"]', element: '[data-testid="card-backup"]' },
  { topic: 'data-management', path: '/settings#settings-data', ready: '[data-testid="card-data"]', element: '[data-testid="card-data"]' },
  {
    topic: 'data-management', path: '/settings#settings-retention', ready: '[data-testid="card-retention"]',
    element: '[data-testid="card-retention"]', shot: false,
  },
  { topic: 'country-settings', path: '/country-settings', ready: 'table' },
  { topic: 'multitill', path: '/registers', ready: '[data-testid="registers-table"]' },
  { topic: 'about', path: '/about', ready: '[data-testid="about-notes"] h5' },
  { topic: 'staff-and-permissions', path: '/users', ready: '[data-testid="users-table"], table' },
  {
    // The page opens the capture panel, which stays open on the pages after
    // it until closed: close it so it covers no other picture.
    topic: 'reporting-an-issue', path: '/report-issue', ready: '[data-testid="report-issue-page"]',
    after: async (page) => {
      if (!await page.isVisible('[data-testid="bugreport-panel"]')) return;
      await page.click('[data-testid="bugreport-close"]');
      await page.waitForSelector('[data-testid="bugreport-panel"]', { state: 'hidden' });
    },
  },
  {
    // The editor of an item sold only after an ID check: its field links
    // the topic.
    topic: 'age-restricted-sales', path: '/catalog', ready: '[data-testid="catalog-page"] [data-testid="catalog-card"]',
    shared: true, shot: false,
    prepare: async (page) => {
      await page.click('[data-testid="catalog-card"][data-name="Energy drink"]');
      await page.waitForSelector('[data-testid="catalog-item-dialog"][open]');
      check(await page.isChecked('[data-testid="catalog-field-age"] input'), 'the energy drink needs an age check');
      await checkLinks(page, '[data-testid="catalog-field-age"]', 'age-restricted-sales');
    },
    after: async (page) => {
      await page.click('#catalog-item-dialog [data-dialog-close]');
    },
  },
  {
    // The sale with an energy drink added, its ID check open; then the
    // customer is old enough, so the sale can be paid.
    topic: 'age-restricted-sales', path: '/', ready: '[data-testid="sale-screen"] [data-testid="tile"]', shared: true,
    prepare: async (page) => {
      if (!await page.$(AGE_LINE)) {
        if (await page.$('#cat-tab-cold')) await page.click('#cat-tab-cold');
        await Promise.all([page.waitForResponse((r) => /\/api\/pos\//.test(r.url())),
          page.click('#products-area [data-testid="tile"][data-name="Energy drink"]')]);
      }
      await page.click(`${AGE_LINE} .age-check summary`);
      await page.waitForSelector(`${AGE_LINE} .age-sheet button`);
      await checkLinks(page, `${AGE_LINE} .age-sheet`, 'age-restricted-sales');
      await (await page.$(`${AGE_LINE} .age-sheet`)).scrollIntoViewIfNeeded();
    },
    after: async (page) => {
      await Promise.all([page.waitForResponse((r) => r.url().includes('/api/pos/age-check')),
        page.click(`${AGE_LINE} .age-sheet button`)]);
      await page.waitForSelector(`${AGE_LINE} .age-badge.age-accepted`);
    },
  },
  {
    // The payment window with the cash handed over typed in and the change
    // shown; closed again without paying.
    topic: 'payments', path: '/', ready: '[data-testid="sale-screen"] [data-testid="tile"]', shared: true,
    prepare: async (page) => {
      await page.click('[data-testid="pay-button"]');
      await page.waitForSelector('[data-testid="pay-overlay"][open]');
      await checkLinks(page, '#pay-overlay', 'payments');
      await page.fill('[data-testid="pay-cash-given"]', '20');
      await page.waitForSelector('[data-testid="pay-change"] strong:not(:empty)');
    },
    after: async (page) => {
      await page.click('#pay-overlay [data-close-dialog]');
    },
  },
  {
    topic: 'payments', path: '/settings#settings-payments', ready: '[data-testid="card-payments"]',
    element: '[data-testid="card-payments"]', picture: 'payments-settings',
  },
  {
    // The sale paid in cash: its receipt stands in its place.
    topic: 'quickstart', path: '/', ready: '[data-testid="sale-screen"] [data-testid="tile"]', shared: true,
    prepare: async (page) => {
      await page.click('[data-testid="pay-button"]');
      await page.waitForSelector('[data-testid="pay-overlay"][open]');
      await page.fill('[data-testid="pay-cash-given"]', '20');
      await Promise.all([page.waitForResponse((r) => r.url().includes('/api/pos/tender')),
        page.click('[data-testid="pay-cash-take"]')]);
      await page.waitForSelector('[data-testid="receipt"]');
      // The payment, the change and the way on to the next customer.
      await page.evaluate(() => document.querySelector('[data-testid="receipt-new-customer"]').scrollIntoView({ block: 'end' }));
      // Off the buttons, onto the empty part of the items, in either writing direction.
      await page.mouse.move(SHOT_VIEWPORT.width / 2, SHOT_VIEWPORT.height - 100);
    },
    after: async (page) => {
      await Promise.all([page.waitForResponse((r) => r.url().includes('/ui/basket')),
        page.click('[data-testid="receipt-new-customer"]')]);
    },
  },
  { topic: 'recovery', elsewhere: true },
  { topic: 'recovery', elsewhere: true, picture: 'recovery-safe-mode' },
  {
    // The PIN pad with two digits typed, then the sign-in it leads to.
    topic: 'sign-in', path: '/login', ready: '[data-testid="pin-pad"]', shared: true,
    before: async (page) => {
      await page.waitForSelector('[data-testid="chip-lock"]');
      await Promise.all([page.waitForURL(/\/login/), page.click('[data-testid="chip-lock"]')]);
    },
    prepare: async (page) => {
      for (const d of ADMIN_PIN.slice(0, 2)) await page.click(`[data-pin-key="${d}"]`);
    },
    after: async (page) => {
      for (const d of ADMIN_PIN.slice(2)) await page.click(`[data-pin-key="${d}"]`);
      await Promise.all([page.waitForURL((u) => new URL(u).pathname === '/'), page.click('[data-testid="pin-submit"]')]);
      await page.waitForLoadState('networkidle');
    },
  },
];

// The help links of the open page: the rail's and each "?" beside a heading,
// but not those of the settings cards that have topics of their own; or,
// within an element, that element's own "?".
async function helpLinks(page, within) {
  return page.evaluate((within) => {
    const scope = within ? document.querySelector(within) : document;
    const links = [...scope.querySelectorAll(within ? '[data-testid="help-hint"]' : '[data-testid="nav-help"], [data-testid="help-hint"]')];
    return links.filter((a) => !a.closest('template, dialog:not([open])') && (within || !a.closest('.settings-card')))
      .map((a) => a.getAttribute('href'));
  }, within || '');
}

// The "?" inside an element of a screen that belongs to another topic leads
// to its own topic.
async function checkLinks(page, within, topic) {
  const links = await helpLinks(page, within);
  check(links.length > 0 && links.every((h) => h === '/help/' + topic),
    `${within} leads to the topic ${topic} (${links.join(', ')})`);
}

// The page as a small PNG of three quarters its size, or one element of it
// as it stands (a card is small already).
async function savePicture(page, file, element) {
  let clip;
  if (element) {
    const el = await page.$(element);
    await el.scrollIntoViewIfNeeded();
    clip = await el.boundingBox();
  }
  const shot = await page.screenshot(clip ? { clip } : {});
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, await smallPNG(page, shot, element ? 1 : SHOT_SCALE));
}

// One cash sale and an invoice for it, for the journal's, the refund's and
// the invoices' pictures.
async function makeSale(page, base) {
  const swap = (part) => answered(page, (r) => r.url().includes(part));
  for (const [cat, name] of [['hot', 'Cappuccino'], ['bakery', 'Sesame bagel'], ['hot', 'Cappuccino']]) {
    if (await page.$('#cat-tab-' + cat)) await page.click('#cat-tab-' + cat);
    await Promise.all([swap('/api/pos/'), page.click(`#products-area [data-testid="tile"][data-name="${name}"]`)]);
  }
  await page.click('[data-testid="pay-button"]');
  await page.waitForSelector('[data-testid="pay-overlay"][open]');
  await Promise.all([swap('/api/pos/tender'), page.click('.pay-method[data-method="cash"]')]);
  await page.waitForSelector('[data-testid="receipt"]');
  await page.goto(base + '/journal');
  const receipt = await (await page.waitForSelector('[data-testid="journal-entry"]')).getAttribute('data-receipt-no');
  await page.goto(base + '/journal/' + encodeURIComponent(receipt));
  await page.fill('[data-testid="invoice-customer-name"]', 'Harbour Books Ltd');
  await Promise.all([swap('/api/invoices/issue'), page.click('[data-testid="invoice-issue"]')]);
  await page.waitForSelector('[data-testid="invoice-issued"]');
}

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_MANUAL_SHOTS;
  const settle = () => page.waitForLoadState('networkidle');

  // With "setup" as process.argv[3]: the first run and the sale (the test
  // then takes the till's name away again, as on a till set up before tills
  // had names). Otherwise process.argv[3] is the language to walk; the first
  // language also names the till again.
  if (process.argv[3] === 'setup') {
    await firstRun(page, base, 'Corner Café', ADMIN_PIN);
    await skipTour(page);
    await makeSale(page, base);
    return;
  }
  if (process.argv[3] === 'recovery') {
    // Recovery mode serves no manual of its own: its topic is checked on the
    // running till's walk.
    const lang = process.argv[4];
    await page.setViewportSize(SHOT_VIEWPORT);
    for (const s of RECOVERY_SCREENS) {
      await page.goto(`${base}${s.path}?lang=${lang}`);
      await page.waitForSelector(s.ready);
      const [htmlLang, dir] = await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]);
      check(htmlLang === lang && dir === (lang === 'ar' || lang === 'fa' ? 'rtl' : 'ltr'),
        `recovery mode's ${s.path} is in ${lang} (${htmlLang}, ${dir})`);
      if (shots) await savePicture(page, path.join(shots, lang, s.picture + '.png'));
    }
    return;
  }
  const lang = process.argv[3] || LOCALES[0];
  await signIn(page, base, ADMIN_PIN);
  await settle();

  if (lang === LOCALES[0]) {
    // The naming page is only there while the till has no name.
    await page.goto(base + '/name-shop?next=%2F');
    const naming = await helpLinks(page);
    check(naming.length > 0 && naming.every((h) => h === '/help/display'),
      'the naming page leads to the display topic (' + naming.join(', ') + ')');
    await nameTill(page, base, 'Front counter');
    await settle();
  }

  await page.goto(base + '/journal');
  made.receipt = await (await page.waitForSelector('[data-testid="journal-entry"]')).getAttribute('data-receipt-no');
  await page.goto(base + '/invoices');
  made.invoice = (await (await page.waitForSelector('[data-testid="invoice-row"] td')).textContent()).trim();
  check(made.receipt !== '' && made.invoice !== '', `the sale ${made.receipt} has its invoice ${made.invoice}`);
  await page.goto(base + '/');
  await settle();

  await page.setViewportSize(SHOT_VIEWPORT);
  {
    for (const s of SCREENS) {
      const written = !s.englishOnly || lang === 'en';
      if (!s.elsewhere) {
        const [where, hash] = (typeof s.path === 'function' ? s.path() : s.path).split('#');
        if (s.before) await s.before(page);
        await page.goto(`${base}${where}${where.includes('?') ? '&' : '?'}lang=${lang}${hash ? '#' + hash : ''}`);
        await page.waitForSelector(s.ready);
        if (!s.shared) {
          const links = await helpLinks(page, s.element);
          check(links.length > 0 && links.every((h) => h === '/help/' + s.topic),
            `${where} in ${lang} leads to the topic ${s.topic} (${links.join(', ')})`);
        }
        if (s.prepare) await s.prepare(page);
        if (shots && written && s.shot !== false) {
          // Every transition and finite animation run to its end; the edit
          // mode's jiggle never ends and is taken as it stands.
          await page.evaluate(() => Promise.all(document.getAnimations()
            .filter((a) => a.effect && a.effect.getComputedTiming().endTime !== Infinity)
            .map((a) => a.finished.catch(() => {}))));
          await savePicture(page, path.join(shots, lang, (s.picture || s.topic) + '.png'), s.element);
        }
        if (s.after) await s.after(page);
      }

      // The topic, written in the language, with that language's picture.
      const topic = await page.evaluate(async ({ id, picture }) => {
        const res = await fetch('/help/' + id);
        const html = await res.text();
        const lead = (html.match(/class="manual-shot"><img src="([^"]+)"/) || [])[1] || '';
        // A further picture is one of the topic's own images, by its file name.
        const src = picture
          ? ([...html.matchAll(/<img src="([^"]+)"/g)].map((m) => m[1]).find((u) => u.endsWith('/' + picture + '.png')) || '')
          : lead;
        const img = src ? await fetch(src) : null;
        return { status: res.status, untranslated: html.includes('data-testid="help-untranslated"'), src,
                 img: img ? img.status + ' ' + img.headers.get('Content-Type') : '' };
      }, { id: s.topic, picture: s.picture || '' });
      check(topic.status === 200 && topic.untranslated !== written,
        written ? `the topic ${s.topic} is written in ${lang}` : `the topic ${s.topic} is marked untranslated in ${lang}`);
      // (A run that writes the pictures serves the ones it was built with.)
      if (!shots) {
        const shown = written ? lang : 'en';
        const picture = s.picture || s.topic;
        check(topic.src === `/help/img/${shown}/${picture}.png` && topic.img === '200 image/png',
          `the topic ${s.topic} shows its picture ${picture} in ${lang} (${topic.src}: ${topic.img})`);
      }
      // Leaving the sale screen aborts its grid's and basket's requests still
      // in flight, which htmx reports as errors: let them finish first.
      if (new URL(page.url()).pathname === '/') await page.waitForLoadState('networkidle');
    }
  }
});
