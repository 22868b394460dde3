// Drives Debian's chromium through the cloud backup screens of the real
// program at process.argv[2] (enrolled with a fake cloud), whose data folder
// is process.argv[3]: a backup copied to the cloud at once, the owner's
// choice of a key copy in the cloud (the status bar asks for it until then),
// the key shown and downloaded, and the backup restored from the list through
// the owner's approval to "ready". The test's fake cloud approves once the
// file "approve-restore" appears in the data folder. Each state in English
// and Arabic fits 1280x800 and 1024x768; CV_SCREENSHOT_DIR=<folder> keeps a
// screenshot of each.
'use strict';

const fs = require('fs');
const path = require('path');
const { check, run, firstRun, screens, downloadText, pageAnswers } = require('./browser');
const { cloudCard } = require('./cloud_card');

const PIN = '1357';

run(async (context, page) => {
  const base = process.argv[2];
  const data = process.argv[3];
  const { open, settings, cardInView, approveWithPIN, touchable } = cloudCard(page, base, PIN);
  await firstRun(page, base, 'Corner Shop', PIN, 'Front till');

  const cardState = () => page.getAttribute('[data-testid="backup-cloud-card"]', 'data-state');

  // A first backup, copied to the cloud at once; the card tells when it is there.
  await settings('en');
  check(await cardState() === 'waiting', 'before its first copy the card waits');
  await page.click('[data-testid="backup-now"]');
  await page.waitForFunction(() => (document.querySelector('#backup-msg') || {}).textContent === '✓ Backup created');
  await page.click('[data-testid="backup-cloud-now"]');
  await page.waitForSelector('[data-testid="backup-cloud-queued"]');
  await pageAnswers(page, async () => {
    const res = await fetch('/ui/backup-cloud-card', { cache: 'no-store' });
    return (await res.text()).includes('data-state="ok"');
  }, null, 'the first backup copied to the cloud');

  // Now the till holds a key and the owner has not chosen: the card and the
  // status bar ask.
  for (const locale of ['en', 'ar']) {
    await settings(locale);
    await page.waitForSelector('[data-testid="backup-cloud-ask"]');
    await page.waitForSelector('[data-testid="backup-copy-chip"]');
    await touchable('#backup-cloud-card', 'cloud card ' + locale);
    await screens(page, locale, 'cloud-card-ask', cardInView);
  }
  await settings('en');
  check((await page.textContent('[data-testid="backup-copy-chip"]')).includes('Backup key choice'), 'the status bar asks for the key choice');
  await page.click('[data-testid="backup-cloud-choose-on"]');
  check((await page.textContent('[data-testid="elevation-dialog"]')).includes('in the cloud'), 'the prompt says what is approved');
  await approveWithPIN();
  await page.waitForSelector('[data-testid="backup-cloud-choice"]');
  check((await page.textContent('[data-testid="backup-cloud-choice"]')).includes('is kept in the cloud'), 'the card shows the choice');
  check(!(await page.isVisible('[data-testid="backup-cloud-ask"]')), 'the question is answered');
  for (const locale of ['en', 'ar']) {
    await settings(locale);
    await page.waitForSelector('[data-testid="backup-cloud-choice"]');
    await screens(page, locale, 'cloud-card-chosen', cardInView);
  }

  // The key page shows the paper code after a PIN, and offers it as a file.
  let code = '';
  for (const locale of ['en', 'ar']) {
    await open('/backups/cloud-key?lang=' + locale, '[data-testid="cloud-key-show"]');
    await page.click('[data-testid="cloud-key-show"]');
    await approveWithPIN();
    await page.waitForSelector('[data-testid="cloud-key-code"]');
    code = (await page.textContent('[data-testid="cloud-key-code"]')).trim();
    check(/^CVK1(-[0-9A-Z]{4}){15}-[0-9A-Z]$/.test(code), `${locale}: the code is the paper form: ${code.slice(0, 9)}…`);
    await touchable('.cloud-key-page', 'key page ' + locale);
    await screens(page, locale, 'cloud-key-shown');
  }
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-testid="cloud-key-download"]')]);
  check(download.suggestedFilename() === 'corvane-backup-key.txt', 'the file is named for the key');
  check((await downloadText(download)) === code + '\n', 'the file holds the code');

  // The restore page lists the cloud's backup; a restore asks the PIN and waits for the owner.
  for (const locale of ['en', 'ar']) {
    await open('/backups/cloud-restore?lang=' + locale, '[data-testid="cloud-restore-row"]');
    await touchable('.cloud-restore-page', 'restore list ' + locale);
    await screens(page, locale, 'cloud-restore-list');
  }
  await open('/backups/cloud-restore?lang=en', '[data-testid="cloud-restore-row"]');
  await page.click('[data-testid="cloud-restore-pick"]');
  check((await page.textContent('[data-testid="elevation-dialog"]')).includes('Replace ALL current data'), 'the prompt says what a restore replaces');
  await approveWithPIN();
  await page.waitForSelector('[data-testid="cloud-restore-region"][data-phase="waiting"]');
  check((await page.textContent('[data-testid="cloud-restore-code"]')).trim() === 'WXYZ', 'the approval code is shown');
  check(await page.isVisible('[data-testid="cloud-restore-qr"]'), 'with a picture of the approval page');
  for (const locale of ['en', 'ar']) {
    await open('/backups/cloud-restore?lang=' + locale, '[data-testid="cloud-restore-region"][data-phase="waiting"]');
    await screens(page, locale, 'cloud-restore-waiting');
  }
  await open('/backups/cloud-restore?lang=en', '[data-testid="cloud-restore-region"][data-phase="waiting"]');
  fs.writeFileSync(path.join(data, 'approve-restore'), 'yes');
  await page.waitForSelector('[data-testid="cloud-restore-region"][data-phase="ready"]');
  check((await page.textContent('[data-testid="cloud-restore-region"]')).includes('The backup is ready'), 'the region tells the backup is ready');
  for (const locale of ['en', 'ar']) {
    await open('/backups/cloud-restore?lang=' + locale, '[data-testid="cloud-restore-region"][data-phase="ready"]');
    await screens(page, locale, 'cloud-restore-ready');
  }
  check(fs.existsSync(path.join(data, 'restore-pending.db')), 'the backup is staged for the next start');
});
