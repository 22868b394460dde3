// A plug-in's settings page in a real browser against the real program at
// process.argv[2]: a manager imports the package at process.argv[3], opens
// its settings, sees a field appear for one choice, saves an address with
// user info (refused, nothing saved) and then a good one; switched off, the
// page still goes by its labels and saves; uninstalled while open, a save
// says so. Looked at in English and Arabic at both sizes.
'use strict';

const { check, run, firstRun, importPlugin, pageLooks, answered, HANG_LIMIT_MS } = require('./browser');

function answer(page, path, status) {
  return answered(page, (r) => new URL(r.url()).pathname === path && r.status() === status);
}

const PIN = '1357';
const LOOK = { rootId: 'plugin-settings-page', what: 'the plug-in settings page', shot: 'plugin-settings', targets: 'a.btn, button, select, input' };
const PAGE = '/plugins/com.example.pay/settings';
const SAVE = '/api/plugins/com.example.pay/settings';

async function visible(page, testid) {
  return page.$eval(`[data-testid="${testid}"]`, (el) => !el.closest('[hidden]'));
}

run(async (context, page, problems) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Corner Shop', PIN);
  await importPlugin(page, base, process.argv[3]);

  await page.goto(base + PAGE + '?lang=en');
  await page.waitForSelector('[data-testid="ps-form"]');
  check(await page.$('[data-testid="ps-tab-_general"]'), 'the settings without a tab are under General');
  check(await page.$('[data-testid="ps-tab-conn"]'), 'the declared tab is drawn');
  check(!(await visible(page, 'ps-input-test_account')), 'the test account field is hidden while the mode is live');
  await page.selectOption('[data-testid="ps-input-mode"]', 'test');
  check(await visible(page, 'ps-input-test_account'), 'choosing the test mode shows its field');
  await page.fill('[data-testid="ps-input-test_account"]', 'T-100');
  await pageLooks(page, LOOK, 'en', 'form');

  // Wide enough for tabs: one section at a time, the arrow keys move between them.
  check(!(await page.isVisible('[data-testid="ps-input-endpoint"]')), 'the connection section waits behind its tab');
  await page.focus('.ps-tabstrip [data-tab="_general"]');
  await page.keyboard.press('ArrowRight');
  check(await page.isVisible('[data-testid="ps-input-endpoint"]'), 'the arrow key opens the next section');
  check(!(await page.isVisible('[data-testid="ps-input-mode"]')), 'and closes the first');
  await page.fill('[data-testid="ps-input-endpoint"]', 'https://user:pw@pay.example');
  await Promise.all([answer(page, SAVE, 422), page.click('[data-testid="ps-save"]')]);
  await page.waitForSelector('[data-testid="ps-err-endpoint"]');
  check((await page.textContent('[data-testid="ps-msg"]')).includes('Nothing was saved'), 'a refused save says nothing was saved');
  check(await visible(page, 'ps-input-test_account'), 'the refused form keeps what was chosen');
  check((await page.inputValue('[data-testid="ps-input-test_account"]')) === 'T-100', 'and what was typed');
  check((await page.textContent('[data-testid="ps-tab-conn"] summary')).includes('1'), 'the tab counts its error');
  await pageLooks(page, LOOK, 'en', 'refused');

  await page.fill('[data-testid="ps-input-endpoint"]', 'https://pay.example:8443/api');
  await page.fill('[data-testid="ps-input-api_key"]', 'sk-test-42');
  await Promise.all([answer(page, SAVE, 200), page.click('[data-testid="ps-save"]')]);
  await page.waitForFunction(() => document.querySelector('[data-testid="ps-msg"]').textContent.includes('✓'),
    null, { timeout: HANG_LIMIT_MS });
  check(!(await page.content()).includes('sk-test-42'), 'the saved key is never drawn again');
  await page.goto(base + PAGE + '?lang=en');
  await page.waitForSelector('[data-testid="ps-form"]');
  check((await page.inputValue('[data-testid="ps-input-endpoint"]')) === 'https://pay.example:8443/api', 'the address was saved');
  check((await page.inputValue('[data-testid="ps-input-test_account"]')) === 'T-100', 'with the test account');
  check((await page.textContent('[data-testid="ps-perm-target"]')).includes('pay.example'), 'the address permission reaches the saved host');
  await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/api/plugins/permissions/grant' && r.status() === 200,
      { timeout: HANG_LIMIT_MS }),
    page.waitForNavigation({ timeout: HANG_LIMIT_MS }),
    page.click('[data-testid="ps-perm-grant"]'),
  ]);
  await page.waitForSelector('[data-testid="ps-perm-revoke"]');

  await page.goto(base + PAGE + '?lang=ar');
  await page.waitForSelector('[data-testid="ps-form"]');
  await pageLooks(page, LOOK, 'ar', 'form');

  // Switched off, it keeps its page: its name, its labels and tabs, a line
  // that says it is off, and a save that goes through.
  const act = (action) => page.evaluate(async (url) => (await fetch(url, { method: 'POST' })).status,
    '/api/plugins/com.example.pay/' + action);
  check(await act('disable') === 200, 'the plug-in is switched off');
  for (const lang of ['en', 'ar']) {
    await page.goto(base + PAGE + '?lang=' + lang);
    await page.waitForSelector('[data-testid="ps-switched-off"]');
    check((await page.textContent('[data-testid="ps-plugin-name"]')).trim() === 'Card Terminal', `switched off, it goes by its name, ${lang}`);
    check(await page.$('[data-testid="ps-tab-conn"]'), `and its tabs, ${lang}`);
    await pageLooks(page, LOOK, lang, 'switched-off');
  }
  await page.goto(base + PAGE + '?lang=en');
  await page.waitForSelector('[data-testid="ps-switched-off"]');
  check((await page.textContent('label[for="ps-mode"]')).trim() === 'Mode', 'its fields go by their labels');
  await page.fill('[data-testid="ps-input-test_account"]', 'T-200');
  await Promise.all([answer(page, SAVE, 200), page.click('[data-testid="ps-save"]')]);
  await page.waitForFunction(() => document.querySelector('[data-testid="ps-msg"]').textContent.includes('✓'),
    null, { timeout: HANG_LIMIT_MS });

  // Uninstalled while its page is open: a save names it and says where it
  // comes back. Imported again for the next language.
  for (const [lang, words] of [['en', 'Card Terminal\u2069 is no longer installed'], ['ar', 'متجر الإضافات']]) {
    if (lang !== 'en') await importPlugin(page, base, process.argv[3]);
    await page.goto(base + PAGE + '?lang=' + lang);
    await page.waitForSelector('[data-testid="ps-form"]');
    check(await act('uninstall') === 200, `the plug-in is uninstalled, ${lang}`);
    await Promise.all([answer(page, SAVE, 404), page.click('[data-testid="ps-save"]')]);
    await page.waitForFunction(() => document.querySelector('[data-testid="ps-msg"]').textContent.includes('✗'),
      null, { timeout: HANG_LIMIT_MS });
    const said = await page.textContent('[data-testid="ps-msg"]');
    check(said.includes(words), `the refused save says it is gone and where it comes back, ${lang}: ${said}`);
    // htmx reports the refusal on the console, a little after the answer; that one is the point here.
    const isRefusal = (p) => /Response Status Error Code 404 from \/api\/plugins\/com\.example\.pay\/settings/.test(p);
    for (const until = Date.now() + HANG_LIMIT_MS; Date.now() < until && !problems.some(isRefusal);) {
      await page.waitForTimeout(50);
    }
    if (problems.findIndex(isRefusal) >= 0) problems.splice(problems.findIndex(isRefusal), 1);
    await pageLooks(page, LOOK, lang, 'uninstalled');
  }
});
