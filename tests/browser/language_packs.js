// The marketplace's language packs and tax plug-in in a real browser against
// the real program at process.argv[2], whose marketplace is the test's fake
// (it lists a Dutch language pack and two tax plug-ins for France, and hands
// out no download): the wizard's language step offers Dutch for download and,
// the install failing, says it goes on in the background; the tax step offers
// France's plug-in, queues it while the shop has no name, and a skip warns on
// the names step. After the set-up the settings page's Language card offers
// Dutch under "More languages (download)", and a save of it shows the
// download chip. Looked at in English and Arabic at both sizes. Without the
// argument "setup" (the marketplace now hands the pack out), a save of Dutch
// downloads it and the chip switches the shop to it.
'use strict';

const { check, run, screens, layoutWithin, finishWizard, signIn, HANG_LIMIT_MS } = require('./browser');

const PIN = '2468';

run(async (context, page) => {
  const base = process.argv[2];
  if (process.argv[3] !== 'setup') {
    await signIn(page, base, PIN);
    await page.goto(base + '/settings?lang=en#settings-language');
    await page.selectOption('[data-testid="language-select"]', 'nl');
    await Promise.all([page.waitForEvent('load', { timeout: HANG_LIMIT_MS }),
      page.click('[data-testid="card-language"] button[type="submit"]')]);
    // The chip polls until the pack is there, then saves it as the shop's language and reloads.
    await page.waitForFunction(() => {
      const s = document.querySelector('[data-testid="language-select"]');
      return s && s.value === 'nl-NL';
    }, null, { timeout: HANG_LIMIT_MS });
    check(await page.locator('[data-testid="language-install-chip"]').count() === 0, 'the chip is gone once applied');
    return;
  }
  const shown = async (n) => page.waitForSelector(`[data-testid="setup-step-${n}"]:not([hidden])`);
  async function look(locale, name) {
    const found = await layoutWithin(page, '.setup-card', 'button, select, input[type="text"]');
    check(found.broken.length === 0, `${name} in ${locale}: no word broken (${found.broken.join(', ')})`);
    check(found.small.length === 0, `${name} in ${locale}: targets a finger can hit (${found.small.join(', ')})`);
    await screens(page, locale, name);
  }

  for (const locale of ['en', 'ar']) {
    await page.goto(base + '/setup?lang=' + locale);
    await shown(1);
    check(await page.locator('[data-testid="setup-language-download-nl"]').count() === 1,
      `${locale}: the language step offers the catalogue's Dutch`);
    check(await page.isHidden('[data-testid="setup-language-apply"]'), 'no Apply before a download is picked');
    await page.selectOption('[data-testid="setup-language"]', 'nl');
    await page.waitForSelector('[data-testid="setup-language-apply"]:not([hidden])');
    check(new URL(page.url()).searchParams.get('lang') === locale, 'picking a download does not leave the page');
    await look(locale, 'setup-language-download');
  }

  // Apply: the fake hands out no download, so the pack joins the background retry.
  await Promise.all([page.waitForURL(/install_pending=nl/, { timeout: HANG_LIMIT_MS }),
    page.click('[data-testid="setup-language-apply"]')]);
  check(new URL(page.url()).searchParams.get('lang') === 'ar', 'the wizard stays in the language it was in');
  check((await page.textContent('[data-testid="setup-lang-install-pending"]')).includes('Nederlands'),
    'the step says the download goes on, naming the language in itself');
  await look('ar', 'setup-language-pending');

  for (const locale of ['en', 'ar']) {
    await page.goto(base + '/setup?lang=' + locale);
    await shown(1);
    await page.click('[data-testid="setup-next-1"]');
    await shown(2);
    if (await page.isVisible('[data-testid="setup-country-show-all"]')) await page.click('[data-testid="setup-country-show-all"]');
    await page.click('[data-testid="setup-country-FR"]');
    await page.click('[data-testid="setup-next-2"]');
    await shown(3);
    check(await page.isVisible('[data-testid="setup-tax-tile-FR"]'), `${locale}: France's tax plug-in is offered`);
    check(await page.isHidden('[data-testid="setup-tse-legal-name"]'), 'the German business identity is not asked');
    await look(locale, 'setup-tax-plugin');
  }

  // Installing before the shop has a name only queues it.
  await Promise.all([page.waitForURL(/tax_plugin_pending=1/, { timeout: HANG_LIMIT_MS }),
    page.click('[data-testid="setup-tax-install-FR"]')]);
  await shown(3);
  check(await page.isVisible('[data-testid="setup-tax-tile-FR"] [data-testid="setup-tax-note"]'), 'the tile says it is queued');
  await look('ar', 'setup-tax-plugin-pending');

  // A skip moves on to the names with a warning.
  await Promise.all([page.waitForURL(/tax_plugin_skip_ack=1/, { timeout: HANG_LIMIT_MS }),
    page.click('[data-testid="setup-tse-skip"]')]);
  await shown(4);
  check(await page.isVisible('[data-testid="setup-tax-skip-warning"]'), 'the names step warns of the skipped plug-in');
  await page.fill('[data-testid="setup-store-name"]', 'Coin du Marché');
  await page.fill('[data-testid="setup-till-name"]', 'Caisse 1');
  await look('ar', 'setup-tax-skipped');
  await finishWizard(page, PIN);

  // The settings page's Language card offers the pack; a save queues it.
  await page.goto(base + '/settings?lang=en#settings-language');
  const card = '[data-testid="card-language"]';
  await page.waitForSelector(card);
  check(await page.locator(`${card} [data-testid="language-download-group"] option[value="nl"]`).count() === 1,
    'the Language card offers Dutch for download');
  await page.selectOption('[data-testid="language-select"]', 'nl');
  await Promise.all([page.waitForEvent('load', { timeout: HANG_LIMIT_MS }),
    page.click(`${card} button[type="submit"]`)]);
  const chip = '[data-testid="language-install-chip"][data-state="installing"]';
  for (const locale of ['en', 'ar']) {
    await page.goto(base + '/settings?lang=' + locale + '#settings-language');
    await page.waitForSelector(chip, { timeout: HANG_LIMIT_MS });
    check(await page.getAttribute(chip, 'role') === 'status', 'the chip is a status');
    await page.locator(card).scrollIntoViewIfNeeded();
    await screens(page, locale, 'settings-language-download');
  }
  check((await page.textContent(chip)).includes('Nederlands'), 'the chip names the language in itself');
});
