// The photo import and the voucher balance import in a real browser against
// the real program at process.argv[2], tried as a new manager would: the
// import page's link leads to the photo card, a SKU list with an archive of
// photos is previewed (nothing saved) and imported, and the rows that failed
// download as CSV; on the voucher screen a file of another system's balances
// is previewed with its refused rows and confirmed, and the list shows the
// new vouchers. The photo card and the voucher import hold together in
// English and Arabic at both window sizes.
'use strict';

const { check, run, firstRun, skipTour, pageLooks, downloadText } = require('./browser');

const ADMIN_PIN = '1357';
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAADAAAAAwCAIAAADYYG7QAAAAOklEQVR42u3OQQ0AAAgEoItjRCMayxbOBxsByHS9EiEhISEhISEhISEh' +
  'ISEhISEhISEhISEhISGhOwuQxai1uqMPhgAAAABJRU5ErkJggg==', 'base64');
const TARGETS = 'a.btn, button, input:not([type=hidden]):not([type=checkbox]), .import-check';

function crc32(buf) {
  let crc = 0xFFFFFFFF;
  for (const byte of buf) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = (crc & 1) ? (crc >>> 1) ^ 0xEDB88320 : crc >>> 1;
  }
  return (crc ^ 0xFFFFFFFF) >>> 0;
}

// A ZIP archive of stored files, as a shop's own archiver writes one.
function zip(files) {
  const locals = [], central = [];
  let offset = 0;
  for (const [name, data] of files) {
    const n = Buffer.from(name), crc = crc32(data);
    const head = Buffer.alloc(30);
    head.writeUInt32LE(0x04034b50, 0); head.writeUInt16LE(20, 4); head.writeUInt32LE(crc, 14);
    head.writeUInt32LE(data.length, 18); head.writeUInt32LE(data.length, 22); head.writeUInt16LE(n.length, 26);
    locals.push(head, n, data);
    const dir = Buffer.alloc(46);
    dir.writeUInt32LE(0x02014b50, 0); dir.writeUInt16LE(20, 4); dir.writeUInt16LE(20, 6); dir.writeUInt32LE(crc, 16);
    dir.writeUInt32LE(data.length, 20); dir.writeUInt32LE(data.length, 24); dir.writeUInt16LE(n.length, 28);
    dir.writeUInt32LE(offset, 42);
    central.push(dir, n);
    offset += 30 + n.length + data.length;
  }
  const cd = Buffer.concat(central), end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(files.length, 8); end.writeUInt16LE(files.length, 10);
  end.writeUInt32LE(cd.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, cd, end]);
}

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
  await skipTour(page);

  // The import page points to the photo import; its card explains itself.
  await page.goto(base + '/import?lang=en');
  await page.waitForSelector('[data-testid="photo-open"]');
  await Promise.all([page.waitForURL(/mode=photos/), page.click('[data-testid="photo-open"]')]);
  await page.waitForSelector('[data-testid="photo-form"]');
  await page.waitForFunction(() => window.htmx !== undefined);

  const list = { name: 'photos.csv', mimeType: 'text/csv', buffer: Buffer.from('sku,image\nBEANS,beans.png\nMILK,\nNOPE,nope.png\n') };
  const photos = { name: 'photos.zip', mimeType: 'application/zip', buffer: zip([['shop/beans.png', PNG], ['MILK.png', PNG]]) };
  // Any answer of the import counts, so a refusal is read out with its
  // words rather than waited for in vain.
  const send = async (button) => {
    const [answer] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === '/api/import/photos' && r.request().method() === 'POST'),
      // A click that cannot land (something over the button) says what is
      // in its way before the wait for the answer gives up.
      page.click(`[data-testid="${button}"]`, { timeout: 60000 }),
    ]);
    if (answer.status() !== 200) {
      const said = (await answer.text().catch(() => '')).replace(/\s+/g, ' ').slice(0, 400);
      throw new Error(`${button}: the import answered ${answer.status()}: ${said}`);
    }
    await page.waitForSelector('#photo-import-result [data-photo-import-summary]');
  };
  for (const lang of ['ar', 'en']) {
    await page.goto(base + '/import?mode=photos&lang=' + lang);
    await page.waitForSelector('[data-testid="photo-form"]');
    await page.waitForFunction(() => window.htmx !== undefined);
    await pageLooks(page, { rootId: 'photo-card', what: 'the photo card', shot: 'photo-import', targets: TARGETS }, lang, 'card');
    await page.setInputFiles('[data-testid="photo-file"]', list);
    await page.setInputFiles('[data-testid="photo-zip"]', photos);
    await send('photo-preview');
    check(await page.getAttribute('[data-photo-import-summary]', 'data-photo-import-summary') === 'preview', `a preview, in ${lang}`);
    const statuses = await page.$$eval('#photo-import-result tbody tr', (trs) => trs.map((tr) => tr.dataset.photoStatus));
    check(statuses.join(' ') === 'add add unknown_sku', `each row's outcome, in ${lang} (${statuses.join(' ')})`);
    check(!(await page.$('[data-testid="photo-import-failed-csv"]')), `a preview offers no download, in ${lang}`);
    await pageLooks(page, { rootId: 'photo-card', what: 'the photo preview', shot: 'photo-import', targets: TARGETS }, lang, 'preview');
  }
  const summary = (await page.textContent('[data-photo-import-summary]')).trim();
  check(summary === 'Preview: 2 photos would be saved. Nothing was changed.', `the preview says what it would do (${summary})`);

  await send('photo-import');
  const done = (await page.textContent('[data-photo-import-summary]')).trim();
  check(done === 'Done: 2 photos saved.', `the import says what it did (${done})`);
  check(await page.isEnabled('[data-testid="photo-import"]'), 'the buttons are usable again once the answer is in');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-testid="photo-import-failed-csv"]')]);
  check(download.suggestedFilename() === 'photo-import-failed.csv', `the failed rows' file is named (${download.suggestedFilename()})`);
  const failed = await downloadText(download);
  check(failed === 'line,sku,reason\n4,NOPE,unknown_sku\n', `the failed rows download as CSV (${JSON.stringify(failed)})`);
  await pageLooks(page, { rootId: 'photo-card', what: 'the photo import done', shot: 'photo-import', targets: TARGETS }, 'en', 'done');

  // Voucher balances from another system: a preview with the refused rows,
  // then the confirmation, after which the list shows the new vouchers.
  const balances = {
    name: 'balances.csv', mimeType: 'text/csv',
    buffer: Buffer.from('code,balance,label\nOLD-100,12.50,Ann\nOLD-101,5.00,\nOLD-102,0,\n,3.00,\n'),
  };
  const VOUCHER_TARGETS = '.vouchers-import button, .vouchers-import input:not([type=hidden])';
  for (const lang of ['ar', 'en']) {
    await page.goto(base + '/vouchers?lang=' + lang);
    await page.waitForSelector('[data-testid="vouchers-import-form"]');
    await page.waitForFunction(() => window.htmx !== undefined);
    await page.setInputFiles('[data-testid="vouchers-import-file"]', balances);
    await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/vouchers/import') && r.status() === 200),
      page.click('[data-testid="vouchers-import-preview"]'),
    ]);
    await page.waitForSelector('#vouchers-import-preview');
    const reasons = await page.$$eval('[data-testid="vouchers-import-issues"] tbody tr', (trs) => trs.map((tr) => tr.dataset.reason));
    check(reasons.join(' ') === 'non_positive_balance missing_code', `the refused rows with their reasons, in ${lang} (${reasons})`);
    await page.evaluate(() => document.querySelector('[data-testid="vouchers-import"]').id = 'vouchers-import-section');
    await pageLooks(page, { rootId: 'vouchers-import-section', what: 'the voucher import preview', shot: 'vouchers-import',
      targets: VOUCHER_TARGETS }, lang, 'preview');
  }
  const preview = (await page.textContent('#vouchers-import-preview p')).trim();
  check(/^2 voucher\(s\) ready to import, totalling .*17[.,]50\.$/.test(preview), `the preview counts and totals (${preview})`);
  await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/ui/vouchers/list' && r.status() === 200),
    page.click('[data-testid="vouchers-import-confirm"]'),
  ]);
  await page.waitForSelector('[data-testid="vouchers-import-result-notice"].success');
  await page.waitForSelector('[data-testid="voucher-row"] :text("OLD-100")');
  check((await page.$$('[data-testid="voucher-row"]')).length === 2, 'the list shows the two new vouchers');
  await pageLooks(page, { rootId: 'vouchers-import-section', what: 'the voucher import result', shot: 'vouchers-import',
    targets: VOUCHER_TARGETS }, 'en', 'done');
});
