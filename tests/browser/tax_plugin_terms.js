// The country's tax plug-in installed by the operator of a till the cloud
// does not know yet, in a real browser against the real program at
// process.argv[2]: the install registers the till, so the offer asks for the
// merchant terms; a confirmation without them is refused on the offer's own
// line and fetches nothing, one with them installs. Looked at in English and
// Arabic at both sizes.
'use strict';

const { check, run, firstRun, upsert, pageLooks, HANG_LIMIT_MS } = require('./browser');

const PIN = '1357';
const OFFER = { rootId: 'settings-data', what: 'the tax plug-in offer with the terms', shot: 'tax-plugin-terms', targets: 'button, a.btn, label.settings-check' };

async function showOffer(page, base, lang) {
  await page.goto(base + '/settings?lang=' + lang + '#settings-data');
  await page.waitForSelector('[data-testid="tax-plugin-tile"]');
  await page.click('[data-testid="tax-plugin-choose"]');
  await page.waitForSelector('[data-testid="tax-plugin-offer"]', { timeout: HANG_LIMIT_MS });
  await page.locator('[data-testid="tax-plugin-offer"]').scrollIntoViewIfNeeded();
}

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Corner Shop', PIN);
  await upsert(page, 'store.country', 'NL');

  for (const lang of ['en', 'ar']) {
    await showOffer(page, base, lang);
    check(await page.isVisible('[data-testid="tax-plugin-terms"]'), `${lang}: the offer asks for the merchant terms`);
    await pageLooks(page, OFFER, lang, 'ask');
  }

  await showOffer(page, base, 'en');
  await page.click('[data-testid="tax-plugin-install"]');
  await page.waitForFunction(() => {
    const line = document.querySelector('[data-testid="tax-plugin-install-msg"]');
    return line && line.textContent.trim() !== '';
  }, null, { timeout: HANG_LIMIT_MS });
  const refusal = await page.textContent('[data-testid="tax-plugin-install-msg"]');
  check(refusal.includes('Accept the Corvane Merchant Terms'), `without the terms the install is refused: ${refusal}`);
  check(await page.isVisible('[data-testid="tax-plugin-terms"]'), 'the offer stays for the operator to accept the terms');
  await pageLooks(page, OFFER, 'en', 'refused');

  await page.check('[data-testid="tax-plugin-terms"]');
  await page.click('[data-testid="tax-plugin-install"]');
  await page.waitForSelector('[data-testid="tax-plugin-installed"]', { timeout: HANG_LIMIT_MS });
  check((await page.textContent('[data-testid="tax-plugin-installed"]')).includes('The tax plug-in is installed.'),
    'with the terms accepted the install goes through');
});
