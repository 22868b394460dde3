// Drives Debian's chromium through the key link of the real program at
// process.argv[2] (enrolled with a fake cloud that knows the shop's backup
// key), whose data folder is process.argv[3]; process.argv[4] is the shop's
// paper code. The till has no key, so its card asks for one. The owner then
// deletes the cloud's copy (the test drops it from the fake, and the file,
// once the file "drop-copy" appears in the data folder), and the link asks
// for the saved key at once, saying that the cloud has no copy; the key typed
// in leaves the card as it is with the key. Each state in
// English and Arabic fits 1280x800 and 1024x768; CV_SCREENSHOT_DIR=<folder>
// keeps a screenshot of each.
'use strict';

const fs = require('fs');
const path = require('path');
const { check, run, firstRun, screens, HANG_LIMIT_MS } = require('./browser');
const { cloudCard } = require('./cloud_card');

const PIN = '1357';

run(async (context, page) => {
  const base = process.argv[2];
  const data = process.argv[3];
  const code = process.argv[4];
  const { settings, cardInView, approveWithPIN, touchable } = cloudCard(page, base, PIN);
  await firstRun(page, base, 'Corner Shop', PIN, 'Second till');

  // The card's state as the till answers it now; asked again until it is
  // the one wanted (the copy rounds run in the background).
  async function cardSays(want) {
    for (const until = Date.now() + HANG_LIMIT_MS; ;) {
      const body = await page.evaluate(async () => (await fetch('/ui/backup-cloud-card', { cache: 'no-store' })).text());
      if (body.includes(`data-state="${want}"`)) return;
      check(Date.now() < until, `the card turns ${want}`);
      await page.waitForTimeout(100);
    }
  }
  // A new backup, which a copy round finds the till cannot seal.
  async function keyMissing() {
    await settings('en');
    await page.click('[data-testid="backup-now"]');
    await page.waitForFunction(() => (document.querySelector('#backup-msg') || {}).textContent === '✓ Backup created');
    await page.click('[data-testid="backup-cloud-now"]');
    await page.waitForSelector('[data-testid="backup-cloud-queued"]');
    await cardSays('needs_link');
    await signal('drop-copy');
  }
  // The test's side does what the file asks and removes it.
  async function signal(name) {
    fs.writeFileSync(path.join(data, name), 'yes');
    while (fs.existsSync(path.join(data, name))) await page.waitForTimeout(20);
  }
  async function startLink(locale) {
    await settings(locale);
    await page.click('[data-testid="backup-cloud-link"]');
    await approveWithPIN();
    await page.waitForSelector('#backup-cloud-card [data-testid="cloud-restore-region"][data-phase="needkey"]');
  }

  await keyMissing();

  for (const locale of ['en', 'ar']) {
    await startLink(locale);
    const said = await page.textContent('[data-testid="cloud-restore-region"]');
    check(!said.includes('could not be decrypted'), `${locale}: no backup is said to be damaged`);
    if (locale === 'en') check(said.includes('The cloud has no copy of your key.'), 'the link says the cloud has no copy');
    check(await page.isVisible('[data-testid="cloud-restore-saved-key"]'), `${locale}: the saved key is asked for`);
    check(!(await page.isVisible('[data-testid="backup-cloud-saved-key"]')) && !(await page.isVisible('[data-testid="backup-cloud-link"]')),
      `${locale}: once, not also by the card's own form and link`);
    await touchable('#backup-cloud-card', 'key link ' + locale);
    await screens(page, locale, 'cloud-key-link-needkey', cardInView);
    await page.click('[data-testid="cloud-restore-cancel"]');
    await page.waitForSelector('[data-testid="cloud-restore-region"][data-phase="cancelled"]');
    check(await page.isVisible('[data-testid="backup-cloud-link"]'), `${locale}: cancelled, the card offers the link again`);
  }

  // The saved key typed in links the till. The answer is the card as the key
  // left it: a form left asking would wait for nothing, and the card would
  // still say that the till has no key. Once in each language: the till
  // forgets the key in between, and the cloud has it back for a while.
  for (const locale of ['en', 'ar']) {
    if (locale !== 'en') {
      // The copy the link set going is made first, with the key it had.
      await cardSays('ok');
      await signal('forget-key');
      await keyMissing();
    }
    await startLink(locale);
    await page.fill('[data-testid="cloud-restore-saved-key"]', code);
    await page.click('[data-testid="cloud-restore-key-submit"]');
    await page.waitForSelector('[data-testid="backup-cloud-card"]:not([data-state="needs_link"]), [data-testid="cloud-restore-key-msg"]');
    const linked = await page.textContent('[data-testid="backup-cloud-msg"]');
    check(linked.startsWith('✓') && (locale !== 'en' || linked.includes('This till now has your backup key')),
      `${locale}: the till has the key: ` + linked.replace(/\s+/g, ' '));
    check(!(await page.isVisible('[data-testid="backup-cloud-link"]')), `${locale}: and the card asks for it no more`);
    await screens(page, locale, 'cloud-key-link-linked', cardInView);
  }
});
