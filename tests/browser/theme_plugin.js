// A theme plug-in in a real browser against the real program at
// process.argv[2]: a manager imports the signed package at process.argv[3],
// "My display" offers its theme beside the built-in ones, a save applies it
// to every page from the plug-in's own stylesheet, and a disabled plug-in's
// theme is neither offered nor served, the till's theme shown instead.
// Looked at in English and Arabic at both sizes, on My display and the sale
// screen.
'use strict';

const { check, contrast, run, firstRun, importPlugin, pageLooks, HANG_LIMIT_MS } = require('./browser');

const PIN = '1357';
const ID = 'com.example.harbour';
const LOOK = { rootId: 'cv-main', what: 'My display', shot: 'theme-plugin', targets: 'a.btn, button, select' };

function answered(page, path, status) {
  return page.waitForResponse((r) => new URL(r.url()).pathname === path && r.status() === status,
    { timeout: HANG_LIMIT_MS });
}

// The stylesheet the page wears and what it does to the shell.
function look(page) {
  return page.evaluate(() => {
    const link = document.getElementById('theme-css');
    const css = (sel, prop) => { const e = document.querySelector(sel); return e ? getComputedStyle(e)[prop] : ''; };
    return {
      theme: link.getAttribute('data-theme'),
      href: link.getAttribute('href') || '',
      loaded: !!link.href && [...document.styleSheets].some((s) => s.href === link.href && s.cssRules.length > 0),
      accent: getComputedStyle(document.documentElement).getPropertyValue('--accent').trim(),
      bodyText: css('body', 'color'),
      bodyBg: css('body', 'backgroundColor'),
      railText: css('.rail-link[aria-current="page"]', 'color'),
      railBg: css('.rail-link[aria-current="page"]', 'backgroundColor'),
    };
  });
}

async function pluginCard(page, base) {
  await page.goto(base + '/plugins?lang=en');
  await page.waitForSelector(`[data-plugin-id="${ID}"]`);
  return `[data-plugin-id="${ID}"]`;
}

run(async (context, page) => {
  const base = process.argv[2];
  const pkg = process.argv[3];
  await firstRun(page, base, 'Corner Shop', PIN);

  await importPlugin(page, base, pkg);
  const card = await pluginCard(page, base);
  check((await page.textContent(`${card} .plugin-card-chips`)).includes('Enabled'), 'the theme plug-in is on once imported');

  // Offered beside the built-in themes, under its own label and plug-in.
  await page.goto(base + '/my-display?lang=en');
  await page.waitForSelector('[data-testid="my-display-theme"] select');
  const options = await page.$$eval('[data-testid="my-display-theme"] option', (os) => os.map((o) => [o.value, o.textContent.trim()]));
  const offered = options.find(([v]) => v === 'harbour');
  check(offered && offered[1] === `Harbour (${ID})`, `My display offers the plug-in's theme (${JSON.stringify(options)})`);
  check(options.some(([v]) => v === 'slate'), 'beside the built-in ones');

  // Saved, it applies at once and on every page, from the plug-in's folder.
  await page.selectOption('[data-testid="my-display-theme"] select', 'harbour');
  await Promise.all([
    answered(page, '/api/my-display/theme', 204),
    page.waitForNavigation({ timeout: HANG_LIMIT_MS }),
    page.click('[data-testid="my-display-theme"] button[type="submit"]'),
  ]);
  await page.waitForSelector('[data-testid="my-display-theme"] select');
  check(await page.$eval('[data-testid="my-display-theme"] select', (s) => s.value) === 'harbour', 'the picker shows the saved theme');
  for (const lang of ['en', 'ar']) {
    for (const [where, ready] of [['/my-display', '[data-testid="my-display-theme"]'], ['/', '#cv-main']]) {
      await page.goto(`${base}${where}?lang=${lang}`);
      await page.waitForSelector(ready);
      const l = await look(page);
      const at = `${where} in ${lang}`;
      check(l.theme === 'harbour' && l.href.startsWith('/themes/harbour.css') && l.loaded,
        `${at}: the plug-in's stylesheet is in force (${l.theme} ${l.href} ${l.loaded})`);
      check(l.accent === '#0b6e4f', `${at}: its accent takes over the shell (${l.accent})`);
      check(contrast(l.bodyText, l.bodyBg) >= 4.5, `${at}: text is legible on the page (${l.bodyText} on ${l.bodyBg})`);
      if (l.railText) check(contrast(l.railText, l.railBg) >= 3, `${at}: the rail's current entry is legible`);
      if (where === '/my-display') await pageLooks(page, LOOK, lang, 'chosen');
      else if (process.env.CV_SCREENSHOT_DIR) {
        for (const vp of [{ width: 1280, height: 800 }, { width: 1024, height: 768 }]) {
          await page.setViewportSize(vp);
          await page.screenshot({ path: `${process.env.CV_SCREENSHOT_DIR}/theme-plugin-sale-${lang}-${vp.width}x${vp.height}.png` });
        }
        await page.setViewportSize({ width: 1280, height: 800 });
      }
    }
  }
  const served = await page.evaluate(async () => {
    const res = await fetch('/themes/harbour.css');
    return { status: res.status, type: res.headers.get('Content-Type'), body: await res.text() };
  });
  check(served.status === 200 && served.type.startsWith('text/css') && served.body.includes('Harbour'),
    `"/themes/harbour.css" is the plug-in's own file (${served.status})`);
  const poll = await page.evaluate(async () => (await fetch('/ui/theme-sync')).text());
  check(poll.includes('data-theme="harbour"'), 'the theme poll tells open pages the saved theme');

  // Disabled: the theme is neither offered nor served, and the till's own is shown.
  const c = await pluginCard(page, base);
  await Promise.all([
    answered(page, `/api/plugins/${ID}/disable`, 200),
    page.waitForNavigation({ timeout: HANG_LIMIT_MS }),
    page.click(`${c} [data-testid="plugin-disable"]`),
  ]);
  for (const lang of ['en', 'ar']) {
    await page.goto(`${base}/my-display?lang=${lang}`);
    await page.waitForSelector('[data-testid="my-display-theme-missing"]');
    const gone = await page.$$eval('[data-testid="my-display-theme"] option', (os) => os.map((o) => o.value));
    check(!gone.includes('harbour'), `${lang}: a disabled plug-in's theme is not offered`);
    const l = await look(page);
    check(l.theme !== 'harbour' && l.accent !== '#0b6e4f', `${lang}: the till's theme is shown instead (${l.theme})`);
    if (lang === 'en') {
      check((await page.textContent('[data-testid="my-display-theme-missing"]')).includes('harbour'),
        'the picker says the saved theme is no longer installed');
    }
    await pageLooks(page, LOOK, lang, 'disabled');
  }
  const after = await page.evaluate(async () => (await fetch('/themes/harbour.css')).status);
  check(after === 404, `a disabled plug-in's stylesheet is not served (${after})`);
});
