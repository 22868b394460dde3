// The cloud status screens against the fresh till at process.argv[2] with a
// fake cloud behind it: the wizard's join block refuses a wrong code, then a
// pairing code joins the shop and "Your shop" fills the wizard (English and
// Arabic); the administrator finishes it, sees the registration card on the
// settings page, finds the move request (process.argv[3]) in the status bar,
// declines it on its review page with a manager PIN, sees the cloud link's
// row on the tills page, is asked before a pairing code would replace its
// working connection, and stops the till's check-ins from the card. Each
// screen in English and Arabic at 1280x800 and
// 1024x768 (CV_SCREENSHOT_DIR=<folder> keeps them).
'use strict';

const { check, run, answered, settled, screens, layoutWithin, pageLooks, finishWizard, pageAnswers, HANG_LIMIT_MS } = require('./browser');

const PIN = '2468';

run(async (context, page) => {
  const [base, moveID] = process.argv.slice(2);
  const shown = (n) => page.waitForSelector(`[data-testid="setup-step-${n}"]:not([hidden])`);

  // A wrong code answers in the join block and holds nothing.
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/setup?lang=' + lang);
    await shown(1);
    await page.click('[data-testid="setup-join-open"]');
    await shown(99);
    await page.check('[data-testid="setup-join-role-main"]');
    await page.fill('[data-testid="setup-join-code"]', 'WRONG-CODE');
    await page.fill('[data-testid="setup-join-name"]', 'Counter');
    const done = answered(page, (r) => r.url().endsWith('/api/setup/cloud-pair'));
    await page.click('[data-testid="setup-join-pair"]');
    await done;
    await page.waitForSelector('#setup-join-msg .error');
    const found = await layoutWithin(page, '.setup-card', 'button, input[type="text"]');
    check(found.small.length === 0, `join targets a finger can hit in ${lang}: ${found.small}`);
    check(found.broken.length === 0, `no word broken in the join block, ${lang}: ${found.broken}`);
    await screens(page, lang, 'cloud-join-refused');
  }

  // The right code: the page comes back on "Your shop".
  await page.fill('[data-testid="setup-join-code"]', 'JOIN-1');
  await Promise.all([page.waitForURL(/\/setup$/), page.click('[data-testid="setup-join-pair"]')]);
  for (const lang of ['ar', 'en']) {
    await page.goto(base + '/setup?lang=' + lang);
    await shown(4);
    check((await page.textContent('[data-testid="setup-cloud-shop-name"]')).trim() === 'Harbour Café', 'the cloud shop name');
    check(await page.inputValue('[data-testid="setup-store-name"]') === 'Harbour Café', 'the name is filled in');
    check(await page.inputValue('[data-testid="setup-till-name"]') === 'Counter', 'the till keeps the typed name');
    await screens(page, lang, 'cloud-your-shop');
  }
  await finishWizard(page, PIN);

  // The registration card; the move request arrives with a check-in.
  const card = async (lang) => {
    await page.goto(base + '/settings?lang=' + lang + '#registration');
    await page.waitForSelector('[data-testid="registration-card-body"]');
  };
  await card('en');
  check(await page.getAttribute('[data-testid="registration-card-body"]', 'data-state') === 'registered', 'joined and registered');
  const fp = (await page.textContent('[data-testid="registration-fingerprint"]')).trim();
  check(/^([0-9a-f]{4} ){7}[0-9a-f]{4}$/.test(fp), 'the key fingerprint in eight groups of four: ' + fp);
  await pageAnswers(page, async () => (await (await fetch('/ui/move-pending-chip')).text()).includes('/settings/cloud/move/'),
    null, 'the move request on the status bar');
  for (const lang of ['en', 'ar']) {
    await card(lang);
    await page.locator('#registration').scrollIntoViewIfNeeded();
    await pageLooks(page, { rootId: 'registration', what: 'the registration card', shot: 'cloud', targets: '.btn, label.settings-switch, input[name="code"]' }, lang, 'registration');
  }

  // The review page: the name typed in another case, a fresh PIN, then the decline.
  for (const lang of ['en', 'ar']) {
    await page.goto(base + `/settings/cloud/move/${moveID}?lang=${lang}`);
    await page.waitForSelector('[data-testid="move-approve-form"]');
    check((await page.textContent('[data-testid="move-into"]')).includes('مقهى الميناء'), 'the target shop by its name');
    await pageLooks(page, { rootId: 'move-actions', what: 'the move page', shot: 'cloud', targets: '.btn, input[type="text"]' }, lang, 'move');
  }
  await page.goto(base + `/settings/cloud/move/${moveID}?lang=en`);
  await page.fill('[data-testid="move-target-name"]', 'Another shop');
  await page.click('[data-testid="move-approve"]');
  await page.waitForFunction(() => document.getElementById('move-msg').textContent.includes("doesn't match"));
  await page.click('[data-testid="move-decline"]');
  await page.waitForSelector('[data-testid="elevation-dialog"][open]');
  await screens(page, 'en', 'cloud-move-pin');
  await page.fill('[data-testid="elevation-pin"]', PIN);
  await page.click('[data-testid="elevation-submit"]');
  await page.waitForFunction(() => document.getElementById('move-msg').textContent.includes('Declined.'));
  check(await page.locator('#move-actions').isHidden(), 'the forms go once decided');

  // The tills roster's cloud link row: this shop's tier checks in periodically.
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/tills?lang=' + lang);
    await page.waitForSelector('[data-testid="tills-cloud-link"][data-cloud-link-state="periodic"]', { timeout: HANG_LIMIT_MS });
    check((await page.textContent('[data-testid="tills-cloud-link"]')).trim().length > 20, 'the link is put in words');
    await pageLooks(page, { rootId: 'tills-page', what: 'the tills page', shot: 'cloud', targets: 'button, input' }, lang, 'tills-cloud-link');
  }

  // Pairing by code from the card: a connected till asks first, naming its
  // shop and the code; cancelling sends nothing.
  let pairPosts = 0;
  page.on('request', (r) => { if (r.url().endsWith('/api/enrol/pair')) pairPosts++; });
  for (const lang of ['en', 'ar']) {
    await card(lang);
    pairPosts = 0;
    await page.fill('[data-testid="pair-code"]', 'JOIN-2');
    await page.click('[data-testid="pair-submit"]');
    await page.waitForSelector('#confirm-modal [data-testid="confirm-dialog"][open]');
    const body = await page.textContent('#confirm-modal [data-testid="confirm-dialog"]');
    check(body.includes('JOIN-\u2060'), `the confirmation names the code unbroken, ${lang}`);
    await screens(page, lang, 'cloud-pair-confirm');
    await page.click('#confirm-modal [data-testid="confirm-cancel"]');
    await page.waitForSelector('#confirm-modal [data-testid="confirm-dialog"]', { state: 'hidden' });
    await settled(page);
    check(pairPosts === 1, `cancelling sends nothing more, ${lang} (${pairPosts} posts)`);
  }

  // Stopping the check-ins from the card.
  await card('en');
  await page.click('[data-testid="registration-stop"]');
  await page.waitForFunction(() => document.querySelector('[data-testid="registration-card-body"]')?.dataset.state === 'paused');
  await screens(page, 'en', 'cloud-registration-paused');
});
