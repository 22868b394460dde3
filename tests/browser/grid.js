// Drives Debian's chromium through the tile grid served at process.argv[2] in
// each browsing mode and in edit mode, in English and Arabic at 1280×800 and
// 1024×768. CV_SCREENSHOT_DIR=<folder> keeps a screenshot of each.
'use strict';

const path = require('path');
const { check, run } = require('./browser');

const SIZES = [{ width: 1280, height: 800 }, { width: 1024, height: 768 }];
const VIEWS = [
  { name: 'tabs', query: 'mode=category_tabs', root: '[data-testid="category-tiles"]' },
  { name: 'chips', query: 'mode=all_filter_chips', root: '[data-testid="buttons-grid-all"]' },
  { name: 'strip', query: 'mode=strip_overflow', root: '.cat-tabs' },
  { name: 'edit', query: 'mode=category_tabs&edit=1', root: '[data-testid="designer-side"]' },
];

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;
  for (const lang of ['en', 'ar']) {
    for (const view of VIEWS) {
      for (const size of SIZES) {
        const name = `${view.name} ${lang} ${size.width}x${size.height}`;
        await page.setViewportSize(size);
        await page.goto(`${base}/?${view.query}&lang=${lang}`, { waitUntil: 'load' });
        await page.waitForSelector(view.root);
        const look = await page.evaluate(() => {
          const visible = (el) => {
            const r = el.getBoundingClientRect();
            return r.width > 0 && r.height > 0;
          };
          const targets = [...document.querySelectorAll('.products :is(.tile, .category-tile, .chip, .cat-tab, .tile-badge, .btn)')]
            .filter(visible).map((b) => b.getBoundingClientRect());
          // Words never break inside (word-break: normal), so a word wider than its box would
          // overflow it: measure every word of every label in the label's own font.
          const ctx = document.createElement('canvas').getContext('2d');
          const broken = [];
          for (const el of [...document.querySelectorAll('.tile-label, .category-tile-name, .chip, .cat-tab')].filter(visible)) {
            const st = getComputedStyle(el);
            ctx.font = `${st.fontWeight} ${st.fontSize} ${st.fontFamily}`;
            const room = el.clientWidth - parseFloat(st.paddingLeft) - parseFloat(st.paddingRight);
            for (const word of el.textContent.trim().split(/\s+/)) {
              if (ctx.measureText(word).width > room + 1) broken.push(word);
            }
          }
          return {
            tiles: document.querySelectorAll('[data-testid="tile"]').length,
            smallest: targets.length ? Math.min(...targets.map((b) => Math.min(b.width, b.height))) : 0,
            overflow: document.documentElement.scrollWidth > window.innerWidth,
            dir: document.documentElement.dir,
            broken,
            hiddenShown: [...document.querySelectorAll('[data-code="OLD"]')].some(visible),
            version: document.querySelector('.products').getAttribute('data-sell-version'),
          };
        });
        // Tiles whose item has an icon of the program's own set show it,
        // decoded, rather than the name's initials. The pictures load lazily, so
        // each tile is brought into view first.
        const pictures = await page.evaluate(async (codes) => {
          const out = [];
          for (const code of codes) {
            const tile = [...document.querySelectorAll(`[data-testid="tile"][data-code="${code}"]`)]
              .find((t) => t.getBoundingClientRect().width > 0);
            if (!tile) { out.push({ code, shown: null }); continue; }
            tile.scrollIntoView({ block: 'center' });
            const img = tile.querySelector('img.tile-img');
            const shown = !!img && await img.decode().then(() => img.naturalWidth > 0, () => false);
            out.push({ code, shown });
          }
          document.querySelector('[data-testid="tile"][data-code="CMB"]')?.scrollIntoView({ block: 'center' });
          return out;
        }, ['CLP', 'TRM', 'CMB', 'BRS', 'DST', 'CPE', 'DRY', 'CHR', 'POM']);
        if (shots && pictures.some((p) => p.shown !== null)) {
          await page.screenshot({ path: path.join(shots, `grid-${view.name}-pictures-${lang}-${size.width}x${size.height}.png`) });
        }
        await page.evaluate(() => {
          window.scrollTo(0, 0);
          document.querySelectorAll('.products, .products *').forEach((el) => { if (el.scrollTop) el.scrollTop = 0; });
        });
        for (const p of pictures) {
          if (p.shown !== null) check(p.shown, `${name}: the ${p.code} tile shows its picture`);
        }
        if (view.name === 'chips') {
          check(pictures.every((p) => p.shown !== null), `${name}: every barber tile is on the all-items grid`);
        }
        if (shots) await page.screenshot({ path: path.join(shots, `grid-${view.name}-${lang}-${size.width}x${size.height}.png`) });
        check(look.smallest >= 44, `${name}: every target is at least 44 px (smallest ${look.smallest})`);
        check(!look.overflow, `${name}: nothing runs off the side`);
        check(look.broken.length === 0, `${name}: no label breaks inside a word (${look.broken.join(', ')})`);
        check(look.dir === (lang === 'ar' ? 'rtl' : 'ltr'), `${name}: the page runs ${look.dir}`);
        if (view.name === 'edit') {
          check(look.hiddenShown, `${name}: the designer shows the hidden item greyed`);
          check(look.version === '', `${name}: the designer's grid is never stamped with a version`);
        } else {
          check(!look.hiddenShown, `${name}: a hidden item is off the sale screen`);
          check(/^\d+$/.test(look.version), `${name}: the grid carries its version (${look.version})`);
        }
      }
    }
  }
});
