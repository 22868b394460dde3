// The tax codes screen in a real browser against the server at
// process.argv[2], signed in as a manager of a German shop with the session
// token process.argv[3]: the codes with their rates, a code created (the form
// clears), one refused by the German rate rule (the table stays), one edited,
// a rename onto another code refused, and one deactivated. Each state in
// English and Arabic at 1280x800 and 1024x768 (CV_SCREENSHOT_DIR=<folder>
// keeps them).
'use strict';

const { check, run, pageLooks } = require('./browser');

run(async (context, page) => {
  const [base, token] = process.argv.slice(2);
  await context.addCookies([{ name: 'cv_session', value: token, url: base }]);
  const looks = (lang, name) => pageLooks(page, { rootId: 'cv-main', what: 'the tax codes page', shot: 'tax-codes', targets: '.btn, input:not([type=hidden]):not([type=checkbox])' }, lang, name);
  const open = async (lang) => {
    await page.goto(base + '/catalog/tax-codes?lang=' + lang);
    await page.waitForSelector('[data-testid="tax-codes-page"]');
    await page.waitForFunction(() => window.htmx !== undefined && window.cvTaxCodesReady);
  };
  const rows = () => page.$$eval('[data-testid="tax-code-row"]', (rs) => rs.map((r) => r.dataset.name));
  const row = (name) => `[data-testid="tax-code-row"][data-name="${name}"]`;
  const msg = () => page.textContent('[data-testid="tax-code-msg"]');
  const save = async (path) => {
    const answered = page.waitForResponse((r) => r.url().endsWith(path) && r.request().method() === 'POST');
    await page.click('[data-testid="tax-code-save"]');
    return (await answered).status();
  };

  for (const lang of ['en', 'ar']) {
    await open(lang);
    const names = await rows();
    check(names.join('|') === 'Standard|Farm produce|Reduced', `highest rate first, ${lang}: ${names}`);
    const std = await page.textContent(`${row('Standard')} [data-testid="tax-code-rate-shown"]`);
    check(std.includes(lang === 'en' ? '19' : '١٩'), `the rate in the language's digits, ${lang}: ${std}`);
    check((await page.textContent(`${row('Reduced')} [data-testid="tax-code-takeaway-shown"]`)).trim() === '—', 'a dash without a takeaway rate');
    check(!(await page.isVisible('[data-testid="tax-code-active"]')), 'the active box shows only when editing');
    await looks(lang, 'list');
  }

  // Arabic still: a rate Germany's signing service does not know is refused in place.
  await page.fill('[data-testid="tax-code-name"]', 'Odd');
  await page.fill('[data-testid="tax-code-rate"]', '19,5');
  check(await save('/api/catalog/tax-codes') === 400, 'a German shop refuses 19.5');
  await page.waitForFunction(() => document.querySelector('[data-testid="tax-code-msg"]').textContent.startsWith('✗'));
  check((await msg()).includes('١٩') || (await msg()).includes('19'), 'the Arabic refusal names the rates: ' + (await msg()));
  check(!(await rows()).includes('Odd'), 'nothing was stored');
  check(await page.inputValue('[data-testid="tax-code-name"]') === 'Odd', 'the form keeps what was typed');
  await looks('ar', 'refused');

  // English: a new code, then the form is empty again.
  await open('en');
  await page.fill('[data-testid="tax-code-name"]', 'Eat-in food');
  await page.fill('[data-testid="tax-code-rate"]', '19');
  await page.fill('[data-testid="tax-code-takeaway"]', '7');
  check(await save('/api/catalog/tax-codes') === 200, 'the code is created');
  await page.waitForSelector(row('Eat-in food'));
  check((await msg()).startsWith('✓'), 'a tick after the save: ' + (await msg()));
  check(await page.inputValue('[data-testid="tax-code-name"]') === '', 'a successful create clears the form');
  check((await page.textContent(`${row('Eat-in food')} [data-testid="tax-code-takeaway-shown"]`)).includes('7'), 'with its takeaway rate');

  // Editing fills the form from the row; a rename onto another code is refused.
  await page.click(`${row('Reduced')} [data-testid="tax-code-edit"]`);
  check(await page.inputValue('[data-testid="tax-code-rate"]') === '7', 'the rate is filled in');
  check(await page.isVisible('[data-testid="tax-code-active"]') && await page.isChecked('[data-testid="tax-code-active"]'), 'an active code shows a ticked box');
  await page.fill('[data-testid="tax-code-name"]', 'Standard');
  check(await save('/api/catalog/tax-codes/update') === 400, 'a taken name is refused');
  await page.waitForFunction(() => document.querySelector('[data-testid="tax-code-msg"]').textContent.startsWith('✗'));
  check((await msg()).includes('A tax code with this name already exists'), 'the duplicate message: ' + (await msg()));
  await looks('en', 'editing');
  await page.fill('[data-testid="tax-code-name"]', 'Reduced rate');
  check(await save('/api/catalog/tax-codes/update') === 200, 'the rename is saved');
  await page.waitForSelector(row('Reduced rate'));
  check((await msg()).startsWith('✓'), 'a tick after the edit');

  // Deactivating keeps the code's name and rates.
  const toggled = page.waitForResponse((r) => r.url().endsWith('/api/catalog/tax-codes/update'));
  await page.click(`${row('Standard')} [data-testid="tax-code-toggle"]`);
  check((await toggled).status() === 200, 'the code is deactivated');
  await page.waitForSelector(`${row('Standard')}.inactive`);
  check((await page.textContent(`${row('Standard')} [data-testid="tax-code-toggle"]`)).trim() === 'Reactivate', 'an inactive code offers reactivation');
  await looks('en', 'saved');
  await open('ar');
  await looks('ar', 'saved');
});
