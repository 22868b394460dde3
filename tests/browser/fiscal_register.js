// The German fiscal register screen in a real browser against the server at
// process.argv[2], signed in as a manager with the session token
// process.argv[3]: the entries grouped by location with the due notices, the
// search, a new entry refused in the dialog and then saved, an entry opened
// read-only and taken out of service, and an address saved. Each state in
// English and Arabic at 1280x800 and 1024x768 (CV_SCREENSHOT_DIR=<folder>
// keeps them).
'use strict';

const { check, run, pageLooks } = require('./browser');

run(async (context, page) => {
  const [base, token] = process.argv.slice(2);
  await context.addCookies([{ name: 'cv_session', value: token, url: base }]);
  page.on('dialog', (d) => d.accept());
  const looks = (lang, name) => pageLooks(page, { rootId: 'fiscal-register', what: 'the fiscal register page', shot: 'fiscal-register', targets: '.btn, input:not([type=hidden]), select' }, lang, name);
  const open = async (lang) => {
    await page.goto(base + '/fiscal-register?lang=' + lang);
    await page.waitForSelector('[data-testid="fiscal-register-page"]');
  };
  const groups = () => page.$$eval('[data-testid="fiscal-register-group"] h2', (hs) => hs.map((h) => h.textContent.trim()));
  const visibleRows = () => page.$$eval('[data-testid="fiscal-register-row"]', (rows) => rows.filter((r) => !r.hidden).map((r) => r.textContent.replace(/\s+/g, ' ').trim()));

  for (const lang of ['en', 'ar']) {
    await open(lang);
    const g = await groups();
    check(g.length === 3 && g[0] === 'Filiale Mitte' && g[1] === 'Filiale Ost', `two locations then the rest, ${lang}: ${g}`);
    check(g[2] === (lang === 'en' ? 'Tills without a location' : 'نقاط بيع بلا موقع'), 'the group without a location last: ' + g[2]);
    check(await page.isVisible('[data-testid="fiscal-register-row"]:has-text("TSE-9902-C") [data-testid="fiscal-register-due"]'), 'a device acquired ten days ago is due');
    check(!(await page.isVisible('[data-testid="fiscal-register-row"]:has-text("TSE-7731-A") [data-testid="fiscal-register-due"]')), 'one acquired 90 days ago is not');
    check(await page.isVisible('[data-testid="fiscal-register-row"]:has-text("TSE-5514-B") [data-testid="fiscal-register-due-decommission"]'), 'a device taken out five days ago is due');
    check(await page.$eval('input[name="street"]', (e) => e.value) === 'Friedrichstraße 12', 'the address is filled in');
    await looks(lang, 'list');
    await page.fill('[data-testid="fiscal-register-search"]', 'terrasse');
    const found = await visibleRows();
    check(found.length === 1 && found[0].includes('Tablet Terrasse'), 'the search filters every group: ' + found);
    await page.fill('[data-testid="fiscal-register-search"]', '');
  }

  // Arabic still: a new entry, first refused in the dialog, then saved.
  await page.click('[data-testid="fiscal-register-new"]');
  await page.waitForSelector('#fiscal-register-dialog[open]');
  const dlg = '#fiscal-register-dialog';
  check(await page.$eval(`${dlg} input[name="eas_type"]`, (e) => e.value) === 'Tablet-/App-Kassen-Systeme', 'the system type comes prefilled');
  check(!(await page.isVisible(`${dlg} [data-view-only]`)), 'no read-only note on a new entry');
  await page.selectOption(`${dlg} select[name="register_id"]`, 'reg-2');
  for (const [name, value] of [['eas_software', 'Corvane 4.2'], ['eas_serial', 'EAS-NEU'], ['tse_serial', 'TSE-NEU-1'], ['tse_certification_id', 'BSI-K-TR-0490-2021'], ['tse_type', 'USB-TSE']]) {
    await page.fill(`${dlg} input[name="${name}"]`, value);
  }
  await page.fill(`${dlg} input[name="acquired_on"]`, '2026-03-10');
  await page.fill(`${dlg} input[name="commissioned_on"]`, '2026-03-01');
  await page.click('[data-testid="fiscal-register-save"]');
  await page.waitForFunction(() => document.querySelector('#fiscal-register-dialog [data-dialog-msg]').textContent.includes('YYYY-MM-DD'));
  check(await page.isVisible('#fiscal-register-dialog[open]'), 'the refusal shows inside the open dialog');
  await looks('ar', 'refused');
  await page.fill(`${dlg} input[name="commissioned_on"]`, '2026-03-12');
  await Promise.all([page.waitForNavigation(), page.click('[data-testid="fiscal-register-save"]')]);
  await page.waitForSelector('[data-testid="fiscal-register-row"]:has-text("TSE-NEU-1")');

  // An entry opens read-only; taking it out of service asks first.
  for (const lang of ['en', 'ar']) {
    await open(lang);
    await page.click('[data-testid="fiscal-register-row"]:has-text("TSE-NEU-1") [data-testid="fiscal-register-view"]');
    await page.waitForSelector('#fiscal-register-dialog[open]');
    check(await page.$eval(`${dlg} [data-fiscal-fields]`, (f) => f.disabled), 'every field is read-only, ' + lang);
    check(!(await page.isVisible('[data-testid="fiscal-register-save"]')), 'no save button when viewing, ' + lang);
    check(await page.isVisible(`${dlg} [data-view-only]`), 'the read-only note shows, ' + lang);
    check(await page.$eval(`${dlg} input[name="tse_serial"]`, (e) => e.value) === 'TSE-NEU-1', 'the entry is shown');
    check(await page.isVisible('[data-testid="fiscal-register-decommission"]'), 'an entry in service can be taken out');
    await looks(lang, 'view');
  }
  // A retired till's entry still names its till.
  await open('en');
  await page.click('[data-testid="fiscal-register-row"]:has-text("TSE-1200-X") [data-testid="fiscal-register-view"]');
  await page.waitForSelector('#fiscal-register-dialog[open]');
  const picked = await page.$eval(`${dlg} select[name="register_id"]`, (s) => s.options[s.selectedIndex] && s.options[s.selectedIndex].textContent);
  check(picked === 'Alte Kasse', 'the retired till shows by its name: ' + picked);
  await page.click(`${dlg} [data-dialog-close]`);

  await page.click('[data-testid="fiscal-register-row"]:has-text("TSE-NEU-1") [data-testid="fiscal-register-view"]');
  await page.waitForSelector('#fiscal-register-dialog[open]');
  await Promise.all([page.waitForNavigation(), page.click('[data-testid="fiscal-register-decommission"]')]);
  const row = '[data-testid="fiscal-register-row"]:has-text("TSE-NEU-1")';
  await page.waitForSelector(row);
  check((await page.textContent(row)).includes('Out of service'), 'the entry is out of service');
  check(await page.isVisible(`${row} [data-testid="fiscal-register-due-decommission"]`), 'and due to be reported');
  await page.click(`${row} [data-testid="fiscal-register-view"]`);
  await page.waitForSelector('#fiscal-register-dialog[open]');
  check(!(await page.isVisible('[data-testid="fiscal-register-decommission"]')), 'an entry out of service offers no second decommission');
  await page.click(`${dlg} [data-dialog-close]`);

  // The address of the second location.
  const form = '[data-testid="fiscal-register-group"]:has(h2:text-is("Filiale Ost")) [data-testid="fiscal-register-address"]';
  await page.fill(`${form} input[name="street"]`, 'Warschauer Straße 5');
  await page.fill(`${form} input[name="postcode"]`, '10243');
  await page.fill(`${form} input[name="city"]`, 'Berlin');
  await Promise.all([page.waitForNavigation(), page.click(`${form} button[type="submit"]`)]);
  check(await page.$eval(`${form} input[name="street"]`, (e) => e.value) === 'Warschauer Straße 5', 'the address is saved');
  await looks('en', 'saved');
});
