// Imports through importer plug-ins in a real browser against the real
// program at process.argv[2], as a shop moving from another till system meets
// them: the welcome offers the other system, whose card shows the importer's
// keys; a preview lists what would come in and saves nothing, Import brings it
// in. An export of that system is recognised on upload, previewed by the
// importer and imported; the same file can still go through the standard
// import. Looked at in English and Arabic at both window sizes.
'use strict';

const { check, run, firstRun, pageLooks, HANG_LIMIT_MS } = require('./browser');

const ADMIN_PIN = '1357';
const TARGETS = 'a.btn, button';
const CARD = { rootId: 'system-card', what: 'the importer card', shot: 'plugin-import', targets: TARGETS };
const FILE_CARD = { rootId: 'import-card', what: 'the file card', shot: 'plugin-import-file', targets: TARGETS };
const EXPORT = {
  name: 'acme-export.csv', mimeType: 'text/csv',
  buffer: Buffer.from('Item ID,Name,Price\nF1,Bread,250\nF2,Milk,99\n'),
};

// The answer of a post to path, once it has landed.
function answered(page, path, status) {
  return page.waitForResponse((r) => new URL(r.url()).pathname === path && r.status() === status,
    { timeout: HANG_LIMIT_MS });
}

async function shown(page, selector, count) {
  return (await page.textContent(`${selector} [data-count="${count}"] strong`)).trim();
}

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);

  // The welcome points a new shop at its old system.
  await page.goto(base + '/import?welcome=1&lang=en');
  await page.waitForSelector('[data-testid="import-option-system"]');
  await page.click('[data-testid="import-option-system"] a');
  await page.waitForFunction(() => location.hash === '#system-card');
  const entry = '[data-import-system-entry="acme"]';
  check((await page.textContent(`${entry} h3`)).trim() === 'Acme POS', 'the card names the importer');
  check(await page.getAttribute(`${entry} [data-secret-key="api_key"]`, 'data-secret-state') === 'set',
    'the saved key shows as saved');
  check((await page.textContent(`${entry} [data-secret-key="api_key"] dd`)).trim() === '✓ Saved', 'in words');
  check(!(await page.content()).includes('sk-live-123'), 'the key itself never reaches the page');
  await pageLooks(page, CARD, 'en', 'card');

  for (const lang of ['ar', 'en']) {
    await page.goto(base + '/import?lang=' + lang);
    await page.waitForFunction(() => window.htmx !== undefined);
    await Promise.all([answered(page, '/api/import/from-system', 200), page.click(`${entry} [data-testid="system-preview"]`)]);
    await page.waitForSelector(`${entry} [data-import-system-result="preview"]`);
    check(await page.$$eval(`${entry} [data-sample-action]`, (rows) => rows.length) === 3, `three sample rows in ${lang}`);
    check(!(await page.textContent(`${entry} .import-system-result`)).includes('price_minor'),
      `the issue reads in the till's words in ${lang}`);
    await pageLooks(page, CARD, lang, 'preview');
  }
  check(await shown(page, entry, 'new') === '2' && await shown(page, entry, 'issues') === '1',
    'the preview counts two new products and one issue');

  // Import from the preview's own button; a second run changes nothing.
  await Promise.all([answered(page, '/api/import/from-system', 200), page.click(`${entry} [data-import-system-commit]`)]);
  await page.waitForSelector(`${entry} [data-import-system-result="commit"]`);
  check(await shown(page, entry, 'new') === '2', 'the import brought two products in');
  await pageLooks(page, CARD, 'en', 'imported');
  await Promise.all([answered(page, '/api/import/from-system', 200), page.click(`${entry} [data-testid="system-commit"]`)]);
  await page.waitForFunction((sel) => {
    const el = document.querySelector(`${sel} [data-count="unchanged"] strong`);
    return el && el.textContent.trim() === '2';
  }, entry, { timeout: HANG_LIMIT_MS });
  check(await shown(page, entry, 'new') === '0', 'running it again adds nothing');

  // The other system's export, recognised on upload.
  for (const lang of ['ar', 'en']) {
    await page.goto(base + '/import?lang=' + lang);
    await page.waitForFunction(() => window.htmx !== undefined);
    await page.setInputFiles('[data-testid="import-file"]', EXPORT);
    await Promise.all([answered(page, '/api/import', 200), page.click('[data-testid="import-preview"]')]);
    await page.waitForSelector('#import-result [data-import-file-plugin="acme"]');
    const intro = (await page.textContent('[data-testid="import-file-plugin-detected"]')).trim();
    check(intro.includes('Acme POS'), `the intro names the importer in ${lang} (${intro})`);
    check(await page.$$eval('#import-result [data-sample-action="new"]', (rows) => rows.length) === 2,
      `the importer's preview lists the two rows in ${lang}`);
    await pageLooks(page, FILE_CARD, lang, 'preview');
  }
  await Promise.all([answered(page, '/api/import/from-file', 200), page.click('#import-result [data-import-system-commit]')]);
  await page.waitForSelector('#import-result [data-import-system-result="commit"]');
  check(!(await page.$('#import-result [data-import-file-plugin]')), 'the commit replaced the preview');
  check(await shown(page, '#import-result', 'new') === '2', 'the export brought two products in');
  await pageLooks(page, FILE_CARD, 'en', 'imported');

  // The same file through the standard import, on request.
  await page.setInputFiles('[data-testid="import-file"]', EXPORT);
  await Promise.all([answered(page, '/api/import', 200), page.click('[data-testid="import-preview"]')]);
  await page.waitForSelector('#import-result [data-import-use-standard]');
  await Promise.all([answered(page, '/api/import', 200), page.click('#import-result [data-import-use-standard]')]);
  await page.waitForSelector('#import-result table tbody tr');
  check(!(await page.$('#import-result [data-import-file-plugin]')), 'the standard import previewed the file');
  check(await page.inputValue('[data-import-importer]') === '', 'the next upload asks the importers again');
});
