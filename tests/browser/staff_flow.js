// Drives Debian's chromium (headless, a fresh context) through a new shop on
// the real program at process.argv[2]: the first run, the PIN pad, adding a
// cashier on the staff screen, signing out, the cashier refused the staff
// screen, the sign-in and staff pages in Arabic and Turkish, the idle lock,
// the Arabic PIN pad (1-2-3 from the left, Arabic digits), and the rail at
// 1280x800 and 1024x768 in English and Arabic. CV_SCREENSHOT_DIR=<folder>
// keeps a screenshot of each of those screens.
'use strict';

const fs = require('fs');
const path = require('path');
const { check, run, firstRun, screens } = require('./browser');

const LOCALES = path.join(__dirname, '..', '..', 'locales');

// The English texts a page in locale must not show: every English catalogue
// text but those reviewed as the same in that language. Placeholders split a
// text into the pieces that are shown as they stand.
function englishTexts(locale) {
  const en = JSON.parse(fs.readFileSync(path.join(LOCALES, 'en.json'), 'utf8'));
  const same = new Set();
  for (const line of fs.readFileSync(path.join(LOCALES, 'same_as_english.txt'), 'utf8').split('\n')) {
    const [loc, key] = line.replace(/#.*/, '').trim().split(/\s+/);
    if (loc === locale && key) same.add(key);
  }
  // A name written in Latin letters in every language (the maker's) is the
  // same text isolated in a right-to-left catalogue: no English left in.
  const own = JSON.parse(fs.readFileSync(path.join(LOCALES, locale + '.json'), 'utf8'));
  const whole = new Set();
  const pieces = new Set();
  for (const [key, text] of Object.entries(en)) {
    if (same.has(key) || (own[key] || '').replace(/[\u2068\u2069]/g, '') === text) continue;
    for (const piece of text.split(/%(?:\[\d+\])?[-+#0]*(?:\d+|\*)?(?:\.(?:\d+|\*))?[a-zA-Z]|\{[^{}]*\}/)) {
      const t = piece.trim();
      if (!/[A-Za-z]/.test(t)) continue;
      whole.add(t);
      // A piece of two words or more is English wherever it shows; a single
      // word only when it is all of a text, so that a name typed by the staff
      // ("Corner Shop") is never taken for one.
      if (/\s/.test(t)) pieces.add(t);
    }
  }
  return { whole, pieces };
}

// Every text of the page a person can meet: text nodes, the document title and
// the attributes that are read out or shown (placeholders, labels, titles, the
// messages scripts show later).
async function pageTexts(page) {
  return page.evaluate(() => {
    const out = [document.title];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.parentElement && n.parentElement.closest('script, style')) continue;
      if (n.textContent.trim()) out.push(n.textContent.trim());
    }
    for (const el of document.querySelectorAll('*')) {
      for (const name of el.getAttributeNames()) {
        if (['placeholder', 'aria-label', 'title', 'alt'].includes(name) || name.startsWith('data-msg-')) {
          out.push(el.getAttribute(name).trim());
        }
      }
    }
    return out;
  });
}

async function noEnglish(page, locale, what) {
  const { whole, pieces } = englishTexts(locale);
  const found = new Set();
  for (const text of await pageTexts(page)) {
    if (whole.has(text)) found.add(text);
    for (const p of pieces) if (text.includes(p)) found.add(p);
  }
  check(found.size === 0, `${what} in ${locale} shows no English text` +
    (found.size ? ': ' + [...found].map((t) => JSON.stringify(t)).join(', ') : ''));
}


const ADMIN_PIN = '1357';
const CASHIER_PIN = '2468';

run(async (context, page) => {
  const base = process.argv[2];
  const at = (path) => page.waitForURL(base + path);

  async function signIn(pin) {
    await page.waitForSelector('[data-testid="pin-pad"]');
    check(await page.isDisabled('[data-testid="pin-submit"]'), 'the pad waits for four digits');
    for (const d of pin) await page.click(`[data-pin-key="${d}"]`);
    check(await page.locator('.pin-dot.filled').count() === pin.length, 'a dot for each digit');
    await Promise.all([at('/'), page.click('[data-testid="pin-submit"]')]);
  }
  async function staffScreen() {
    await page.goto(base + '/users');
    await page.waitForFunction(() => window.htmx !== undefined);
  }
  async function signOut() {
    await page.waitForSelector('[data-testid="chip-lock"]');
    await Promise.all([at('/login'), page.click('[data-testid="chip-lock"]')]);
  }

  // A fresh till: the sign-in page leads to the first run.
  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
  check(true, 'the first run signs the administrator in');

  await staffScreen();
  await signOut();
  check(await page.isVisible('[data-testid="pin-pad"]'), 'signing out shows the PIN pad');
  await page.goto(base + '/login');
  check(page.url() === base + '/login', 'the first run is over');
  await signIn(ADMIN_PIN);
  check(true, 'the administrator signs in by PIN');

  // A new cashier, then a PIN for them.
  await staffScreen();
  check(await page.isVisible('[data-testid="users-page"]'), 'the administrator opens the staff screen');
  await page.fill('[data-testid="new-user-username"]', 'cara');
  await page.fill('[data-testid="new-user-display"]', 'Cara');
  await page.selectOption('[data-testid="new-user-role"]', 'cashier');
  await page.click('[data-testid="new-user-submit"]');
  await page.waitForSelector('[data-testid="new-user-msg"] >> text=Saved.');
  await page.waitForSelector('tr[data-user="cara"]');
  check(await page.inputValue('[data-testid="new-user-username"]') === '', 'the form is cleared after the account is made');
  const role = await page.textContent('tr[data-user="cara"] [data-testid="user-role"]');
  check(role.trim() === 'cashier', 'the table shows the new cashier');

  // A repeat that differs is refused in words and stores nothing.
  await page.fill('tr[data-user="cara"] + tr [data-testid="user-pin-input"]', CASHIER_PIN);
  await page.fill('tr[data-user="cara"] + tr [data-testid="user-pin-repeat"]', CASHIER_PIN.split('').reverse().join(''));
  await page.click('tr[data-user="cara"] + tr [data-testid="user-pin-submit"]');
  await page.waitForSelector('tr[data-user="cara"] + tr [data-testid="user-msg"] >> text=The two PINs differ');
  check((await page.textContent('tr[data-user="cara"] [data-testid="user-pin"]')).trim() === 'Not set',
        'a PIN whose repeat differs is not stored');
  await page.fill('tr[data-user="cara"] + tr [data-testid="user-pin-input"]', CASHIER_PIN);
  await page.fill('tr[data-user="cara"] + tr [data-testid="user-pin-repeat"]', CASHIER_PIN);
  await page.click('tr[data-user="cara"] + tr [data-testid="user-pin-submit"]');
  await page.waitForSelector('tr[data-user="cara"] + tr [data-testid="user-msg"] >> text=Saved.');
  await page.waitForFunction(() => {
    const cell = document.querySelector('tr[data-user="cara"] [data-testid="user-pin"]');
    return cell && cell.textContent.trim() === 'Set';
  });
  check(true, 'the cashier has a PIN');

  await signOut();
  await signIn(CASHIER_PIN);
  check(true, 'the cashier signs in');
  const refused = await page.goto(base + '/users');
  check(refused.status() === 403, 'the staff screen refuses a cashier');
  check(await page.isVisible('text=Manager or admin required'), 'with the reason');
  await signOut();

  // The same pages in a right-to-left and a left-to-right translation.
  for (const [locale, dir] of [['ar', 'rtl'], ['tr', 'ltr']]) {
    await page.goto(base + '/login?lang=' + locale);
    await page.waitForSelector('[data-testid="pin-pad"]');
    const html = await page.evaluate(() => ({ lang: document.documentElement.lang, dir: document.documentElement.dir }));
    check(html.lang === locale && html.dir === dir, `the sign-in page is in ${locale}, ${dir}`);
    await noEnglish(page, locale, 'the sign-in page');
    await screens(page, locale, 'sign-in');
    await signIn(ADMIN_PIN);
    await staffScreen();
    await page.waitForSelector('[data-testid="chip-lock"]');
    check(await page.evaluate(() => document.documentElement.dir) === dir, `the staff page is ${dir}`);
    await noEnglish(page, locale, 'the staff page');
    await screens(page, locale, 'staff');
    await signOut();
  }
  await page.goto(base + '/login?lang=en');
  await signIn(CASHIER_PIN);

  // Idle: the page locks the session and goes back to the pad.
  await page.clock.install();
  await page.goto(base + '/pin');
  await page.waitForSelector('[data-testid="pin-page"]');
  const idle = Number(await page.getAttribute('body', 'data-idle-lock'));
  check(idle === 600, 'a new shop locks after ten minutes');
  // The lock and the page's own polls may both send it to the pad; when the
  // second navigation cuts the first short, the wait is for the one that lands.
  const locked = at('/login').catch((e) => {
    if (!String(e).includes('ERR_ABORTED')) throw e;
    return at('/login');
  });
  await Promise.all([locked, page.clock.fastForward('11:00')]);
  check(await page.isVisible('[data-testid="pin-pad"]'), 'the idle lock returns to the PIN pad');
  await page.goto(base + '/pin');
  check(page.url() === base + '/login', 'and the session is over');

  // Arabic: the page reads right to left, its PIN pad keeps 1-2-3 from the
  // left, and the digits of an Arabic keyboard sign in.
  const shots = process.env.CV_SCREENSHOT_DIR;
  const SIZES = [{ width: 1280, height: 800 }, { width: 1024, height: 768 }];
  await page.goto(base + '/login?lang=ar');
  await page.waitForSelector('[data-testid="pin-pad"]');
  check(await page.getAttribute('html', 'dir') === 'rtl', 'the Arabic sign-in page is right to left');
  for (const size of SIZES) {
    await page.setViewportSize(size);
    const keys = await page.evaluate(() => {
      const at = {};
      for (const k of document.querySelectorAll('[data-pin-key]')) {
        const r = k.getBoundingClientRect();
        at[k.getAttribute('data-pin-key')] = { x: r.left, y: r.top };
      }
      return at;
    });
    for (const row of [['1', '2', '3'], ['4', '5', '6'], ['7', '8', '9']]) {
      check(keys[row[0]].x < keys[row[1]].x && keys[row[1]].x < keys[row[2]].x &&
            keys[row[0]].y === keys[row[2]].y, `${row.join('-')} left to right at ${size.width}x${size.height}`);
    }
    check(keys['1'].y < keys['4'].y && keys['4'].y < keys['7'].y && keys['7'].y < keys['0'].y, 'rows top to bottom');
    if (shots) await page.screenshot({ path: `${shots}/login-ar-${size.width}x${size.height}.png` });
  }
  await page.waitForSelector('[data-testid="pin-pad"]');
  // The keys an Arabic keyboard sends (the driver knows only US key names).
  for (const d of ['\u0661', '\u0663', '\u0665', '\u0667']) {  // ١٣٥٧
    await page.dispatchEvent('body', 'keydown', { key: d, bubbles: true, cancelable: true });
  }
  check(await page.locator('.pin-dot.filled').count() === 4, 'Arabic digits type on the pad');
  await Promise.all([at('/'), page.click('[data-testid="pin-submit"]')]);
  check(true, 'the administrator signs in with Arabic digits');

  // The rail: whole words on every label, and everything down to Help on the
  // rail's own background, in both languages at both window sizes.
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/users?lang=' + lang);
    await page.waitForSelector('[data-testid="chip-lock"]');
    for (const size of SIZES) {
      await page.setViewportSize(size);
      // The labels fit themselves to the new size on the next frame.
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      if (shots) await page.screenshot({ path: `${shots}/staff-${lang}-${size.width}x${size.height}.png` });
      const rail = await page.evaluate(() => {
        const nav = document.querySelector('[data-testid="nav-rail"]');
        const broken = [];
        const cut = [];
        for (const label of nav.querySelectorAll('.rail-label, .chip-link span')) {
          const text = label.firstChild;
          if (!text || text.nodeType !== Node.TEXT_NODE) continue;
          // Wider than its box: the ellipsis hides the end of a word.
          if (label.scrollWidth > label.clientWidth + 0.5) cut.push(text.data);
          const re = /\S+/g;
          let m;
          while ((m = re.exec(text.data))) {
            const range = document.createRange();
            range.setStart(text, m.index);
            range.setEnd(text, m.index + m[0].length);
            const lines = new Set(Array.from(range.getClientRects(), (r) => Math.round(r.top)));
            if (lines.size > 1) broken.push(m[0]);
          }
        }
        const help = document.querySelector('[data-testid="nav-help"]');
        help.scrollIntoView({ block: 'nearest' });
        const n = nav.getBoundingClientRect();
        const h = help.getBoundingClientRect();
        const small = Array.from(nav.querySelectorAll('a, button'))
          .filter((el) => el.getBoundingClientRect().height < 44)
          .map((el) => el.textContent.trim());
        return { broken, cut, helpInside: h.top >= n.top && h.bottom <= n.bottom && n.bottom <= window.innerHeight, small };
      });
      const where = `${lang} at ${size.width}x${size.height}`;
      check(rail.broken.length === 0, `no rail label broken inside a word, ${where}` +
            (rail.broken.length ? ': ' + rail.broken.join(', ') : ''));
      check(rail.cut.length === 0, `no rail label cut short, ${where}` + (rail.cut.length ? ': ' + rail.cut.join(', ') : ''));
      check(rail.helpInside, `Help sits on the rail, ${where}`);
      check(rail.small.length === 0, `every rail target is finger-sized, ${where}` +
            (rail.small.length ? ': ' + rail.small.join(', ') : ''));
    }
  }
});
