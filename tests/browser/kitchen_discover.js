// The printer search of the kitchen station dialog and of the settings page's
// receipt printer card, in a real browser against
// the server at process.argv[2], signed in as a manager with the session token
// process.argv[3]. Its discovery finds the printer at process.argv[4] by the
// sweep alone and "Kitchen TM" at process.argv[5], which announces itself; the
// server holds the first search until the page posts /test/release-browse.
// The dialog and the card with their results in English and Arabic at
// 1280x800 and 1024x768 (CV_SCREENSHOT_DIR=<folder> keeps them).
'use strict';

const { check, run, answered, pageLooks } = require('./browser');

run(async (context, page) => {
  const [base, token, swept, announced] = process.argv.slice(2);
  await context.addCookies([{ name: 'cv_session', value: token, url: base }]);
  const dialog = '#kitchen-station-dialog';
  const status = () => page.textContent(`${dialog} [data-discover-status]`);
  const found = () => page.$$eval(`${dialog} [data-discover-list] li`, (rows) => rows.map((r) => r.textContent));
  const search = () => answered(page, (r) => r.url().endsWith('/api/kitchen-stations/discover-printers'));
  async function openNew(lang) {
    await page.goto(base + '/kitchen-stations?lang=' + lang);
    await page.waitForSelector('[data-testid="kitchen-stations-page"]');
    await page.click('[data-testid="kitchen-stations-new"]');
    await page.waitForSelector('[data-testid="kitchen-station-dialog"][open]');
  }

  // A search still out when the dialog is closed and opened again: its
  // answer belongs to the earlier opening and is dropped.
  await openNew('en');
  const late = search();
  late.catch(() => {});  // a failure further on is the one to report
  await page.click('[data-testid="kitchen-discover"]');
  await page.waitForFunction((d) => document.querySelector(`${d} [data-discover-status]`).textContent !== '', dialog);
  check((await status()).includes('Looking for printers'), 'the search says it is looking: ' + (await status()));
  await page.click(`${dialog} [data-dialog-close]`);
  await page.click('[data-testid="kitchen-stations-new"]');
  await page.waitForSelector('[data-testid="kitchen-station-dialog"][open]');
  await page.evaluate(() => fetch('/test/release-browse', { method: 'POST', credentials: 'same-origin' }));
  await late;
  await page.waitForFunction(() => !document.querySelector('[data-testid="kitchen-discover"]').disabled);
  check((await found()).length === 0 && (await status()) === '', 'the late answer shows nothing in the new opening');

  // Both printers, the announced one by its own name, the other as a printer
  // without one; the manager takes the announced one.
  for (const lang of ['ar', 'en']) {
    await openNew(lang);
    await page.fill(`${dialog} input[name=name]`, 'Pass');
    await Promise.all([search(), page.click('[data-testid="kitchen-discover"]')]);
    await page.waitForFunction((d) => document.querySelectorAll(`${d} [data-discover-list] li`).length === 2, dialog);
    const rows = await found();
    check(rows[0].includes(swept) && rows[1].includes(announced), `the printers in address order: ${rows.join(' | ')}`);
    check(rows[1].includes('Kitchen TM'), 'the announced printer by its name');
    check(!rows[0].includes('Kitchen TM') && rows[0].trim().length > swept.length + 3, 'the other with the generic name');
    await pageLooks(page, { rootId: 'kitchen-station-dialog', what: 'the station dialog with printers found', shot: 'kitchen', targets: 'button, select, input:not([type=hidden])' }, lang, 'found');
  }
  await page.click(`${dialog} [data-discover-list] li:nth-child(2) [data-testid="kitchen-discover-use"]`);
  check(await page.inputValue(`${dialog} input[name=printer_address]`) === announced, 'the address field holds the printer taken');
  check((await status()).length > 0, 'and says so: ' + (await status()));
  await Promise.all([page.waitForURL(base + '/kitchen-stations'), page.click(`${dialog} [data-record-form] button[type=submit]`)]);
  await page.waitForSelector('[data-testid="kitchen-station-row"]:has-text("Pass")');
  check((await page.textContent('[data-testid="kitchen-station-row"]:has-text("Pass")')).includes(announced), 'the station keeps that address');

  // The receipt printer card asks the same search and fills its own address.
  const card = '[data-testid="card-printer"]';
  const cardRows = () => page.$$eval(`${card} [data-discover-list] li`, (rows) => rows.map((r) => r.textContent));
  for (const lang of ['ar', 'en']) {
    await page.goto(base + '/settings?lang=' + lang + '#settings-printer');
    await page.waitForSelector(`${card}:not([hidden])`);
    await Promise.all([search(), page.click('[data-testid="printer-discover"]')]);
    await page.waitForFunction((c) => document.querySelectorAll(`${c} [data-discover-list] li`).length === 2, card);
    const rows = await cardRows();
    check(rows[0].includes(swept) && rows[1].includes(announced) && rows[1].includes('Kitchen TM'),
          `the card lists both printers: ${rows.join(' | ')}`);
    await pageLooks(page, { rootId: 'settings-printer', what: 'the receipt printer card with printers found', shot: 'settings-printer', targets: 'button, select, input[type=text]' }, lang, 'found');
  }
  await page.selectOption('[data-testid="printer-mode"]', 'network');
  await page.click(`${card} [data-discover-list] li:nth-child(1) [data-testid="printer-discover-use"]`);
  check(await page.inputValue('[data-testid="printer-address"]') === swept, 'the card\'s address field holds the printer taken');
  check(await page.inputValue('[data-testid="printer-kitchen"]') === '', 'and the kitchen printer field is left alone');
  await page.click('[data-testid="printer-save"]');
  await page.waitForSelector('#printer-settings-msg >> text=Printer settings saved');
});
