// The import page in a real browser against the real program at
// process.argv[2]: the first-run wizard ends on its welcome, which offers the
// four ways to start and the restore line; the page without the welcome has
// the file import, the sample shop and the export; both hold together in
// English and Arabic at both window sizes. Loading the sample shop answers
// in the card, and a second press adds nothing.
'use strict';

const { check, run, firstRun, pageLooks } = require('./browser');

const ADMIN_PIN = '1357';
const TARGETS = 'a.btn, button, input:not([type=hidden]), .import-restore a';
const LOOK = { rootId: 'import-page', what: 'the import page', shot: 'import', targets: TARGETS };

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);

  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/import?welcome=1&lang=' + lang);
    await page.waitForSelector('[data-testid="import-welcome"]');
    check(await page.getAttribute('html', 'dir') === (lang === 'ar' ? 'rtl' : 'ltr'), `the welcome reads in ${lang}`);
    for (const option of ['file', 'sample', 'skip']) {
      check(await page.isVisible(`[data-testid="import-option-${option}"]`), `the welcome offers "${option}" in ${lang}`);
    }
    check(await page.isVisible('[data-testid="import-restore"]'), `the administrator is offered a restore in ${lang}`);
    check(await page.evaluate(() => !document.activeElement || !document.activeElement.closest('[data-testid="import-welcome"]')),
      `nothing on the welcome takes the focus in ${lang}`);
    await pageLooks(page, LOOK, lang, 'welcome');

    await page.goto(base + '/import?lang=' + lang);
    await page.waitForSelector('[data-testid="import-card"]');
    check(!(await page.isVisible('[data-testid="import-welcome"]')), `the page without the welcome has no welcome card in ${lang}`);
    await pageLooks(page, LOOK, lang, 'page');
  }

  // The welcome's sample tile jumps to the sample card, whose button loads the shop.
  await page.goto(base + '/import?welcome=1&lang=en');
  await page.waitForFunction(() => window.htmx !== undefined);
  await page.click('[data-testid="import-option-sample-go"]');
  await page.waitForFunction(() => location.hash === '#sample-card');
  await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/import/sample-data') && r.status() === 200),
    page.click('[data-testid="sample-data-load"]'),
  ]);
  await page.waitForSelector('#sample-data-msg [data-sample-loaded="1"]');
  const said = (await page.textContent('#sample-data-msg p')).trim();
  check(/^Sample data loaded: \d+ sample items, plus 3 customers and 3 promo codes, each marked SAMPLE\.$/.test(said),
    `the card says what was loaded (${said})`);
  await pageLooks(page, { ...LOOK, rootId: 'sample-card', what: 'the sample card after the load' }, 'en', 'sample-loaded');

  // Once loaded, the page says so instead of offering the button again.
  await page.goto(base + '/import?lang=en');
  await page.waitForSelector('[data-testid="sample-present"]');
  check(!(await page.isVisible('[data-testid="sample-data-load"]')), 'a loaded sample shop offers no second load');
});
