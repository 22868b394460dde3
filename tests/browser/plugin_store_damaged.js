// A damaged download from the plug-in store in a real browser, against the
// real program at process.argv[2] whose marketplace serves a package that
// does not match its checksum: the listing's message line says, in the
// operator's language, that the package was damaged on the way and may be
// tried again, never the message key. Looked at in English and Arabic at
// both sizes.
'use strict';

const { check, run, firstRun, pageLooks, HANG_LIMIT_MS } = require('./browser');

const PIN = '1357';
const DETAIL = { rootId: 'store-detail', what: 'a store listing', shot: 'plugin-store', targets: 'a.btn, button, .store-terms' };
const KEY = 'plugins.install.error.checksum';
const TEXT = { en: require('../../locales/en.json')[KEY], ar: require('../../locales/ar.json')[KEY] };

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Corner Shop', PIN);
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/plugins/store/acme%2Flabels?lang=' + lang);
    await page.waitForSelector('[data-testid="store-download"]');
    // The terms are accepted with the first try, damaged or not.
    if (await page.isVisible('[data-testid="store-accept-terms"]')) await page.check('[data-testid="store-accept-terms"]');
    await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === '/api/plugins/store/download', { timeout: HANG_LIMIT_MS }),
      page.click('[data-testid="store-download"]'),
    ]);
    await page.waitForFunction(() => !document.querySelector('[data-testid="store-download"]').disabled, null,
      { timeout: HANG_LIMIT_MS });
    const said = (await page.textContent('[data-testid="store-msg"]')).trim();
    check(said === '\u2717 ' + TEXT[lang], `${lang}: the damaged download is said in words (got "${said}")`);
    await pageLooks(page, DETAIL, lang, 'damaged');
  }
});
