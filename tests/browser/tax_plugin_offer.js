// The country's tax plug-in installed by the operator in a real browser
// against the real program at process.argv[2]: the marketplace lists two
// plug-ins for the Netherlands from a verified publisher, so neither installed
// on its own; the settings page's tile shows the newest with its publisher,
// version, trust and every permission in words, and installs it only once
// confirmed. Looked at in English and Arabic at both sizes.
'use strict';

const { check, run, firstRun, upsert, pageLooks, HANG_LIMIT_MS } = require('./browser');

const PIN = '1357';
const OFFER = { rootId: 'settings-data', what: 'the tax plug-in offer', shot: 'tax-plugin-offer', targets: 'button, a.btn' };

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Corner Shop', PIN);
  await upsert(page, 'store.country', 'NL');

  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/settings?lang=' + lang + '#settings-data');
    await page.waitForSelector('[data-testid="tax-plugin-tile"]');
    await page.click('[data-testid="tax-plugin-choose"]');
    await page.waitForSelector('[data-testid="tax-plugin-offer"]', { timeout: HANG_LIMIT_MS });
    await page.locator('[data-testid="tax-plugin-offer"]').scrollIntoViewIfNeeded();
    const perms = await page.$$eval('[data-testid="tax-plugin-permissions"] li', (ls) => ls.map((l) => l.dataset.permission));
    check(perms.join(',') === 'sales:read,storage', `${lang}: every permission shown (${perms})`);
    check((await page.getAttribute('[data-testid="tax-plugin-offer"]', 'data-listing')) === 'com.example.tax-nl',
      `${lang}: the newest listing is offered`);
    if (lang === 'en') {
      const text = await page.textContent('[data-testid="tax-plugin-offer"]');
      for (const want of ['BTW Nederland', 'Corvane', '1.1.0', 'Read the till']) {
        check(text.includes(want), `the offer names ${want}: ${text}`);
      }
    }
    await pageLooks(page, OFFER, lang, 'confirm');
  }

  await page.goto(base + '/settings?lang=en#settings-data');
  await page.click('[data-testid="tax-plugin-choose"]');
  await page.waitForSelector('[data-testid="tax-plugin-install"]', { timeout: HANG_LIMIT_MS });
  await page.click('[data-testid="tax-plugin-install"]');
  await page.waitForSelector('[data-testid="tax-plugin-installed"]', { timeout: HANG_LIMIT_MS });
  check((await page.textContent('[data-testid="tax-plugin-installed"]')).includes('The tax plug-in is installed.'),
    'the install is confirmed');
});
