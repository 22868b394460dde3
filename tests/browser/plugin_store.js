// The plug-in store in a real browser against the real program at
// process.argv[2], whose marketplace is the test's fake: the grid with its
// tiers and chips, an unverified listing whose download waits for the
// merchant terms and a confirmation naming the publisher and every
// permission, then its install behind the list of what its package itself
// asks (the network one held back, one the listing never named marked and
// left out), the network one granted from the card's link to the settings
// page, and the update's own list of what it newly asks. Looked at in
// English and Arabic at both sizes.
'use strict';

const { check, run, firstRun, pageLooks, HANG_LIMIT_MS } = require('./browser');

const PIN = '1357';
const GRID = { rootId: 'plugin-store', what: 'the plug-in store', shot: 'plugin-store', targets: 'a.btn, a.store-tile, button' };
const DETAIL = { rootId: 'store-detail', what: 'a store listing', shot: 'plugin-store', targets: 'a.btn, button, .store-terms' };

function answered(page, path, status) {
  return page.waitForResponse((r) => new URL(r.url()).pathname === path && r.status() === status,
    { timeout: HANG_LIMIT_MS });
}

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Corner Shop', PIN);

  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/plugins/store?lang=' + lang);
    await page.waitForSelector('[data-testid="store-tile"]');
    const tiles = await page.$$eval('[data-testid="store-tile"]', (ts) => ts.map((t) => t.getAttribute('href')));
    check(tiles.length === 3, `${lang}: one tile per listing (got ${tiles.length})`);
    if (lang === 'en') {
      const badge = (href) => page.textContent(`a[href="${href}"] [data-testid="store-badge"]`);
      check((await badge('/plugins/store/indie%2Ftips')).includes('Unverified'), 'an unknown publisher is unverified');
      check((await badge('/plugins/store/acme%2Flabels')).includes('Verified'), 'a verified publisher');
      check((await badge('/plugins/store/com.corvane.layout-salon')).includes('Corvane'), "the maker's own is official");
      check(await page.isVisible('a[href="/plugins/store/indie%2Ftips"] .store-initial'), 'a missing icon shows the lettermark');
      await page.click('[data-store-cat="payment"]');
      check(await page.isHidden('a[href="/plugins/store/acme%2Flabels"]'), 'the payment chip hides the others');
      await page.click('[data-store-cat=""]');
      await page.fill('[data-testid="store-search"]', 'zzz');
      check(await page.isVisible('[data-testid="store-no-matches"]'), 'a search without matches says so');
      await page.fill('[data-testid="store-search"]', 'SHELF');
      check(await page.isVisible('a[href="/plugins/store/acme%2Flabels"]') &&
        await page.isHidden('a[href="/plugins/store/indie%2Ftips"]'), 'the search matches name and description in any case');
      await page.fill('[data-testid="store-search"]', '');
    }
    await pageLooks(page, GRID, lang, 'grid');

    await page.goto(base + '/plugins/store/indie%2Ftips?lang=' + lang);
    await page.waitForSelector('[data-testid="store-card"]');
    const perms = await page.$$eval('[data-testid="store-permissions"] code', (cs) => cs.map((c) => c.textContent));
    check(perms.join(',') === 'storage,devices:printer,view:sales_by_day,net:api.tips.example,customers:read',
      `${lang}: every permission listed (${perms})`);
    await pageLooks(page, DETAIL, lang, 'listing');
  }

  await page.goto(base + '/plugins/store/indie%2Ftips?lang=en');
  await page.waitForSelector('[data-testid="store-download"]');
  let posts = 0;
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().includes('/api/plugins/store/')) posts++; });
  await page.click('[data-testid="store-download"]');
  check((await page.textContent('[data-testid="store-msg"]')).includes('Accept the Corvane Merchant Terms'),
    'the terms are asked for first');
  check(posts === 0, 'nothing is sent before the terms are ticked');

  await page.check('[data-testid="store-accept-terms"]');
  await page.click('[data-testid="store-download"]');
  await page.waitForSelector('[data-testid="store-confirm"][open]');
  const ask = await page.textContent('[data-testid="store-confirm"]');
  check(ask.includes('Indie Works') && ask.includes('devices:printer') && ask.includes('view:sales_by_day'),
    'the confirmation names the publisher and every permission');
  for (const lang of ['en']) await pageLooks(page, DETAIL, lang, 'confirm');
  await page.click('[data-testid="store-confirm-cancel"]');
  check(posts === 0 && !(await page.isDisabled('[data-testid="store-download"]')), 'cancelling sends nothing');

  await page.click('[data-testid="store-download"]');
  await Promise.all([
    answered(page, '/api/plugins/store/download', 200),
    page.waitForNavigation({ timeout: HANG_LIMIT_MS }),
    page.click('[data-testid="store-confirm-ok"]'),
  ]);
  await page.waitForSelector('[data-testid="store-install"]');
  check((await page.textContent('[data-testid="store-state"]')).includes('Downloaded'), 'downloaded after Download');

  // Before the install: what it asks, in the operator's language, the
  // network reach held back. Cancelling installs nothing.
  for (const lang of ['ar', 'en']) {
    await page.goto(base + '/plugins/store/indie%2Ftips?lang=' + lang);
    await page.waitForSelector('[data-testid="store-install"]');
    await page.click('[data-testid="store-install"]');
    await page.waitForSelector('[data-testid="store-consent"][open]');
    const asked = await page.$$eval('[data-testid="store-consent-permissions"] li', (ls) =>
      ls.map((l) => ({ name: l.dataset.permission, held: l.hasAttribute('data-held'), text: l.textContent,
        unlisted: !!l.querySelector('[data-testid="store-consent-unlisted"]') })));
    // What the downloaded package declares, not what the listing says.
    check(asked.map((a) => a.name).join(',') === 'storage,devices:printer,view:sales_by_day,net:api.tips.example,view:users',
      `${lang}: the install lists all the package asks (got ${asked.map((a) => a.name)})`);
    for (const a of asked) check(a.text.length > a.name.length + 10, `${lang}: ${a.name} is described`);
    check(asked.filter((a) => a.held).map((a) => a.name).join(',') === 'net:api.tips.example',
      `${lang}: only the network reach is held back`);
    check(asked.filter((a) => a.unlisted).map((a) => a.name).join(',') === 'view:users',
      `${lang}: what the listing never mentioned is marked`);
    check(await page.isVisible('[data-testid="store-consent-from-package"]'), `${lang}: it says the list is the package's own`);
    if (lang === 'ar') {
      check(!/Allow this plugin/.test(await page.textContent('[data-testid="store-consent"]')), 'ar: the list is in Arabic');
    }
    await pageLooks(page, DETAIL, lang, 'consent');
    if (lang === 'ar') {
      const before = posts;
      await page.click('[data-testid="store-consent-cancel"]');
      check(posts === before && await page.isVisible('[data-testid="store-install"]'), 'cancelling installs nothing');
    }
  }
  // What the listing never mentioned is left out.
  await page.uncheck('[data-testid="store-consent-permissions"] li[data-permission="view:users"] input');
  await Promise.all([
    answered(page, '/api/plugins/store/install', 200),
    page.waitForNavigation({ timeout: HANG_LIMIT_MS }),
    page.click('[data-testid="store-consent-ok"]'),
  ]);
  await page.waitForSelector('[data-testid="store-manage-link"]');
  check((await page.textContent('[data-testid="store-state"]')).includes('Installed'), 'installed after Install');
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/plugins/store/indie%2Ftips?lang=' + lang);
    await page.waitForSelector('[data-testid="store-manage-link"]');
    await pageLooks(page, DETAIL, lang, 'installed');
  }
  const CARD = '[data-plugin-id="com.example.tips"]';
  const PLUGINS = { rootId: 'plugins-page', what: 'the plug-ins page', shot: 'plugin-store', targets: 'a.btn, button, summary' };
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/plugins?lang=' + lang);
    await page.waitForSelector(`${CARD} [data-testid="plugin-not-granted"]`);
    const pending = await page.textContent(`${CARD} [data-testid="plugin-not-granted"]`);
    if (lang === 'en') check(pending.includes('2 permissions it asks are not granted yet'), `the card says what waits (got "${pending}")`);
    check(await page.isVisible(`${CARD} [data-testid="plugin-update"]`), `${lang}: the listing it came from offers its newer version`);
    await page.click(`${CARD} [data-testid="plugin-update"]`);
    await page.waitForSelector('[data-testid="plugins-consent"][open]');
    const asks = await page.$$eval('[data-testid="plugins-consent-permission"] code', (cs) => cs.map((c) => c.textContent));
    check(asks.join(',') === 'customers:read', `${lang}: the update shows what it newly asks (got ${asks})`);
    await pageLooks(page, PLUGINS, lang, 'update-consent');
    await page.click('[data-testid="plugins-consent-cancel"]');
    await pageLooks(page, PLUGINS, lang, 'not-granted');
  }
  // The card leads to the grant controls.
  await page.goto(base + '/plugins?lang=en');
  await page.waitForSelector(`${CARD} [data-testid="plugin-grant-link"]`);
  await page.click(`${CARD} [data-testid="plugin-grant-link"]`);
  await page.waitForURL(/\/plugins\/com\.example\.tips\/settings/, { timeout: HANG_LIMIT_MS });
  const grant = '[data-testid="ps-perm"]:has(code:text-is("net:api.tips.example")) [data-testid="ps-perm-grant"]';
  await page.waitForSelector(grant);
  await Promise.all([
    answered(page, '/api/plugins/permissions/grant', 200),
    page.waitForNavigation({ timeout: HANG_LIMIT_MS }),
    page.click(grant),
  ]);
  await page.goto(base + '/plugins?lang=en');
  await page.waitForSelector(`${CARD} [data-testid="plugin-not-granted"]`);
  check((await page.textContent(`${CARD} [data-testid="plugin-not-granted"]`)).includes('1 permission it asks is not granted yet'),
    'what was left out at the install still waits for a manager');
});
