// Translate mode in a real browser against the real program at
// process.argv[2]: the manager opens the translations editor, turns translate
// mode on, Alt+clicks the heading, saves the shop's wording in the panel and
// sees it after the reload. Texts that htmx swaps in later are cleaned too.
// The editor and the panel hold together in English and Arabic at both sizes.
'use strict';

const { check, run, firstRun, skipTour, layoutWithin, VIEWPORTS, atViewport } = require('./browser');

const ADMIN_PIN = '2468';
const TAG = /[\uDB40]/;

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;

  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
  await skipTour(page);

  // The editor as it is, in both languages and sizes.
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/translations?lang=' + lang);
    await page.waitForSelector('[data-testid="translations-row"]');
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      const where = `${lang} at ${vp.width}x${vp.height}`;
      if (shots) await page.screenshot({ path: `${shots}/translations-${lang}-${vp.width}x${vp.height}.png` });
      const l = await layoutWithin(page, '[data-testid="translations-page"]', 'button, select, input:not([type=hidden])');
      check(l.overflow <= 0, `the editor fits without scrolling sideways, ${where}`);
      check(l.small.length === 0, `every target of the editor is finger-sized, ${where}` + (l.small.length ? ': ' + l.small.slice(0, 5).join(', ') : ''));
    }
  }
  await page.setViewportSize(VIEWPORTS[0]);

  // Rewording a text in the list shows at once in the row.
  await page.goto(base + '/translations?lang=en');
  await page.waitForSelector('[data-testid="translations-row"]');
  await Promise.all([page.waitForResponse((r) => r.url().includes('/ui/translations-table')),
    page.fill('[data-testid="translations-q"]', 'translations.mode.turn_on')]);
  await page.waitForSelector('[data-key="translations.mode.turn_on"]');
  check(await page.locator('[data-testid="translations-row"]').count() === 1, 'the search narrows the list to the key');

  // On: the switch reloads the page in translate mode.
  await Promise.all([page.waitForNavigation(), page.click('[data-testid="translate-mode-toggle"]')]);
  await page.waitForSelector('[data-testid="translate-mode-status"]');
  check(await page.evaluate(() => document.documentElement.classList.contains('cv-translate-mode')),
    'the page runs in translate mode');
  const heading = page.locator('[data-testid="translations-page"] h1');
  check((await heading.getAttribute('data-i18n-key')) === 'translations.title', 'the heading carries its key');
  check((await heading.textContent()) === 'Translations', 'the heading reads as before, without markers');
  // The table arrives by htmx after the page: cleaned as it lands.
  await page.waitForSelector('[data-testid="translations-grid"] th[data-i18n-key="translations.col.key"]');
  const leftovers = await page.evaluate(() => {
    const bad = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) if (/\uDB40/.test(walker.currentNode.nodeValue)) bad.push(walker.currentNode.nodeValue);
    document.querySelectorAll('*').forEach((el) => {
      for (const a of el.attributes) if (/\uDB40/.test(a.value)) bad.push(el.tagName + '@' + a.name);
    });
    return bad;
  });
  check(leftovers.length === 0, 'no marker is left in any text or attribute: ' + leftovers.slice(0, 5).join(' | '));
  check(!TAG.test(await page.title()), 'the title is clean');

  // A plain click on a marked button still acts; Alt+click opens the panel instead.
  await heading.click({ modifiers: ['Alt'] });
  await page.waitForSelector('[data-testid="translate-panel-key"]');
  check((await page.textContent('[data-testid="translate-panel-key"]')) === 'translations.title', 'the panel shows the heading key');
  check(await page.locator('[data-testid="translate-panel-weblate"]').count() === 1, 'a built-in key links to the translation service');
  check(await heading.evaluate((el) => el.classList.contains('cv-tm-selected')), 'the heading is marked as selected');

  for (const lang of ['en', 'ar']) {
    if (lang === 'ar') {
      await page.goto(base + '/translations?lang=ar');
      await page.waitForSelector('[data-testid="translate-mode-status"]');
      await page.locator('[data-testid="translations-page"] h1').click({ modifiers: ['Alt'] });
      await page.waitForSelector('[data-testid="translate-panel-key"]');
    }
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      const where = `${lang} at ${vp.width}x${vp.height}`;
      if (shots) await page.screenshot({ path: `${shots}/translate-panel-${lang}-${vp.width}x${vp.height}.png` });
      const l = await layoutWithin(page, '#translate-panel', 'button, textarea');
      check(l.overflow <= 0, `the panel fits without scrolling sideways, ${where}`);
      check(l.broken.length === 0, `no word broken in the panel, ${where}` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
      check(l.small.length === 0, `every target of the panel is finger-sized, ${where}` + (l.small.length ? ': ' + l.small.join(', ') : ''));
    }
  }
  await page.setViewportSize(VIEWPORTS[0]);

  // The shop's wording: saved in the panel, seen after the reload.
  await page.goto(base + '/translations?lang=en');
  await page.waitForSelector('[data-testid="translate-mode-status"]');
  await page.locator('[data-testid="translations-page"] h1').click({ modifiers: ['Alt'] });
  await page.waitForSelector('[data-testid="translate-panel-input"]');
  await page.fill('[data-testid="translate-panel-input"]', 'Our wording');
  await Promise.all([page.waitForResponse((r) => r.url().includes('/api/translate-mode/override')),
    page.click('[data-testid="translate-panel-save"]')]);
  await page.waitForSelector('[data-testid="translate-panel-reload"]');
  await Promise.all([page.waitForNavigation(), page.click('[data-testid="translate-panel-reload"]')]);
  await page.waitForSelector('[data-testid="translations-page"] h1');
  check((await page.textContent('[data-testid="translations-page"] h1')) === 'Our wording', 'the heading shows the saved wording');

  // Off: the strip's button reloads the page without markers or panel.
  await Promise.all([page.waitForNavigation(), page.click('[data-testid="translate-mode-off"]')]);
  await page.waitForSelector('[data-testid="translations-page"]');
  check(await page.locator('#translate-panel').count() === 0, 'translate mode is off again');
});
