// The card readers settings screen in a real browser against the server at
// process.argv[2], signed in as a manager with the session token
// process.argv[3]; the reader process.argv[4] is held by a payment. A reader
// is added, renamed and moved to the top; removing the held one is refused;
// the picker shows the held reader busy and defaults to the one last used.
// Each state in English and Arabic at 1280x800 and 1024x768
// (CV_SCREENSHOT_DIR=<folder> keeps them).
'use strict';

const { check, run, answered, pageLooks } = require('./browser');

run(async (context, page) => {
  const [base, token, held] = process.argv.slice(2);
  await context.addCookies([{ name: 'cv_session', value: token, url: base }]);
  page.on('dialog', (d) => d.accept());
  const looks = (lang, name) => pageLooks(page, { rootId: 'card-readers', what: 'the card readers page', shot: 'card-readers', targets: '.btn' }, lang, name);
  const open = async (lang) => {
    await page.goto(base + '/settings/card-readers?lang=' + lang);
    await page.waitForSelector('[data-testid="card-readers-page"]');
  };
  const names = () => page.$$eval('[data-testid="card-reader-row"] .card-reader-name', (els) => els.map((e) => e.textContent.trim()));
  const message = () => page.textContent('[data-testid="card-readers-msg"]').then((t) => t.trim());
  // Every action swaps the body; the message of its answer is then in place.
  async function act(click, path) {
    const done = answered(page, (r) => r.url().includes(path) && r.request().method() === 'POST');
    await click();
    await done;
    await page.waitForSelector('[data-testid="card-readers-msg"]');
  }

  await open('en');
  check((await names()).join('|') === 'Counter reader|Back office', 'the readers in their order: ' + await names());
  await looks('en', 'list');

  await page.fill('[data-testid="card-reader-add"] input[name="name"]', 'Front');
  await page.selectOption('[data-testid="card-reader-add"] select[name="method_key"]', 'acme_card');
  await page.fill('[data-testid="card-reader-add"] input[name="reader_ref"]', 'tmr_front');
  await act(() => page.click('[data-testid="card-reader-add"] button[type="submit"]'), '/settings/card-readers');
  check((await message()) === 'Saved.', 'the add is saved: ' + await message());
  check((await names()).join('|') === 'Counter reader|Back office|Front', 'the new reader comes last: ' + await names());

  const front = '[data-testid="card-reader-row"]:has-text("Front")';
  await page.fill(`${front} input[name="name"]`, 'Front desk');
  await act(() => page.click(`${front} .card-reader-rename button`), '/settings/card-readers/');
  const desk = '[data-testid="card-reader-row"]:has-text("Front desk")';
  for (let i = 0; i < 2; i++) {
    await act(() => page.click(`${desk} button[hx-vals*="up"]`), '/settings/card-readers/');
  }
  check((await names()).join('|') === 'Front desk|Counter reader|Back office', 'renamed and moved to the top: ' + await names());
  await looks('en', 'saved');

  for (const lang of ['en', 'ar']) {
    await open(lang);
    await act(() => page.click(`[data-reader="${held}"] [data-testid="card-reader-remove"]`), '/remove');
    const kind = await page.getAttribute('[data-testid="card-readers-msg"]', 'data-kind');
    check(kind === 'error', `the removal is refused, ${lang}`);
    if (lang === 'en') check((await message()).startsWith('A payment is still using this reader'), 'it says why: ' + await message());
    check((await names()).includes('Counter reader'), `the held reader stays, ${lang}`);
    await looks(lang, 'in-use');
  }

  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/test/picker?lang=' + lang);
    await page.waitForSelector('[data-testid="card-reader-option"]');
    const rows = await page.$$eval('[data-testid="card-reader-option"]', (els) => els.map((e) => ({
      id: e.dataset.reader, disabled: e.getAttribute('aria-disabled') === 'true', checked: e.querySelector('input').checked, text: e.textContent })));
    check(rows.length === 3, `three readers to pick from, ${lang}`);
    check(rows.find((r) => r.id === held).disabled, `the held reader cannot be picked, ${lang}`);
    check(rows.find((r) => r.checked).text.includes('Back office'), `the reader last used is the default, ${lang}`);
    await pageLooks(page, { rootId: 'picker-host', what: 'the reader picker', shot: 'card-reader-picker', targets: '.btn' }, lang, 'picker');
  }
});
