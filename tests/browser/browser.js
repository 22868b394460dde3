// Shared by the browser scripts: Debian's chromium, headless with a fresh
// profile that is removed afterwards, and a check that prints what it proved.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// How long a step waits for what it needs (an element, a navigation, an
// answer) before the script counts as hung: the C++ tests' kHangLimit. Steps
// end as soon as their event happens; only a hang reaches it, never a slow run
// under the sanitizers on a busy machine.
const HANG_LIMIT_MS = 120000;

function check(cond, what) {
  if (!cond) throw new Error('failed: ' + what);
  console.log('ok: ' + what);
}

// A fresh browser context: on the test program's shared browser when it
// names one (CV_BROWSER_WS, browser_host.js), else in a browser of its own
// with a fresh profile. close() ends it and what it started.
async function freshContext() {
  const viewport = { width: 1280, height: 800 };
  const ws = process.env.CV_BROWSER_WS;
  if (ws) {
    const browser = await chromium.connect(ws, { timeout: HANG_LIMIT_MS });
    const context = await browser.newContext({ viewport });
    return { context, close: async () => { await context.close(); await browser.close(); } };
  }
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'cv-chromium-'));
  try {
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: CHROMIUM_FLAGS,
      viewport,
      timeout: HANG_LIMIT_MS,
    });
    return {
      context,
      close: async () => {
        try {
          await context.close();
        } finally {
          fs.rmSync(profile, { recursive: true, force: true });
        }
      },
    };
  } catch (e) {
    fs.rmSync(profile, { recursive: true, force: true });
    throw e;
  }
}

// A navigation of the scripts ends when the page's document is parsed and
// its scripts have run (its stylesheets come before its scripts, so it is
// styled too), not when every picture has arrived: the next step waits for
// the element it needs. A script that needs the pictures asks for "load".
const NAVIGATIONS = { goto: 1, waitForURL: 1, reload: 0, goBack: 0, goForward: 0, waitForNavigation: 0 };
function domReadyNavigation(page) {
  if (page.cvDomReady) return;
  page.cvDomReady = true;
  for (const [name, at] of Object.entries(NAVIGATIONS)) {
    const navigate = page[name].bind(page);
    page[name] = (...args) => {
      args[at] = { waitUntil: 'domcontentloaded', ...(args[at] || {}) };
      return name === 'waitForURL' ? arrival(navigate, args) : navigate(...args);
    };
  }
}

// Waiting for an address outlives a navigation that a newer one cut off: a
// form's redirect to the sign-in and a poll that finds the session gone both
// head for "/login", and whichever the browser drops aborts the wait although
// the page gets there. The wait starts again on the page that did arrive.
async function arrival(navigate, args) {
  for (let tries = 0; ; tries++) {
    try {
      return await navigate(...args);
    } catch (e) {
      if (tries >= 3 || !/ERR_ABORTED|frame was detached/.test(String(e && e.message))) throw e;
    }
  }
}

// Runs body(context, page, problems) in a fresh browser context; problems
// collects script errors of the page. Exits the process with the outcome.
function run(body) {
  (async () => {
    let fresh;
    try {
      fresh = await freshContext();
      const { context } = fresh;
      context.setDefaultTimeout(HANG_LIMIT_MS);
      context.setDefaultNavigationTimeout(HANG_LIMIT_MS);
      context.on('page', domReadyNavigation);
      const page = context.pages()[0] || await context.newPage();
      domReadyNavigation(page);
      const problems = [];
      // A request of htmx's that fails is a fault unless the browser itself
      // cut it off (a page left with a poll or a background refresh still
      // out, or a request replaced by a newer one): those fail as
      // "net::ERR_ABORTED". htmx reports every failed send on the console
      // too; the failed request says more (what and why), so it is the one
      // that counts. A page's own fetch handles its failures itself (the
      // recovery page polls a program that is restarting). The browser also
      // cuts off what is in flight when the machine's network changes
      // ("net::ERR_NETWORK_CHANGED"): tests running beside this one make
      // network namespaces and links, which says nothing of the page; a step
      // that needed such a request still waits for its answer and fails. On
      // a machine loaded far past its cores the browser also finds now and
      // then a kept connection gone under a background poll
      // ("net::ERR_SOCKET_NOT_CONNECTED"): the same kind of cut, the poll
      // comes again.
      const cutByBrowser = new Set(['net::ERR_ABORTED', 'net::ERR_NETWORK_CHANGED', 'net::ERR_SOCKET_NOT_CONNECTED']);
      // The cuts are kept (the last ten) to say why a step waited in vain.
      const cuts = [];
      page.on('requestfailed', (req) => {
        const why = (req.failure() || {}).errorText || '';
        if (req.resourceType() !== 'xhr') return;
        if (!cutByBrowser.has(why)) return problems.push(`request failed: ${req.method()} ${req.url()}: ${why}`);
        cuts.push(`${req.method()} ${req.url()}: ${why}`);
        if (cuts.length > 10) cuts.shift();
      });
      // What the page's own requests did, for a step that waits in vain:
      // those still out (and for how long) and the last answers (enough to
      // reach back past the status bar's chips to the page's own requests).
      const out = new Map();
      const answered = [];
      const ownRequest = (req) => req.resourceType() === 'xhr' || req.resourceType() === 'fetch';
      page.on('request', (req) => { if (ownRequest(req)) out.set(req, Date.now()); });
      page.on('requestfinished', (req) => out.delete(req));
      page.on('requestfailed', (req) => out.delete(req));
      page.on('response', (res) => {
        if (!ownRequest(res.request())) return;
        answered.push(`${res.status()} ${res.request().method()} ${res.url()}`);
        if (answered.length > 40) answered.shift();
      });
      const requestsSeen = () => {
        const now = Date.now();
        const still = [...out].map(([req, at]) => `${req.method()} ${req.url()} (${((now - at) / 1000).toFixed(1)} s)`);
        return (still.length ? '\nrequests still out: ' + still.join('; ') : '') +
          (cuts.length ? '\nrequests the browser cut: ' + cuts.join('; ') : '') +
          (answered.length ? '\nthe last answers: ' + answered.join('; ') : '');
      };
      const sendFailure = (text) => /^htmx:(sendError|sendAbort|afterRequest)\b/.test(text);
      page.on('pageerror', (e) => problems.push('page error: ' + e.message));
      page.on('console', (m) => {
        if (m.type() !== 'error' || /Failed to load resource/.test(m.text())) return;
        if (sendFailure(m.text())) return;
        problems.push('console: ' + m.text());
      });
      try {
        await body(context, page, problems);
      } catch (e) {
        // A step that timed out says little by itself: what the page showed
        // and what failed on it before then tell why it waited.
        const seen = problems.length ? '\nseen on the page before: ' + problems.join('; ') : '';
        const text = await page.evaluate(() => document.body ? document.body.innerText : '').catch(() => '');
        const shown = text ? '\nthe page read: ' + text.replace(/\s+/g, ' ').trim().slice(0, 800) : '';
        throw new Error(`${e.stack || e}\nat ${page.url()}${seen}${requestsSeen()}${shown}`);
      }
      check(problems.length === 0, 'no script errors' + (problems.length ? ': ' + problems.join('; ') : ''));
    } finally {
      if (fresh) await fresh.close();
    }
  })().then(() => process.exit(0), (e) => { console.error(e.stack || String(e)); process.exit(1); });
}

// What a download holds, as text. Read through the browser's connection, so
// it works on the shared browser too, where the file is not on this side.
async function downloadText(download) {
  const stream = await download.createReadStream();
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return Buffer.concat(chunks).toString('utf8');
}

const VIEWPORTS = [{ width: 1280, height: 800 }, { width: 1024, height: 768 }];

// The page fits both screens without sideways scrolling; saved as PNGs when
// CV_SCREENSHOT_DIR names a folder. prepare (when given) runs at each size
// before the look, to bring into view what the picture is of.
async function screens(page, locale, name, prepare) {
  for (const vp of VIEWPORTS) {
    await page.setViewportSize(vp);
    if (prepare) await prepare();
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check(overflow <= 0, `${name} in ${locale} fits ${vp.width}x${vp.height} without scrolling sideways`);
    if (process.env.CV_SCREENSHOT_DIR) {
      await page.screenshot({ path: path.join(process.env.CV_SCREENSHOT_DIR, `${locale}-${name}-${vp.width}x${vp.height}.png`) });
    }
  }
  await page.setViewportSize(VIEWPORTS[0]);
}

// A new till has no name yet, and a manager's pages wait until it has one:
// names it on the naming page, which then returns to the sale screen.
async function nameTill(page, base, name) {
  await page.goto(base + '/name-shop?next=%2F');
  await page.fill('[data-testid="name-shop-till"]', name);
  await Promise.all([page.waitForURL(base + '/'), page.click('[data-testid="name-shop-save"]')]);
}

// The first start of a new shop: sign-in sends the visitor to the first-run
// wizard, which keeps the country it guessed (none on a machine on UTC),
// names the shop and the till, sets the administrator's PIN and signs them
// in on the import page's welcome; from there to the sale screen, where the
// first-run tour starts.
async function firstRun(page, base, shopName, pin, tillName = 'Front counter') {
  await page.goto(base + '/login');
  await page.waitForURL(/\/setup(\?|$)/);
  const next = async (n) => {
    await page.waitForSelector(`[data-testid="setup-step-${n}"]:not([hidden])`);
    await page.click(`[data-testid="setup-next-${n}"]`);
  };
  await next(1);
  await next(2);
  await page.waitForSelector('[data-testid="setup-step-4"]:not([hidden])');
  await page.fill('[data-testid="setup-store-name"]', shopName);
  await page.fill('[data-testid="setup-till-name"]', tillName);
  await next(4);
  await next(5);
  await page.fill('[data-testid="setup-pin"]', pin);
  await page.fill('[data-testid="setup-pin-confirm"]', pin);
  await next(6);
  await page.waitForSelector('[data-testid="setup-step-7"]:not([hidden])');
  await Promise.all([page.waitForURL(base + '/import?welcome=1'), page.click('[data-testid="setup-finish"]')]);
  await page.waitForSelector('[data-testid="import-welcome"]');
  await page.goto(base + '/');
}

// The wizard from its names step (the names typed) to the import page's
// welcome: the shop type as it stands and the administrator's PIN twice.
async function finishWizard(page, pin) {
  const shown = (n) => page.waitForSelector(`[data-testid="setup-step-${n}"]:not([hidden])`);
  await page.click('[data-testid="setup-next-4"]');
  await shown(5);
  await page.click('[data-testid="setup-next-5"]');
  await shown(6);
  await page.fill('[data-testid="setup-pin"]', pin);
  await page.fill('[data-testid="setup-pin-confirm"]', pin);
  await page.click('[data-testid="setup-next-6"]');
  await shown(7);
  await Promise.all([page.waitForURL(/\/import\?welcome=1/, { timeout: HANG_LIMIT_MS }),
    page.click('[data-testid="setup-finish"]')]);
}

// Signs in on the PIN pad of "/login", which leads to the sale screen.
async function signIn(page, base, pin) {
  await page.goto(base + '/login?lang=en');
  await page.waitForSelector('[data-testid="pin-pad"]');
  for (const d of pin) await page.click(`[data-pin-key="${d}"]`);
  await Promise.all([page.waitForURL(base + '/'), page.click('[data-testid="pin-submit"]')]);
}

// The first run opens the guided tour over the sale screen: skips it and
// waits until it is gone.
async function skipTour(page) {
  await page.waitForSelector('[data-testid="tour-balloon"]');
  await page.click('[data-testid="tour-skip"]');
  await page.waitForSelector('[data-testid="tour-balloon"]', { state: 'detached' });
}

// The answer to a request of htmx's that pred names, once the page has put
// it in place: htmx swaps an answer in when its body has been read, which on
// a busy machine comes well after the browser reports the answer, so the
// wait goes on until no request of htmx's is out (htmx marks the element
// that asked while the request is out and clears it after the swap).
async function answered(page, pred) {
  const response = await page.waitForResponse(pred);
  await page.waitForFunction(() => !document.querySelector('.htmx-request'));
  return response;
}

// Once this returns, every request the page sent before the call has reached
// the script's page.on('request') listeners and every htmx request is
// answered and in place: the page fetches its htmx script once more (every
// page that asks through htmx is served it) as a marker, the browser reports
// a page's requests in the order it sent them, and htmx marks the element
// that asked until its answer is swapped in. A check that a request was NOT
// sent (or a line not added) waits on this, not on a timer.
let markers = 0;
async function settled(page) {
  const marker = `/public/vendor/htmx.min.js?settled=${++markers}`;
  const seen = page.waitForRequest((r) => r.url().endsWith(marker), { timeout: HANG_LIMIT_MS });
  await page.evaluate((u) => fetch(u, { cache: 'no-store' }).then((r) => r.text()), marker);
  await seen;
  await page.waitForFunction(() => !document.querySelector('.htmx-request'), null, { timeout: HANG_LIMIT_MS });
}

// Asks the page until what it answers is true: pageFn runs in the page and
// may wait on the till (a fetch), which waitForFunction cannot (it takes the
// promise an async function returns as its answer, and that is always true).
// what names the wait in the failure after the hang limit.
async function pageAnswers(page, pageFn, arg, what) {
  const deadline = Date.now() + HANG_LIMIT_MS;
  for (;;) {
    if (await page.evaluate(pageFn, arg)) return;
    if (Date.now() > deadline) throw new Error(`waited ${HANG_LIMIT_MS} ms for ${what}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

// The sale screen's typing: swap(path) waits for the answer of a route
// ending in path to be on the screen, scan(code) types a code and waits for
// the scan's answer,
// openDialog() opens the payment dialog, newCustomer() leaves a receipt for
// an empty basket.
function saleScreen(page) {
  const swap = (p) => answered(page, (r) => r.url().endsWith(p));
  async function scan(code) {
    await page.fill('[data-testid="scan-code"]', code);
    await Promise.all([swap('/api/pos/scan'), page.press('[data-testid="scan-code"]', 'Enter')]);
  }
  async function openDialog() {
    await page.click('[data-testid="pay-button"]');
    await page.waitForSelector('[data-testid="pay-overlay"][open]');
  }
  async function newCustomer() {
    await Promise.all([swap('/ui/basket'), page.click('[data-testid="receipt-new-customer"]')]);
    await page.waitForSelector('[data-testid="receipt"]', { state: 'detached' });
  }
  return { swap, scan, openDialog, newCustomer };
}

// As the signed-in administrator, on the staff screen in English: a cashier
// of that user name with that PIN; then signs out to the PIN pad.
async function addCashier(page, base, username, display, pin) {
  await page.goto(base + '/users?lang=en');
  await page.fill('[data-testid="new-user-username"]', username);
  await page.fill('[data-testid="new-user-display"]', display);
  await page.selectOption('[data-testid="new-user-role"]', 'cashier');
  await page.click('[data-testid="new-user-submit"]');
  await page.waitForSelector(`tr[data-user="${username}"]`);
  await page.fill(`tr[data-user="${username}"] + tr [data-testid="user-pin-input"]`, pin);
  await page.fill(`tr[data-user="${username}"] + tr [data-testid="user-pin-repeat"]`, pin);
  await page.click(`tr[data-user="${username}"] + tr [data-testid="user-pin-submit"]`);
  await page.waitForSelector(`tr[data-user="${username}"] + tr [data-testid="user-msg"] >> text=Saved.`);
  await Promise.all([page.waitForURL(base + '/login'), page.click('[data-testid="chip-lock"]')]);
}

// Under root: the words of text a user sees that a line break splits, and the
// targets smaller than a finger (44 px either way); beside it how far the page
// overflows sideways. Hidden text and targets do not count.
async function layoutOf(page, rootSelector, targetsSelector) {
  return page.evaluate(([rootSel, targetsSel]) => {
    const root = document.querySelector(rootSel);
    const shown = (el) => el.getClientRects().length && !el.closest('[hidden]');
    const broken = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    let node;
    while ((node = walker.nextNode())) {
      const el = node.parentElement;
      if (!el || !shown(el) || getComputedStyle(el).visibility === 'hidden') continue;
      const re = /\S+/g;
      let m;
      while ((m = re.exec(node.data))) {
        const range = document.createRange();
        range.setStart(node, m.index);
        range.setEnd(node, m.index + m[0].length);
        const lines = new Set(Array.from(range.getClientRects(), (r) => Math.round(r.top)));
        if (lines.size > 1) broken.push(m[0]);
      }
    }
    const small = !targetsSel ? [] : Array.from(document.querySelectorAll(targetsSel))
      .filter((el) => shown(el) && el.type !== 'hidden')
      .filter((el) => { const r = el.getBoundingClientRect(); return r.height < 44 || r.width < 44; })
      .map((el) => el.getAttribute('aria-label') || el.textContent.trim() || el.name || el.getAttribute('data-testid')
        || el.tagName);
    return { broken, small, overflow: document.documentElement.scrollWidth - window.innerWidth };
  }, [rootSelector, targetsSelector]);
}

// layoutOf the sale screen's payment dialog and its targets.
function payDialogLayout(page) {
  return layoutOf(page, '#pay-overlay',
    '#pay-overlay button:not([hidden]), #pay-overlay input:not([type="hidden"]), #pay-overlay select, #pay-overlay summary');
}

// The targets (a selector list) inside the elements of root.
function within(root, targets) {
  return targets.split(',').map((t) => `${root} ${t.trim()}`).join(', ');
}

// layoutOf under root, its targets the ones inside it.
function layoutWithin(page, root, targets) {
  return layoutOf(page, root, within(root, targets));
}

// The words inside the element of selector that the layout broke over two
// lines.
async function brokenWords(page, selector) {
  return (await layoutOf(page, selector, null)).broken;
}

// layoutOf within the element of that id, its targets the ones inside it.
async function layoutProblems(page, rootId, targets) {
  return layoutWithin(page, `#${rootId}`, targets);
}

// The page within the element of rootId at both sizes: saved as
// "<shot>-<name>-<lang>-<size>.png" when CV_SCREENSHOT_DIR names a folder,
// fitting without sideways scrolling, no word broken, every target
// finger-sized.
// How many of the basket's lines show whole with its list scrolled to the top.
function basketLinesInView(page) {
  return page.evaluate(() => {
    const box = document.querySelector('.basket-lines');
    box.scrollTop = 0;
    const b = box.getBoundingClientRect();
    return [...box.querySelectorAll('[data-testid="basket-line"]')].filter((l) => {
      const r = l.getBoundingClientRect();
      return r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5;
    }).length;
  });
}

// Sets the window size and lays the page out at it: the size applies once
// the call returns, and reading a box forces the layout. Nothing waits on a
// timer or a frame: a page may run on a test's own clock, or draw no frames
// behind another.
async function atViewport(page, vp) {
  await page.setViewportSize(vp);
  await page.evaluate(() => document.documentElement.getBoundingClientRect().width);
}

async function pageLooks(page, { rootId, what, shot, targets }, lang, name) {
  const shots = process.env.CV_SCREENSHOT_DIR;
  for (const vp of VIEWPORTS) {
    await atViewport(page, vp);
    const where = `${name}, ${lang} at ${vp.width}x${vp.height}`;
    if (shots) await page.screenshot({ path: `${shots}/${shot}-${name}-${lang}-${vp.width}x${vp.height}.png`, fullPage: true });
    const l = await layoutProblems(page, rootId, targets);
    check(l.overflow <= 0, `${what} fits without scrolling sideways, ${where}`);
    check(l.broken.length === 0, `no word broken, ${where}` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
    check(l.small.length === 0, `every target is finger-sized, ${where}` + (l.small.length ? ': ' + l.small.join(', ') : ''));
  }
  await page.setViewportSize(VIEWPORTS[0]);
}

// A setting stored through the settings route, as the settings page does.
async function upsert(page, key, value) {
  const status = await page.evaluate(async ([k, v]) => {
    const res = await fetch('/api/settings/upsert', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ key: k, value: v }),
    });
    return res.status;
  }, [key, value]);
  check(status === 204, `${key} is stored (${status})`);
}

// The contrast ratio of two CSS colours "rgb(r, g, b)".
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const s = Number(v) / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// Imports the plug-in package at pkg on the plug-ins page with the trust
// "verified", as a manager does, and waits for the page that follows.
async function importPlugin(page, base, pkg) {
  await page.goto(base + '/plugins?lang=en');
  await page.waitForSelector('[data-testid="plugins-import"]');
  await page.setInputFiles('[data-testid="plugins-import-file"]', pkg);
  await page.selectOption('[data-testid="plugins-import-trust"]', 'verified');
  await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/api/plugins/import-from-file' && r.status() === 200,
      { timeout: HANG_LIMIT_MS }),
    page.waitForNavigation({ timeout: HANG_LIMIT_MS }),
    page.click('[data-testid="plugins-import-btn"]'),
  ]);
}

module.exports = {
  upsert, settled, pageAnswers, contrast, importPlugin,
  check, run, answered, screens, nameTill, firstRun, finishWizard, signIn, skipTour, saleScreen, addCashier, layoutOf, payDialogLayout, layoutWithin, brokenWords,
  layoutProblems, pageLooks, atViewport, basketLinesInView, downloadText, VIEWPORTS, HANG_LIMIT_MS, CHROMIUM_FLAGS,
};
