// The audit trail, the tips tab and the pool tab in a real browser against
// the real program at process.argv[2]: the trail filtered by the action "eod"
// shows only the day closes and its export link downloads them as CSV, and
// rows of a sale and of a stock movement name the receipt and the item; a
// payout typed as money on the tips tab lands in its list, and a collection
// and its distribution on the pool tab. Each screen holds together in
// English and Arabic at both window sizes.
'use strict';

const { check, run, firstRun, pageLooks, downloadText } = require('./browser');

const ADMIN_PIN = '2468';

run(async (context, page) => {
  const base = process.argv[2];

  const TARGETS = 'a.btn, button, input:not([type=hidden]), select';
  const looks = (rootId, lang, name) =>
    pageLooks(page, { rootId, what: name, shot: 'reports', targets: TARGETS }, lang, name);

  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);

  // The audit trail, filtered to the day closes, and its file.
  await page.goto(base + '/audit?lang=en');
  await page.waitForSelector('[data-testid="audit-table"]');
  await page.fill('[data-testid="audit-action"]', 'eod');
  await Promise.all([page.waitForURL(/\/audit\?.*action=eod/), page.click('[data-testid="audit-apply"]')]);
  await page.waitForSelector('[data-testid="audit-clear"]');
  const actions = await page.$$eval('[data-testid="audit-row"] td:nth-child(4)', (tds) => tds.map((td) => td.textContent.trim()));
  check(actions.length === 2 && actions.every((a) => a.startsWith('eod_')), 'the filter keeps the day closes only (' + actions.join(', ') + ')');
  await looks('audit-page', 'en', 'audit');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-testid="audit-export"]')]);
  check(/^audit-log-\d{4}-\d{2}-\d{2}\.csv$/.test(download.suggestedFilename()), 'the export is named by its date (' + download.suggestedFilename() + ')');
  const csv = (await downloadText(download)).trim().split('\n');
  check(csv[0] === 'When,Actor,Entity Type,Entity ID,Action,Details', 'the file starts with its header');
  check(csv.length === 3 && csv.slice(1).every((l) => l.includes(',eod_')), 'the file holds the two filtered rows (' + (csv.length - 1) + ')');
  await page.goto(base + '/audit?lang=ar');
  await page.waitForSelector('[data-testid="audit-table"]');
  await looks('audit-page', 'ar', 'audit');
  // A sale and a stock movement read as the receipt and the item, the id on hover.
  const labels = await page.$$eval('[data-testid="audit-entity-label"]',
    (ss) => ss.map((s) => s.textContent.trim() + '@' + s.getAttribute('title')).sort());
  check(labels.join(' | ') === 'Cola 330ml@mv-1 | R-0042@f6f12964-f58e-4a1b-9c3d-0123456789ab',
    'the trail names the item and the receipt, with the ids on hover (' + labels.join(' | ') + ')');

  // A payout on the tips tab, typed as money.
  const posted = (path) => page.waitForResponse((r) => r.url().endsWith(path) && r.request().method() === 'POST');
  for (const lang of ['en', 'ar']) {
    await page.goto(base + `/reports?lang=${lang}`);
    await page.click('[data-testid="report-tab-tips"]');
    await page.waitForSelector('[data-testid="tips-record-form"]');
    if (lang === 'en') {
      await page.selectOption('[data-testid="tips-worker"]', { index: 1 });
      await page.fill('[data-testid="tips-amount"]', '12.50');
      await page.fill('[data-testid="tips-note"]', 'Friday tips');
      await Promise.all([posted('/api/reports/worker-allocations'), page.click('[data-testid="tips-submit"]')]);
      await page.waitForSelector('[data-testid="tips-detail-row"]');
      const row = await page.textContent('[data-testid="tips-detail-row"]');
      check(row.includes('£12.50') && row.includes('Friday tips'), 'the payout is listed at 12.50 (' + row.trim() + ')');
      check((await page.textContent('[data-testid="tips-allocated"]')).includes('£12.50'), 'and counted as paid out');
    }
    // An amount past the currency, refused in the form in the shop's money and language.
    await page.selectOption('[data-testid="tips-worker"]', { index: 1 });
    await page.fill('[data-testid="tips-amount"]', '1.234');
    await Promise.all([posted('/api/reports/worker-allocations'), page.click('[data-testid="tips-submit"]')]);
    await page.waitForFunction(() => (document.querySelector('[data-testid="tips-result"]') || {}).textContent);
    const refused = (await page.textContent('[data-testid="tips-result"]')).trim();
    if (lang === 'en') {
      check(refused.includes('this till takes amounts from £0.01 to £1,000,000,000.00.'),
        'an amount past the currency is refused in the form, in the shop\'s money (' + refused + ')');
    } else {
      check(refused !== '' && !/[A-Za-z]{3}/.test(refused.replace(/£/g, '')), 'and in the screen\'s language (' + refused + ')');
    }
    check(await page.locator('[data-testid="tips-detail-row"]').count() === 1, 'and records nothing');
    await looks('report-tab-panel', lang, 'tips-tab');

    // The pool tab, as a shop in Türkiye reaches it.
    await page.evaluate(() => window.htmx.ajax('GET', '/ui/reports/tab/yuzde-usulu?days=14', '#report-tab-panel'));
    await page.waitForSelector('[data-testid="pool-collection-form"]');
    if (lang === 'en') {
      await page.fill('[data-testid="pool-collection-amount"]', '500');
      await page.fill('[data-testid="pool-collection-basis"]', 'kitchen 30% / floor 70%');
      await Promise.all([posted('/pool-collections'), page.click('[data-testid="pool-collection-submit"]')]);
      await page.waitForSelector('[data-testid="pool-collection-row"]');
      await page.selectOption('[data-testid="pool-distribution-pool"]', { index: 1 });
      await page.selectOption('[data-testid="pool-distribution-worker"]', { index: 1 });
      await page.fill('[data-testid="pool-distribution-amount"]', '300');
      await Promise.all([posted('/api/reports/worker-allocations'), page.click('[data-testid="pool-distribution-submit"]')]);
      await page.waitForSelector('[data-testid="pool-distribution-row"]');
      check((await page.textContent('[data-testid="pool-collected"]')).includes('£500.00'), 'the pool shows what was collected');
      check((await page.textContent('[data-testid="pool-distributed"]')).includes('£300.00'), 'beside what was paid out of it');
    }
    await looks('report-tab-panel', lang, 'pool-tab');
  }
});
