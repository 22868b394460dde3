// Drives Debian's chromium through one screen of the shell in every built-in
// theme and effects level of the server at process.argv[2]: the theme's
// stylesheet changes the shell's colours, the root element carries the level's
// class, text stays legible on its background, and the number pad reads 1-2-3
// from the left in Arabic too. CV_SCREENSHOT_DIR=<folder> keeps a screenshot
// of each screen.
'use strict';

const path = require('path');
const { check, contrast, run } = require('./browser');

const THEMES = ['', 'amber', 'dark', 'fresh', 'monarch', 'monochrome', 'slate'];
const SIZES = [{ width: 1280, height: 800 }, { width: 1024, height: 768 }];

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;
  const seen = new Map();

  for (const lang of ['en', 'ar']) {
    for (const theme of THEMES) {
      for (const size of SIZES) {
        const name = `${theme || 'default'} ${lang} ${size.width}x${size.height}`;
        await page.setViewportSize(size);
        await page.goto(`${base}/?theme=${theme}&fx=full&lang=${lang}`, { waitUntil: 'load' });
        await page.waitForSelector('[data-testid="themed-content"]');
        // The theme poll answers once on load; the page must still wear its theme after it.
        await page.waitForFunction(() => document.getElementById('theme-sync-poll').getAttribute('hx-trigger') === 'every 30s');
        const look = await page.evaluate(() => {
          const css = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
          const link = document.getElementById('theme-css');
          const keys = [...document.querySelectorAll('[data-testid="pin-keys"] .pin-key')].slice(0, 3)
            .map((k) => k.getBoundingClientRect().left);
          const buttons = [...document.querySelectorAll('[data-testid="themed-content"] :is(.btn, .pin-key)')].map((b) => b.getBoundingClientRect());
          return {
            loaded: !link.href || [...document.styleSheets].some((s) => s.href === link.href && s.cssRules.length > 0),
            accent: getComputedStyle(document.documentElement).getPropertyValue('--accent').trim(),
            bodyBg: css('body', 'backgroundColor'),
            bodyText: css('body', 'color'),
            cardBg: css('.card', 'backgroundColor'),
            primaryBg: css('[data-testid="primary-button"]', 'backgroundColor'),
            primaryText: css('[data-testid="primary-button"]', 'color'),
            railText: css('.rail-link[aria-current="page"]', 'color'),
            railBg: css('.rail-link[aria-current="page"]', 'backgroundColor'),
            keysLeftToRight: keys[0] < keys[1] && keys[1] < keys[2],
            smallest: Math.min(...buttons.map((b) => Math.min(b.width, b.height))),
            overflow: document.documentElement.scrollWidth > window.innerWidth,
            dir: document.documentElement.dir,
            linkTheme: link.getAttribute('data-theme'),
          };
        });
        check(look.loaded && look.linkTheme === theme, `${name}: the theme's stylesheet is in force`);
        check(contrast(look.bodyText, look.cardBg) >= 4.5, `${name}: text is legible on a card (${look.bodyText} on ${look.cardBg})`);
        check(contrast(look.primaryText, look.primaryBg) >= 3, `${name}: a primary button's label is legible`);
        check(contrast(look.railText, look.railBg) >= 3, `${name}: the rail's current entry is legible (${look.railText} on ${look.railBg})`);
        check(look.keysLeftToRight, `${name}: the number pad reads 1-2-3 from the left`);
        check(look.smallest >= 44, `${name}: every button is at least 44 px (smallest ${look.smallest})`);
        check(!look.overflow, `${name}: nothing runs off the side`);
        check(look.dir === (lang === 'ar' ? 'rtl' : 'ltr'), `${name}: the page runs ${look.dir}`);
        if (lang === 'en' && size.width === 1280) seen.set(theme, look.accent + ' ' + look.bodyBg);
        if (shots) await page.screenshot({ path: path.join(shots, `theme-${theme || 'default'}-${lang}-${size.width}x${size.height}.png`) });
      }
    }
  }
  check(new Set(seen.values()).size === THEMES.length, 'each theme looks different from every other');

  await page.setViewportSize(SIZES[0]);
  for (const level of ['full', 'balanced', 'light']) {
    await page.goto(`${base}/?theme=dark&fx=${level}&lang=en`, { waitUntil: 'load' });
    await page.waitForSelector('[data-testid="themed-content"]');
    const fx = await page.evaluate(() => ({
      classes: [...document.documentElement.classList].filter((c) => c.startsWith('fx-')),
      shadow: getComputedStyle(document.querySelector('.card')).boxShadow,
    }));
    check(fx.classes.length === 1 && fx.classes[0] === `fx-${level}`, `effects ${level}: the root carries fx-${level} alone`);
    if (level === 'light') check(fx.shadow === 'none', 'effects light: no shadows');
    if (shots) await page.screenshot({ path: path.join(shots, `effects-${level}-en-1280x800.png`) });
  }
});
