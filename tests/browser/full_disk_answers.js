// The answers of a till whose disk is full, on the screens that ask the till
// themselves, in a real browser against the real program at process.argv[2]:
// the till's answer is made the full disk's (507 with the storage text, as the
// server's own tests prove it sends), and each screen shows those words where
// it showed its own generic text or nothing: a table moved on the plan, the
// categories put in a new order (which go back as they were), a customer's
// erasure on the data card, a sale paid in the pay dialog (which says it
// there, the basket behind it kept), "Backup now" (in the backup's own
// words). Each in English and Arabic at 1280x800 and 1024x768
// (CV_SCREENSHOT_DIR=<folder> keeps them).
'use strict';

const fs = require('fs');
const path = require('path');
const { check, run, firstRun, skipTour, pageLooks, screens, answered, saleScreen } = require('./browser');

const PIN = '1357';
const localeText = (lang, key = 'common.error.storage') =>
  JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'locales', `${lang}.json`), 'utf8'))[key];

run(async (context, page) => {
  const base = process.argv[2];
  page.on('dialog', (d) => d.accept());
  await firstRun(page, base, 'Corner Shop', PIN);
  await skipTour(page);
  const targets = 'button, a.btn, summary, select';

  for (const lang of ['en', 'ar']) {
    const words = localeText(lang);
    const plain = (route) => route.fulfill({ status: 507, contentType: 'text/plain; charset=utf-8', body: words + '\n' });

    // A table moved on the plan: the status line says why it was not saved.
    await page.route('**/api/tables/*/position', plain);
    await page.goto(`${base}/tables?lang=${lang}`);
    await page.waitForSelector('[data-testid="tables-page"] [data-testid="table-tile"]');
    await page.click('[data-testid="tables-edit-toggle"]');
    await page.focus('[data-testid="table-tile"][data-id="t-1"]');
    const refused = answered(page, (r) => r.url().endsWith('/position'));
    await page.keyboard.press('ArrowRight');
    check((await refused).status() === 507, `the move is refused by the full disk, ${lang}`);
    await page.waitForFunction((w) => document.getElementById('tables-status').textContent === w, words);
    check(true, `the tables screen shows the storage text, ${lang}`);
    await pageLooks(page, { rootId: 'tables-page', what: 'the tables page on a full disk', shot: 'full-disk', targets },
      lang, 'tables');
    await page.unroute('**/api/tables/*/position', plain);

    // The categories in a new order: the rows go back, and a notice says why.
    await page.route('**/api/categories/reorder', plain);
    await page.goto(`${base}/categories?lang=${lang}`);
    await page.waitForSelector('[data-testid="category-row"]');
    const order = () => page.$$eval('[data-testid="category-row"]', (rows) => rows.map((r) => r.dataset.id));
    const before = await order();
    check(before.length === 2, `two categories listed, ${lang}: ${before}`);
    const moved = answered(page, (r) => r.url().endsWith('/api/categories/reorder'));
    await page.dragAndDrop(`[data-testid="category-row"][data-id="${before[1]}"]`,
      `[data-testid="category-row"][data-id="${before[0]}"]`, { targetPosition: { x: 5, y: 2 } });
    check((await moved).status() === 507, `the new order is refused by the full disk, ${lang}`);
    await page.waitForFunction((w) => [...document.querySelectorAll('#cv-notices .notice-text')]
      .some((n) => n.textContent === w), words);
    check(JSON.stringify(await order()) === JSON.stringify(before), `the rows are back as they were, ${lang}`);
    await pageLooks(page, { rootId: 'cv-page', what: 'the categories on a full disk', shot: 'full-disk', targets },
      lang, 'categories');
    await page.unroute('**/api/categories/reorder', plain);

    // A customer's erasure on the data card: its line says the storage failed.
    const envelope = (route) => route.fulfill({ status: 507, contentType: 'application/json',
      body: JSON.stringify({ data: null, error: words }) + '\n' });
    await page.route('**/api/data/customers/erase', envelope);
    await page.goto(`${base}/settings?lang=${lang}#settings-data`);
    await page.waitForFunction(() => window.htmx !== undefined);
    await page.waitForSelector('[data-testid="card-data"]:not([hidden])');
    await page.click('[data-testid="cust-search-go"]');
    await page.waitForSelector('[data-testid="cust-erase"]');
    // The answer stands in for the one after the PIN: the prompt is the till's own.
    await page.click('[data-testid="cust-erase"] >> nth=0');
    await page.waitForFunction(() => (document.querySelector('#cust-msg') || {}).textContent.length > 0);
    const said = await page.textContent('#cust-msg');
    check(said === '✗ ' + words, `the data card shows the storage text, ${lang}: ${said}`);
    check(await page.locator('[data-testid="cust-erase"]').count() === 1, `the customer stays listed, ${lang}`);
    await screens(page, lang, 'full-disk-data-card');
    await page.unroute('**/api/data/customers/erase', envelope);

    // A sale paid in cash: the pay dialog says why, the basket behind it stays.
    await page.route('**/api/pos/tender', plain);
    await page.goto(`${base}/?lang=${lang}`);
    await page.waitForFunction(() => window.htmx !== undefined);
    const { scan, openDialog } = saleScreen(page);
    if (await page.locator('[data-testid="basket-line"]').count() === 0) await scan('MILK');
    await openDialog();
    const tendered = answered(page, (r) => r.url().endsWith('/api/pos/tender'));
    await page.click('.pay-method[data-method="cash"]');
    check((await tendered).status() === 507, `the sale is refused by the full disk, ${lang}`);
    await page.waitForFunction((w) => {
      const line = document.querySelector('[data-testid="pay-error"]');
      return line && !line.hidden && line.textContent === w;
    }, words);
    check(await page.isVisible('[data-testid="pay-overlay"]'), `the pay dialog stays open with the storage text, ${lang}`);
    check(await page.locator('[data-testid="basket-line"]').count() === 1, `the basket is kept, ${lang}`);
    await pageLooks(page, { rootId: 'pay-overlay', what: 'the pay dialog on a full disk', shot: 'full-disk', targets },
      lang, 'pay-dialog');
    await page.click('#pay-overlay [data-close-dialog]');
    await page.unroute('**/api/pos/tender', plain);

    // "Backup now": the card's message line says it in the backup's own words.
    const backupWords = localeText(lang, 'settings.backup.failed_space');
    const noRoom = (route) => route.fulfill({ status: 507, contentType: 'text/html; charset=utf-8',
      body: `<span class="muted">✗ ${backupWords}</span>` });
    await page.route('**/api/backup/now', noRoom);
    await page.goto(`${base}/settings?lang=${lang}#settings-backup`);
    await page.waitForFunction(() => window.htmx !== undefined);
    await page.waitForSelector('[data-testid="card-backup"]:not([hidden])');
    const backedUp = answered(page, (r) => r.url().endsWith('/api/backup/now'));
    await page.click('[data-testid="backup-now"]');
    check((await backedUp).status() === 507, `the backup is refused by the full disk, ${lang}`);
    await page.waitForFunction((w) => (document.querySelector('#backup-msg') || {}).textContent === '✗ ' + w, backupWords);
    check(!(await page.isVisible('#settings-save-error')),
      `the backups card says the disk is full, and no banner says "could not save" over it, ${lang}`);
    await screens(page, lang, 'full-disk-backup-now');
    await page.unroute('**/api/backup/now', noRoom);
  }
});
