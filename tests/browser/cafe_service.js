// A café's service on the real program at process.argv[2], in a real
// browser: two tables added to the plan (each on a spot of its own), the QR
// code of each opened on a guest's phone (390x844), where the guest orders
// for the table; the till's own kiosk with no payment plug-in, where the
// customer still places an order to pay at the counter; the barista's and the
// sandwich bar's kitchen displays listing what each makes; the order board,
// whose tap says who and when in the shop's clock; the guest's tracking page;
// and the rail, whose Help entry shows at 1024x768. Each screen in English
// and Arabic at 1280x800 and 1024x768, the guest's at 390x844
// (CV_SCREENSHOT_DIR=<folder> keeps the pictures).
'use strict';

const { check, run, answered, firstRun, skipTour, pageLooks, layoutProblems } = require('./browser');

const PHONE = { width: 390, height: 844 };
const RAW_STAMP = /\d{4}-\d\d-\d\dT\d\d:\d\d(:\d\d)?Z/;
const TRACKED = 'c0ffee00c0ffee00c0ffee00c0ffee00';

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;
  page.on('dialog', (d) => d.accept());
  await firstRun(page, base, 'Harbour Corner Café', '1357');
  await skipTour(page);
  const targets = 'button, a.btn, select';

  // --- Two tables, each on a spot of its own ---------------------------------
  for (const label of ['Window', 'Garden']) {
    await page.goto(`${base}/tables?lang=en`);
    await page.fill('[data-testid="tables-add"] input[name=label]', label);
    await Promise.all([page.waitForURL(/\/tables$/), page.click('[data-testid="tables-add-submit"]')]);
  }
  await page.waitForSelector('[data-testid="table-tile"]');
  const spots = await page.$$eval('[data-testid="table-tile"]', (els) => els.map((g) => `${g.dataset.x},${g.dataset.y}`));
  check(spots.length === 2 && spots[0] !== spots[1], `the second table is not put over the first: ${spots}`);
  check(await page.isVisible('.list-header [data-testid="help-hint"][href="/help/tables"]'), 'the tables screen has its help link');
  for (const lang of ['en', 'ar']) {
    await page.goto(`${base}/tables?lang=${lang}`);
    await page.waitForSelector('[data-testid="table-tile"]');
    await pageLooks(page, { rootId: 'tables-page', what: 'the tables page', shot: 'cafe', targets }, lang, 'tables');
    // The rail, shared by every screen, shows its last entry whole.
    await page.setViewportSize({ width: 1024, height: 768 });
    const help = await page.$eval('[data-testid="nav-help"]', (a) => {
      const r = a.getBoundingClientRect();
      return { bottom: r.bottom, height: r.height, label: a.textContent.trim() };
    });
    check(help.bottom <= 768 && help.height >= 44, `the rail's ${help.label} shows whole at 1024x768, ${lang} (${help.bottom})`);
    await page.setViewportSize({ width: 1280, height: 800 });
  }
  await page.goto(`${base}/import?lang=en`);
  check(await page.isVisible('.list-header [data-testid="help-hint"][href="/help/import"]'), 'the import screen has its help link');

  // The printed codes: what each table's QR code opens.
  await page.goto(`${base}/tables?lang=en`);
  const codes = {};
  for (const label of ['Window', 'Garden']) {
    const row = `[data-testid="table-row"]:has-text("${label}")`;
    await Promise.all([answered(page, (r) => /\/api\/tables\/[^/]+\/qr$/.test(r.url())), page.click(`${row} [data-testid="table-qr"]`)]);
    await page.waitForSelector('#table-qr-dialog[open]');
    const url = await page.$('[data-testid="table-qr-url"]');
    if (url) {
      const text = (await url.textContent()).trim();
      check(/\/self-order\?table=[0-9a-f]{32}$/.test(text), `the code names the table by its guest token: ${text}`);
      // The till listens on loopback only here: the code's own path and query.
      codes[label] = new URL(text).pathname + new URL(text).search;
    } else {
      check(await page.isVisible('[data-testid="table-qr-error"]'), 'no shop address on this machine: the dialog says so');
    }
    if (label === 'Window' && shots) await page.screenshot({ path: `${shots}/cafe-table-qr-en-1280x800.png` });
    await page.click('#table-qr-dialog [data-dialog-close]');
  }

  // --- Guests at their tables, on their phones -------------------------------
  const phoneLooks = async (p, rootId, what, shot, lang) => {
    await p.evaluate(() => window.scrollTo(0, 0));
    if (shots) await p.screenshot({ path: `${shots}/cafe-${shot}-${lang}-390x844.png`, fullPage: true });
    const l = await layoutProblems(p, rootId, 'button, a.btn, .selforder-option');
    const where = `${lang} at 390x844`;
    check(l.overflow <= 0, `${what} fits the phone without scrolling sideways, ${where}`);
    check(l.broken.length === 0, `no word broken, ${where}` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
    check(l.small.length === 0, `every target is finger-sized, ${where}` + (l.small.length ? ': ' + l.small.join(', ') : ''));
  };
  // The tiles show their pictures whole, never cut at the bottom.
  const tilesWhole = async (p, where) => {
    const cut = await p.$$eval('[data-testid="selforder-tile"]', (tiles) => tiles.filter((t) => {
      const pic = t.querySelector('.selforder-tile-picture');
      if (!pic) return false;
      const a = pic.getBoundingClientRect();
      const b = t.getBoundingClientRect();
      if (a.bottom > b.bottom + 0.5 || pic.scrollHeight > pic.clientHeight + 1) return true;
      const shown = pic.querySelector('img');
      if (shown && shown.getBoundingClientRect().bottom > a.bottom + 0.5) return true;
      // A drawn icon (square) filling the wide box would lose its top and bottom.
      const img = pic.querySelector('img[src*="/category-icons/"]');
      return !!img && getComputedStyle(img).objectFit === 'cover';
    }).map((t) => t.dataset.code));
    check(cut.length === 0, `every tile's picture shows whole, ${where}` + (cut.length ? ': ' + cut.join(', ') : ''));
  };
  const orderFor = async (p) => {
    await Promise.all([answered(p, (r) => r.url().includes('/api/self-order/modifiers')),
      p.click('[data-testid="selforder-tile"][data-code="LAT"]')]);
    await p.waitForSelector('#selforder-modal[open] [data-testid="selforder-picker"]');
    await p.click('.selforder-option:has-text("Oat milk")');
    await Promise.all([answered(p, (r) => r.url().endsWith('/api/self-order/scan-with-modifiers')),
      p.click('[data-testid="selforder-picker-add"]')]);
    await p.waitForFunction(() => !document.getElementById('selforder-modal').open);
    await Promise.all([answered(p, (r) => r.url().endsWith('/api/self-order/scan')),
      p.click('[data-testid="selforder-tile"][data-code="TOA"]')]);
    const cart = await p.textContent('[data-testid="selforder-cart"]');
    check(cart.includes('Latte') && cart.includes('Oat milk') && cart.includes('Cheese toastie'), 'the latte and the toastie are in the cart');
  };
  const placed = [];
  const browser = context.browser();
  for (const [label, lang] of [['Window', 'en'], ['Garden', 'ar']]) {
    if (!codes[label]) continue;
    const phone = await browser.newContext({ viewport: PHONE });
    const p = await phone.newPage();
    await p.goto(base + codes[label]);
    await p.waitForSelector('[data-testid="selforder-start"]');
    await phoneLooks(p, 'selforder-entry', 'the table\'s welcome', 'phone-entry', lang);
    await Promise.all([p.waitForURL(`${base}/self-order/shop`),
      p.click(lang === 'en' ? '[data-testid="selforder-start"]' : '[data-testid="selforder-language-ar"]')]);
    await p.waitForSelector('[data-testid="selforder-tile"]');
    check((await p.textContent('[data-testid="selforder-table"]')).includes(label), `the phone orders for ${label}`);
    await tilesWhole(p, `${lang} at 390x844`);
    check(!(await p.$('[data-testid="selforder-tile"][data-code="APL"]')), 'apples sold by weight are not offered to guests');
    const title = await p.$eval('.selforder-title', (h) => ({ text: h.textContent.trim(),
      cut: h.scrollWidth > h.clientWidth + 1 || h.scrollHeight > h.clientHeight + 1 }));
    check(title.text === 'Harbour Corner Café' && !title.cut, `the shop's name shows whole on the phone, ${lang}`);
    await orderFor(p);
    await phoneLooks(p, 'selforder-shop', 'the table\'s shop', 'phone-shop', lang);
    // A tile low on the page: the order's total and its checkout stay in reach.
    const low = '[data-testid="selforder-tile"][data-code="SCO"]';
    await p.$eval(low, (t) => t.scrollIntoView({ block: 'end' }));
    await Promise.all([answered(p, (r) => r.url().endsWith('/api/self-order/scan')), p.click(low)]);
    const bar = await p.evaluate(() => {
      const b = document.querySelector('[data-testid="selforder-bar"]');
      const r = b ? b.getBoundingClientRect() : null;
      const go = b && b.querySelector('[data-testid="selforder-bar-checkout"]');
      const g = go ? go.getBoundingClientRect() : null;
      return { shown: !!r && r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight + 0.5,
               total: b ? b.querySelector('[data-testid="selforder-bar-total"]').textContent.trim() : '',
               cartTotal: document.querySelector('[data-testid="selforder-total"]').textContent.trim(),
               label: go ? go.textContent.trim() : '', big: !!g && g.height >= 44 && g.width >= 44,
               cartAbove: document.querySelector('#selforder-cart').getBoundingClientRect().bottom < 0 };
    });
    check(bar.cartAbove, `the cart itself is out of view above, ${lang}`);
    check(bar.shown && bar.total === bar.cartTotal && bar.label === (lang === 'en' ? 'Place order' : 'أرسل الطلب') && bar.big,
      `the order's total and Place order are at hand below the tiles, ${lang} (${JSON.stringify(bar)})`);
    if (shots) await p.screenshot({ path: `${shots}/cafe-phone-shop-low-${lang}-390x844.png` });
    // The counter weighs apples: a guest's code for them says so where the guest looks.
    await Promise.all([answered(p, (r) => r.url().endsWith('/api/self-order/scan')),
      p.evaluate(() => window.htmx.ajax('POST', '/api/self-order/scan', { target: '#selforder-cart', swap: 'outerHTML', values: { code: 'APL' } }))]);
    const said = await p.evaluate(() => {
      const t = document.querySelector('[data-testid="selforder-bar"] .selforder-bar-toast');
      const r = t ? t.getBoundingClientRect() : null;
      return { text: t ? t.textContent.trim() : '', shown: !!r && r.top >= 0 && r.bottom <= window.innerHeight + 0.5 };
    });
    check(said.shown && said.text.length > 0 && !(await p.textContent('[data-testid="selforder-cart"]')).includes('Loose apples'),
      `apples by weight are refused in view, ${lang} (${said.text})`);
    if (shots) await p.screenshot({ path: `${shots}/cafe-phone-weighed-${lang}-390x844.png` });
    await Promise.all([answered(p, (r) => r.url().endsWith('/api/self-order/checkout')), p.click('[data-testid="selforder-checkout"]')]);
    await p.waitForSelector('#selforder-modal[open] [data-testid="selforder-counter-confirm"]');
    await Promise.all([answered(p, (r) => r.url().endsWith('/api/self-order/checkout') && r.request().method() === 'POST'),
      p.click('[data-testid="selforder-place-order"]')]);
    await p.waitForSelector('#selforder-modal[open] [data-testid="selforder-confirmation"]');
    const number = (await p.textContent('[data-testid="selforder-number"]')).trim();
    check(/^C-\d+$/.test(number), `the table's order has its number (${number})`);
    placed.push(number);
    await phoneLooks(p, 'selforder-modal', 'the order\'s number', 'phone-confirmed', lang);
    await phone.close();
  }
  check(new Set(placed).size === placed.length, `each table's order has a number of its own: ${placed}`);

  // --- The till's own kiosk, with no payment plug-in -------------------------
  for (const lang of ['en', 'ar']) {
    await page.goto(`${base}/self-order`);
    await page.waitForSelector('[data-testid="selforder-start"]');
    await Promise.all([page.waitForURL(`${base}/self-order/shop`),
      page.click(lang === 'en' ? '[data-testid="selforder-start"]' : '[data-testid="selforder-language-ar"]')]);
    await page.waitForSelector('[data-testid="selforder-tile"]');
    for (const vp of [{ width: 1280, height: 800 }, { width: 1024, height: 768 }]) {
      await page.setViewportSize(vp);
      await tilesWhole(page, `kiosk, ${lang} at ${vp.width}x${vp.height}`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await Promise.all([answered(page, (r) => r.url().endsWith('/api/self-order/scan')),
      page.click('[data-testid="selforder-tile"][data-code="TOA"]')]);
    await Promise.all([answered(page, (r) => r.url().endsWith('/api/self-order/checkout')),
      page.click('[data-testid="selforder-checkout"]')]);
    await page.waitForSelector('#selforder-modal[open] [data-testid="selforder-counter-reason"]');
    await pageLooks(page, { rootId: 'selforder-modal', what: 'the kiosk\'s way to pay at the counter', shot: 'cafe', targets }, lang, 'kiosk-counter');
    await Promise.all([answered(page, (r) => r.url().endsWith('/api/self-order/checkout') && r.request().method() === 'POST'),
      page.click('[data-testid="selforder-place-order"]')]);
    await page.waitForSelector('#selforder-modal[open] [data-testid="selforder-confirmation"]');
    const number = (await page.textContent('[data-testid="selforder-number"]')).trim();
    check(/^C-\d+$/.test(number) && !placed.includes(number), `the kiosk's order is placed with a number of its own (${number})`);
    placed.push(number);
    await pageLooks(page, { rootId: 'selforder-modal', what: 'the kiosk order\'s number', shot: 'cafe', targets }, lang, 'kiosk-placed');
  }
  await page.goto(`${base}/open-orders?tab=counter&lang=en`);
  await page.waitForSelector('[data-testid="open-orders-page"]');
  const rows = await page.textContent('[data-testid="open-orders-rows"]');
  check(placed.every((n) => rows.includes(n)), `the staff find every order to take payment for: ${placed}`);

  // --- The kitchen ----------------------------------------------------------
  const made = async (station) => {
    await page.waitForSelector('[data-testid="orders-list"]');
    return page.$$eval('[data-testid="order-row"]', (trs) => trs.map((tr) => {
      const lines = [...tr.querySelectorAll('[data-testid="order-line"]')].map((li) => {
        const mods = [...li.querySelectorAll('.order-line-modifier')].map((m) => ' +' + m.textContent.trim());
        return `${li.querySelector('.order-line-qty').textContent.trim()} ${li.querySelector('.order-line-name').textContent.trim()}${mods.join('')}`;
      });
      return `${tr.dataset.receipt}: ${lines.join('; ')}`;
    }).join(' | '));
  };
  await page.goto(`${base}/kitchen-display/st-barista?lang=en`);
  const barista = await made('barista');
  check(barista === '1-000000001: 1 Latte +Oat milk', `the barista sees the latte to make, with its milk: ${barista}`);
  await page.goto(`${base}/kitchen-display/st-sandwich?lang=en`);
  const sandwiches = await made('sandwich');
  check(sandwiches === '1-000000002: 1 Cheese toastie | 1-000000001: 1 Cheese toastie',
    `the sandwich bar sees its toasties, newest first: ${sandwiches}`);
  for (const lang of ['en', 'ar']) {
    for (const station of ['st-barista', 'st-sandwich']) {
      await page.goto(`${base}/kitchen-display/${station}?lang=${lang}`);
      await page.waitForSelector('[data-testid="order-line"]');
      check(!RAW_STAMP.test(await page.textContent('[data-testid="orders-list"]')), `no raw time stamp on the display, ${lang}`);
      await pageLooks(page, { rootId: 'orders', what: 'the kitchen display', shot: 'cafe', targets: 'button' }, lang, station);
    }
  }

  // --- The order board: who and when, in the shop's clock ---------------------
  await page.goto(`${base}/orders?lang=en`);
  await page.waitForSelector('#order-row-1-000000001');
  const [tapped] = await Promise.all([answered(page, (r) => r.url().endsWith('/api/orders/1-000000001/status')),
    page.click('#order-row-1-000000001 [data-testid="order-action-preparing"]')]);
  // The answer of the tap (the board may refresh itself right after it).
  const status = (await tapped.text()).replace(/<div[\s\S]*$/, '').replace(/<[^>]*>/g, '').replace(/\s+/g, ' ').trim();
  check(/^Preparing .+ · \d\d\/\d\d\/\d{4} \d\d:\d\d$/.test(status) && !RAW_STAMP.test(status),
    `the board says who moved the order and when, in the shop's clock: ${status}`);
  for (const lang of ['en', 'ar']) {
    await page.goto(`${base}/orders?lang=${lang}`);
    await page.waitForSelector('[data-testid="order-row"]');
    await pageLooks(page, { rootId: 'orders', what: 'the order board', shot: 'cafe', targets: 'button' }, lang, 'board');
  }

  // --- The guest's tracking page ----------------------------------------------
  for (const lang of ['en', 'ar']) {
    const phone = await browser.newContext({ viewport: PHONE });
    const p = await phone.newPage();
    await p.goto(`${base}/o/${TRACKED}?lang=${lang}`);
    await p.waitForSelector('[data-testid="tracking-state"]');
    const updated = (await p.textContent('[data-testid="tracking-updated"]')).trim();
    check(!RAW_STAMP.test(updated) && /[\d٠-٩]{2}:[\d٠-٩]{2}/.test(updated), `the tracking page's time is the shop's clock: ${updated}`);
    const lines = await p.$eval('.tracking-updated', (el) => Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)));
    check(lines === 1, `"Updated" and its time stay on one line, ${lang} (${lines})`);
    const text = await p.textContent('body');
    check(!text.includes('Latte') && !text.includes('9.40'), 'the tracking page shows nothing private');
    if (shots) await p.screenshot({ path: `${shots}/cafe-tracking-${lang}-390x844.png`, fullPage: true });
    await phone.close();
  }
});
