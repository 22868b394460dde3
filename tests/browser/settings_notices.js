// Drives Debian's chromium (headless, a fresh context) through the notices of
// the settings page and a plug-in's section, on the real program at
// process.argv[2] ("setup" as process.argv[3] runs the first run only): a
// German till set up with the administrator's PIN 1357 whose
// first run queued the German tax plug-in (its install retrying), whose
// signing-device order was refused, and with a plug-in that offers a
// settings section. The data card says no tax plug-in sets the takeaway
// rates yet, shows the install's chip and asks before
// the plug-in is dropped; Retry sends the order again and the block shows
// where it now stands; the plug-in's section loads its content once it is
// opened. English and Arabic at both sizes; CV_SCREENSHOT_DIR=<folder> keeps
// a screenshot of each.
'use strict';

const { check, run, firstRun, signIn, pageLooks, upsert, settled, HANG_LIMIT_MS } = require('./browser');

const ADMIN_PIN = '1357';
const TARGETS = 'button, .btn, select, input[type="search"], input[type="date"]';

run(async (context, page, problems) => {
  const base = process.argv[2];
  const ready = () => page.waitForFunction(() => window.htmx !== undefined);
  if (process.argv[3] === 'setup') {
    await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
    return;
  }
  await signIn(page, base, ADMIN_PIN);
  await upsert(page, 'store.country', 'DE');

  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/settings?lang=' + lang + '#settings-data');
    await ready();
    await page.waitForSelector('[data-testid="card-data"]:not([hidden])');
    check(await page.isVisible('[data-testid="tax-autoinstall-chip"]'), `the queued tax plug-in shows its install (${lang})`);
    check(await page.isVisible('[data-testid="tax-chip-detail"]'), `and why it retries (${lang})`);
    check(await page.isVisible('[data-testid="tse-retry"]'), `the refused order offers Retry (${lang})`);
    check(await page.isVisible('[data-testid="tax-switcher-missing"]'),
      `a German shop without a working tax plug-in is told so (${lang})`);
    await pageLooks(page, { rootId: 'settings-data', what: 'the data card', shot: 'settings-notices', targets: TARGETS },
      lang, 'data');
  }

  // Dropping the tax plug-in is confirmed first; saying no keeps it queued.
  await page.goto(base + '/settings?lang=en#settings-data');
  await ready();
  await page.waitForSelector('[data-testid="card-data"]:not([hidden])');
  const question = new Promise((resolve) => page.once('dialog', (d) => { resolve(d.message()); d.dismiss(); }));
  await page.click('[data-pending-plugin]:has([data-testid="tax-autoinstall-chip"]) [data-testid="pending-plugin-dismiss"]');
  let gaveUp;
  const asked = await Promise.race([question, new Promise((resolve) => { gaveUp = setTimeout(() => resolve(''), HANG_LIMIT_MS); })]);
  clearTimeout(gaveUp);
  await settled(page);
  check(asked === 'Don’t install Steuer DE? It won’t be installed automatically again.', 'the confirmation names the plug-in: ' + asked);
  check(await page.isVisible('[data-testid="tax-autoinstall-chip"]'), 'declining the question keeps the plug-in queued');

  // Retry sends the order again; without the cloud it waits to be sent.
  await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/settings/retry-tse-provisioning') && r.status() === 200),
    page.click('[data-testid="tse-retry"]'),
  ]);
  await page.waitForFunction(() => (document.querySelector('[data-testid="tse-message"]') || {}).textContent.includes('waiting to be sent'));
  check(!(await page.isVisible('[data-testid="tse-retry"]')), 'an order waiting to be sent has no Retry');
  check(await page.isVisible('[data-testid="tse-dismiss-blocked"]'), 'and a German order cannot be hidden');
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/settings?lang=' + lang + '#settings-data');
    await ready();
    await page.waitForSelector('[data-testid="card-data"]:not([hidden])');
    await pageLooks(page, { rootId: 'settings-data', what: 'the data card after Retry', shot: 'settings-notices', targets: TARGETS },
      lang, 'data-retried');
  }

  // The plug-in's section: a tile of its own, and its content loads once opened.
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/settings?lang=' + lang);
    await ready();
    await page.waitForSelector('[data-testid="settings-grid"]:not([hidden])');
    const tiles = await page.$$eval('.settings-tile', (els) => els.map((e) => e.dataset.cat));
    check(tiles.indexOf('plugins') === tiles.length - 2 && tiles[tiles.length - 1] === 'advanced',
      `the plug-ins tile comes just before the advanced one (${lang}): ${tiles.join(',')}`);
    const loads = [];
    const seen = (r) => { if (r.url().includes('/ui/slot/')) loads.push(r.url()); };
    page.on('request', seen);
    await page.click('.settings-tile[data-cat="plugins"]');
    await page.waitForSelector('[data-testid="card-plugin-section"]:not([hidden]) [data-testid="plugin-view-unavailable"]');
    check(loads.length === 1 && loads[0].includes('/ui/slot/settings.sections/acme.loyalty/points'),
      `the section loads its content once, when opened (${lang}): ${loads.join(',')}`);
    const id = await page.$eval('[data-testid="card-plugin-section"]', (el) => el.id);
    await pageLooks(page, { rootId: id, what: 'the plug-in section', shot: 'settings-notices', targets: TARGETS },
      lang, 'plugin-section');
    page.off('request', seen);
  }
});
