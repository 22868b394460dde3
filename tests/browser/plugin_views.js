// A plug-in's page in a real browser against the real program at
// process.argv[2]: the plug-in's view (a text with markup in it, a paged
// table with a money column, a form with a money field) drawn by the till,
// an amount that does not read posted and answered by the plug-in, then one
// that does, which sends the operator to the plug-in's other page; then a
// question asked in the plug-in's chat; the page reached from the menu, the
// sale screen's button opening it in the overlay, and a panel of the
// settings page's slot, and a long job's progress. Looked at in English and
// Arabic at both window sizes.
'use strict';

const { check, run, answered, firstRun, skipTour, pageLooks, HANG_LIMIT_MS } = require('./browser');

const ADMIN_PIN = '1357';
const VIEW = { rootId: 'plugin-view', what: 'the plug-in page', shot: 'plugin-view', targets: 'a.btn, button, input' };
const PAGE = '/plugin/acme/report';

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
  await skipTour(page);

  // The plug-in's page is in the menu.
  await page.goto(base + '/menu?lang=en');
  const TILE = `a.menu-tile[data-href="${PAGE}"]`;
  await page.waitForSelector(TILE);
  await Promise.all([page.waitForURL('**' + PAGE, { timeout: HANG_LIMIT_MS }), page.click(TILE)]);
  await page.waitForSelector('[data-testid="plugin-view-form"]');
  check(new URL(page.url()).pathname === PAGE, 'the menu leads to the plug-in\'s page');

  for (const lang of ['ar', 'en']) {
    await page.goto(base + PAGE + '?lang=' + lang);
    await page.waitForSelector('[data-testid="plugin-view-form"]');
    await page.waitForFunction(() => window.htmx !== undefined);
    check((await page.textContent('#plugin-view-title')).trim() === 'Stock report', `the view's title heads the page in ${lang}`);
    check((await page.textContent('#plugin-view p')).includes('<script>alert(1)</script>'), `markup shows as text in ${lang}`);
    check(await page.$$eval('#plugin-view [data-testid="plugin-view-table"] td.num', (c) => c.length) === 1,
      `the money cell aligns as a number in ${lang}`);
    check(await page.inputValue('input[name="price"]') === '5.00', `the money field holds its prefill in ${lang}`);
    await pageLooks(page, VIEW, lang, 'view');
  }

  // An amount that does not read: the plug-in hears of it and answers.
  await page.fill('input[name="price"]', '12,5x');
  await Promise.all([answered(page, (r) => new URL(r.url()).pathname === PAGE && r.request().method() === 'POST'),
    page.click('[data-testid="plugin-view-form"] button[type="submit"]')]);
  await page.waitForFunction(() => document.querySelector('#plugin-view').textContent.includes('price invalid'),
    null, { timeout: HANG_LIMIT_MS });
  await pageLooks(page, VIEW, 'en', 'invalid');

  // A good amount: the plug-in sends the operator to its other page.
  await page.goto(base + PAGE + '?lang=en');
  await page.waitForSelector('[data-testid="plugin-view-form"]');
  await page.waitForFunction(() => window.htmx !== undefined);
  await page.fill('input[name="price"]', '12,50');
  await Promise.all([page.waitForURL('**/plugin/acme/done', { timeout: HANG_LIMIT_MS }),
    page.click('[data-testid="plugin-view-form"] button[type="submit"]')]);
  await page.waitForSelector('[data-testid="plugin-view-form"]');
  check(new URL(page.url()).pathname === '/plugin/acme/done', 'the redirect lands on the plug-in\'s own page');

  // A conversation: the question goes to the plug-in with the history the page holds.
  const CHAT = { rootId: 'plugin-view', what: 'the chat', shot: 'plugin-chat', targets: 'button, input' };
  for (const lang of ['ar', 'en']) {
    await page.goto(base + '/plugin/acme/chat?lang=' + lang);
    await page.waitForSelector('[data-testid="plugin-chat"] input[name="question"]');
    await page.waitForFunction(() => window.htmx !== undefined);
    await page.fill('input[name="question"]', 'How many colas');
    await Promise.all([answered(page, (r) => new URL(r.url()).pathname === '/plugin/acme/chat' && r.request().method() === 'POST'),
      page.click('[data-testid="plugin-chat"] button[type="submit"]')]);
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="plugin-chat-turn"]').length === 3,
      null, { timeout: HANG_LIMIT_MS });
    check((await page.textContent('[data-testid="plugin-chat"]')).includes('You asked: How many colas (history kept)'),
      `the answer knows the conversation in ${lang}`);
    await pageLooks(page, CHAT, lang, 'answered');
  }

  // The sale screen's button opens the view in the overlay beside the sale;
  // its form answers into it and Escape hides it again.
  const OVERLAY = { rootId: 'plugin-overlay', what: 'the overlay', shot: 'plugin-overlay', targets: 'a.btn, button, input' };
  const OPENER = '[data-testid="plugin-overlay-button"]';
  for (const lang of ['ar', 'en']) {
    await page.goto(base + '/?lang=' + lang);
    await page.waitForSelector(OPENER);
    await page.waitForFunction(() => window.htmx !== undefined);
    await Promise.all([answered(page, (r) => new URL(r.url()).pathname === PAGE && r.request().method() === 'GET'),
      page.click(OPENER)]);
    await page.waitForSelector('#plugin-overlay-view [data-testid="plugin-view-form"]');
    check(await page.isVisible('#plugin-overlay'), `the overlay shows in ${lang}`);
    check((await page.textContent('#plugin-overlay-title')).trim() === 'Stock report', `the overlay is titled by its button in ${lang}`);
    check(await page.evaluate(() => document.activeElement.id) === 'plugin-overlay-close', `the focus is on its close button in ${lang}`);
    check(await page.getAttribute(OPENER, 'aria-expanded') === 'true', `the button says it is open in ${lang}`);
    check(await page.isVisible('[data-testid="plugin-buttons"]'), `the sale screen stays beside it in ${lang}`);
    await pageLooks(page, OVERLAY, lang, 'open');
    await page.fill('#plugin-overlay-view input[name="price"]', '12,5x');
    await Promise.all([answered(page, (r) => new URL(r.url()).pathname === PAGE && r.request().method() === 'POST'),
      page.click('#plugin-overlay-view [data-testid="plugin-view-form"] button[type="submit"]')]);
    await page.waitForFunction(() => document.querySelector('#plugin-overlay-view').textContent.includes('price invalid'),
      null, { timeout: HANG_LIMIT_MS });
    await page.focus('#plugin-overlay-close');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#plugin-overlay', { state: 'hidden' });
    check(await page.getAttribute(OPENER, 'aria-expanded') === 'false', `closing gives the button back in ${lang}`);
    check(await page.evaluate(() => document.activeElement.getAttribute('data-testid')) === 'plugin-overlay-button',
      `the focus returns to the button in ${lang}`);
  }

  // An action answered with a long job: the view shows its progress and polls.
  for (const lang of ['ar', 'en']) {
    await page.goto(base + '/plugin/acme/job?lang=' + lang);
    await page.waitForSelector('[data-testid="plugin-view-form"]');
    await page.waitForFunction(() => window.htmx !== undefined);
    await Promise.all([answered(page, (r) => new URL(r.url()).pathname === '/plugin/acme/job' && r.request().method() === 'POST'),
      page.evaluate(() => window.htmx.ajax('POST', '/plugin/acme/job', { target: '#plugin-view', swap: 'innerHTML', values: { _action: 'hold' } }))]);
    await page.waitForSelector('#plugin-view [data-testid="plugin-job-poll"] progress');
    check((await page.getAttribute('[data-testid="plugin-job-poll"]', 'hx-get')).startsWith('/plugin/acme/job?_job='),
      `the progress polls its own page in ${lang}`);
    await pageLooks(page, { rootId: 'plugin-view', what: 'the job\'s progress', shot: 'plugin-job', targets: 'a.btn, button' }, lang, 'running');
  }

  // The settings page draws the plug-in's panel in its slot, in the section
  // named after the entry's id.
  const id = 'settings-plugin-' + require('crypto').createHash('sha256').update('acme\0shelf').digest('hex').slice(0, 16);
  for (const lang of ['ar', 'en']) {
    await page.goto(base + '/settings?lang=' + lang + '#' + id);
    await page.waitForSelector(`#${id} [data-testid="plugin-slot-entry"] [data-testid="plugin-view-table"]`, { timeout: HANG_LIMIT_MS });
    check((await page.textContent('#' + id)).includes('Shelf check'), `the panel's card carries the entry's label in ${lang}`);
    await pageLooks(page, { rootId: id, what: 'the settings slot', shot: 'plugin-settings-slot', targets: 'a.btn, button, input' },
      lang, 'panel');
  }
  // Its table's next page answers into the panel; the settings page stays.
  await Promise.all([answered(page, (r) => new URL(r.url()).pathname === '/plugin/acme/shelf' && r.request().method() === 'GET'),
    page.click(`#${id} .plugin-view-paging a.btn`)]);
  await page.waitForSelector(`#${id} [data-testid="plugin-slot-entry"] [data-testid="plugin-view-table"]`);
  check(new URL(page.url()).pathname === '/settings', 'paging the panel keeps the settings page');
});
