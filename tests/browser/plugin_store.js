// The plug-in store in a real browser against the real program at
// process.argv[2], whose marketplace is the test's fake: the grid with its
// tiers and chips, an unverified listing whose download waits for the
// merchant terms and a confirmation naming the publisher and every
// permission, then its install. Looked at in English and Arabic at both sizes.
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
    check(perms.join(',') === 'storage,devices:printer,view:sales_by_day', `${lang}: every permission listed (${perms})`);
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

  await page.click('[data-testid="store-install"]');
  await page.waitForSelector('[data-testid="store-confirm"][open]');
  await Promise.all([
    answered(page, '/api/plugins/store/install', 200),
    page.waitForNavigation({ timeout: HANG_LIMIT_MS }),
    page.click('[data-testid="store-confirm-ok"]'),
  ]);
  await page.waitForSelector('[data-testid="store-manage-link"]');
  check((await page.textContent('[data-testid="store-state"]')).includes('Installed'), 'installed after Install');
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/plugins/store/indie%2Ftips?lang=' + lang);
    await page.waitForSelector('[data-testid="store-manage-link"]');
    await pageLooks(page, DETAIL, lang, 'installed');
  }
  await page.goto(base + '/plugins?lang=en');
  await page.waitForSelector('[data-plugin-id="com.example.tips"]');
  check(await page.isVisible('[data-plugin-id="com.example.tips"] [data-testid="plugin-update"]'),
    'the listing it came from offers its newer version');
});
