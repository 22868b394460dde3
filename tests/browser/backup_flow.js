// Drives Debian's chromium through the Backups card of the real program at
// process.argv[2], whose data folder is process.argv[3]: the first run, a
// backup made now (the list follows), a restore of it confirmed with the
// manager's PIN (the staged-restore note), and a backup file brought in
// through the upload form and offered for restore, one cut short on its way
// refused; the same file restored by a manager asks for an administrator's
// PIN. Each state in English and Arabic fits 1280x800 and 1024x768;
// CV_SCREENSHOT_DIR=<folder> keeps a screenshot of each.
'use strict';

const fs = require('fs');
const path = require('path');
const { check, run, answered, firstRun, screens, signIn } = require('./browser');

const ADMIN_PIN = '1357';
const MANAGER_PIN = '2468';

run(async (context, page) => {
  const base = process.argv[2];
  const data = process.argv[3];
  const ready = () => page.waitForFunction(() => window.htmx !== undefined);
  await firstRun(page, base, 'Corner Shop', ADMIN_PIN, 'Front till');

  async function card(locale) {
    await page.goto(base + '/settings?lang=' + locale + '#settings-backup');
    await ready();
    await page.waitForSelector('[data-testid="card-backup"]:not([hidden])');
  }
  // Every button and field of the card is big enough to touch.
  async function touchable(name) {
    const small = await page.evaluate(() => {
      const out = [];
      for (const el of document.querySelectorAll('#settings-backup button, #settings-backup .btn, #settings-backup input')) {
        const r = el.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) continue;
        if (r.height < 43) out.push(`${el.tagName}.${el.className} ${Math.round(r.height)}px`);
      }
      return out;
    });
    check(small.length === 0, `${name}: touch-sized targets` + (small.length ? ': ' + small.join(', ') : ''));
  }

  await card('en');
  check(await page.isVisible('[data-testid="backup-none"]'), 'a new till has no backups yet');
  await page.click('[data-testid="backup-now"]');
  await page.waitForFunction(() => (document.querySelector('#backup-msg') || {}).textContent === '✓ Backup created');
  await page.waitForSelector('[data-testid="backup-row"]');
  check(await page.isVisible('[data-testid="backup-newest"]'), 'the new backup is marked as the newest, kept');
  check(!(await page.isVisible('[data-testid="backup-delete"]')), 'the newest backup offers no delete');
  const name = (await page.textContent('[data-testid="backup-row"] .backup-name')).trim();
  check(/^corvane-pos-\d{8}-\d{6}\.db$/.test(name), 'the row names the backup: ' + name);
  for (const locale of ['en', 'ar']) {
    await card(locale);
    await touchable('backups ' + locale);
    await screens(page, locale, 'backups');
  }

  // A restore asks for the PIN even of the administrator.
  await card('en');
  await page.click('[data-testid="backup-restore"]');
  await page.waitForSelector('[data-testid="elevation-dialog"][open]');
  check((await page.textContent('[data-testid="elevation-dialog"]')).includes(name), 'the prompt names the backup');
  await page.fill('[data-testid="elevation-pin"]', ADMIN_PIN);
  await page.click('[data-testid="elevation-submit"]');
  await page.waitForSelector('#restore-msg [data-testid="restore-staged"]');
  check((await page.textContent('#restore-msg')).includes('Restore staged.'), 'the restore is staged');
  for (const locale of ['en', 'ar']) {
    await card(locale);
    await page.waitForSelector('#restore-msg [data-testid="restore-staged"]');
    await screens(page, locale, 'backups-staged');
  }

  // A backup file from elsewhere is checked and offered for restore.
  // The upload's answer is checked first, so a refusal shows its words.
  async function upload(locale) {
    await card(locale);
    await page.setInputFiles('[data-testid="backup-upload-file"]', path.join(data, 'backups', name));
    const [res] = await Promise.all([
      answered(page, (r) => r.url().endsWith('/api/backup/upload')),
      page.click('[data-testid="backup-upload"]'),
    ]);
    check(res.status() === 200, `${locale}: the upload is taken (got ${res.status()}: ${await res.text()})`);
    await page.waitForSelector('#backup-upload-msg [data-testid="upload-ready"]');
  }
  await upload('en');
  const ready_text = await page.textContent('#backup-upload-msg');
  check(ready_text.includes('Shop: Corner Shop'), 'the upload names its shop');
  check(/-file\.db/.test(ready_text), 'it is kept under an uploaded name');
  await screens(page, 'en', 'backups-uploaded');
  await upload('ar');
  await screens(page, 'ar', 'backups-uploaded');

  // A file cut short on its way (here the form's body loses its end) is
  // refused as incomplete, and leaves no file behind.
  const kept = () => fs.readdirSync(path.join(data, 'backups')).sort().join(' ');
  const before = kept();
  await page.route('**/api/backup/upload', (route) => {
    const body = route.request().postDataBuffer();
    route.continue({ postData: body.subarray(0, Math.floor(body.length / 2)) });
  });
  for (const [locale, words] of [['en', 'The file did not arrive whole'], ['ar', 'لم يصل الملف كاملًا']]) {
    await card(locale);
    await page.setInputFiles('[data-testid="backup-upload-file"]', path.join(data, 'backups', name));
    const answer = page.waitForResponse('**/api/backup/upload');
    await page.click('[data-testid="backup-upload"]');
    const res = await answer;
    check(res.status() === 400, `${locale}: a cut upload is refused with 400 (got ${res.status()}: ${await res.text()})`);
    await page.waitForFunction((w) => (document.querySelector('#backup-upload-msg [role="alert"]') || {}).textContent
      ?.includes(w), words);
    check(kept() === before, `${locale}: the cut upload left no file`);
    await screens(page, locale, 'backups-upload-incomplete',
      () => page.evaluate(() => document.querySelector('#backup-upload-msg').scrollIntoView({ block: 'center' })));
  }
  await page.unroute('**/api/backup/upload');

  // A manager brings the file in and restores it with their own PIN: a file
  // the till did not make takes an administrator's PIN, and the prompt asks
  // again, saying so; the administrator's PIN stages it.
  await page.goto(base + '/users?lang=en');
  await page.fill('[data-testid="new-user-username"]', 'max');
  await page.fill('[data-testid="new-user-display"]', 'Max');
  await page.selectOption('[data-testid="new-user-role"]', 'manager');
  await page.click('[data-testid="new-user-submit"]');
  await page.waitForSelector('tr[data-user="max"]');
  await page.fill('tr[data-user="max"] + tr [data-testid="user-pin-input"]', MANAGER_PIN);
  await page.fill('tr[data-user="max"] + tr [data-testid="user-pin-repeat"]', MANAGER_PIN);
  await page.click('tr[data-user="max"] + tr [data-testid="user-pin-submit"]');
  await page.waitForSelector('tr[data-user="max"] + tr [data-testid="user-msg"] >> text=Saved.');
  await Promise.all([page.waitForURL(base + '/login'), page.click('[data-testid="chip-lock"]')]);
  await signIn(page, base, MANAGER_PIN);
  const needs = { en: 'needs an administrator', ar: 'يحتاج إلى رمز مسؤول' };
  for (const locale of ['en', 'ar']) {
    await upload(locale);
    await page.click('[data-testid="upload-restore"]');
    await page.waitForSelector('[data-testid="elevation-dialog"][open]');
    await page.fill('[data-testid="elevation-pin"]', MANAGER_PIN);
    await page.click('[data-testid="elevation-submit"]');
    await page.waitForFunction((w) => (document.querySelector('[data-testid="elevation-dialog"][open] ' +
      '[data-testid="elevation-summary"]') || {}).textContent?.includes(w), needs[locale]);
    check(await page.isVisible('[data-testid="elevation-error"]'), `${locale}: the manager's PIN is not enough, said so`);
    await screens(page, locale, 'backups-restore-needs-admin');
  }
  await page.fill('[data-testid="elevation-pin"]', ADMIN_PIN);
  await page.click('[data-testid="elevation-submit"]');
  await page.waitForSelector('#restore-msg [data-testid="restore-staged"]');
  check(true, "the administrator's PIN stages the file the till did not make");
});
