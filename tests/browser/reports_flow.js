// The reports screens in a real browser against the real program at
// process.argv[2], over a database seeded with this week's sales and a gift
// voucher sold: the reports page, the This week chip, the payments tab, the
// day-end tab and its day X preview, then the day's close, which is asked
// first, answers and lists itself with its Z number. The page holds together in English and
// Arabic at both sizes.
'use strict';

const { check, run, firstRun, skipTour, pageLooks, settled } = require('./browser');

const ADMIN_PIN = '1357';

run(async (context, page) => {
  const base = process.argv[2];

  const looks = (lang, name) => pageLooks(page, { rootId: 'reports-page', what: 'the reports page', shot: 'reports', targets: 'a.btn, button, input:not([type=hidden]), select' }, lang, name);

  const tab = async (name, body) => {
    await Promise.all([
      page.waitForResponse((r) => r.url().includes('/ui/reports/tab/' + name)),
      page.click(`[data-testid="report-tab-${name}"]`),
    ]);
    await page.waitForSelector(`[data-testid="${body}"]`);
    check((await page.getAttribute(`[data-testid="report-tab-${name}"]`, 'aria-selected')) === 'true',
      `the ${name} tab is marked selected`);
  };

  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
  await skipTour(page);

  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/reports?lang=' + lang);
    await page.waitForSelector('[data-testid="reports-page"]');
    const week = page.locator('[data-testid^="report-chip-week-"]');
    await Promise.all([page.waitForURL(/period=week/), week.click()]);
    await page.waitForSelector('[data-testid="reports-page"]');
    check((await week.getAttribute('aria-current')) === 'true', `This week is the active chip (${lang})`);
    if (lang === 'en') {
      const revenue = (await page.textContent('[data-testid="report-revenue"]')).replace(/\s+/g, ' ');
      check(revenue.includes('£15.00'), 'this week took 15.00 (' + revenue.trim() + ')');
      const count = (await page.textContent('[data-testid="report-count"] .report-figure-value')).trim();
      check(count === '3', 'in three sales, the voucher sale one of them (' + count + ')');
      const vouchers = (await page.textContent('[data-testid="report-vouchers-issued"]')).replace(/\s+/g, ' ');
      check(vouchers.includes('£25.00') && vouchers.includes('1 voucher'), 'the voucher sold stands apart (' + vouchers.trim() + ')');
      const said = (await page.textContent('[data-testid="report-count"]')).replace(/\s+/g, ' ');
      check(said.includes('1 of them sold only a voucher'), 'the count says the voucher sale is among them (' + said.trim() + ')');
      // 15.00 over the two sales that took revenue, not over all three.
      const avg = (await page.textContent('[data-testid="report-avg"]')).replace(/\s+/g, ' ');
      check(avg.includes('£7.50') && avg.includes('over 2 sales that took revenue'), 'the average leaves the voucher sale out (' + avg.trim() + ')');
      // The sale of ten days ago voided today comes off this week's net.
      const net = (await page.textContent('[data-testid="report-net"]')).replace(/\s+/g, ' ');
      check(net.includes('£10.00') && net.includes('Revenue less refunds and £5.00 of 1 earlier sale voided'),
        'the void of an earlier sale comes off the net, and the note says so (' + net.trim() + ')');
      for (const id of ['report-revenue', 'report-count', 'report-avg', 'report-tax', 'report-discounts', 'report-refunds', 'report-net', 'report-voided', 'report-cleared', 'report-no-sale']) {
        check(await page.locator(`[data-testid="${id}"] .report-figure-note`).count() === 1, `${id} names its basis`);
      }
    }
    await looks(lang, 'figures');

    await tab('payments', 'tab-payments');
    if (lang === 'en') {
      const methods = (await page.textContent('[data-testid="tab-by-method"]')).replace(/\s+/g, ' ');
      check(methods.includes('£37.00') && methods.includes('£3.00'), 'cash with the voucher sold and card each take their part (' + methods.trim() + ')');
      const staff = (await page.textContent('[data-testid="tab-by-operator"]')).replace(/\s+/g, ' ');
      check(staff.includes('£15.00'), 'the staff add up to the revenue (' + staff.trim() + ')');
    }
    await looks(lang, 'payments');

    await tab('eod', 'tab-eod');
    await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/reports/eod/x-report') && r.request().method() === 'POST'),
      page.click('[data-testid="eod-day-x-show"]'),
    ]);
    await page.waitForSelector('[data-testid="eod-day-x-paper"]');
    const paper = await page.textContent('[data-testid="eod-day-x-paper"]');
    check(paper.includes('15.00'), `the day X preview counts today's takings (${lang})`);

    // Export without both dates sends nothing and says why.
    let posted = false;
    const watch = (r) => { if (r.url().endsWith('/api/reports/eod/range')) posted = true; };
    page.on('request', watch);
    await page.fill('[data-testid="eod-range-from"]', '2024-05-01');
    await page.click('[data-testid="eod-range-run"]');
    const line = (await page.textContent('[data-testid="eod-range-msg"]')).trim();
    check(line.startsWith('✗ ') && !posted, 'a range needs both dates (' + line + ')');
    page.off('request', watch);
    await looks(lang, 'eod');
  }

  // The day's close: the answer names its Z number and the tab lists it at
  // once, with its reprint.
  await page.goto(base + '/reports?lang=en');
  await page.waitForSelector('[data-testid="reports-page"]');
  await tab('eod', 'tab-eod');
  check(await page.isVisible('[data-testid="eod-archive-empty"]'), 'no close is listed before the first');
  // The close is asked first, in both languages: Cancel has the focus, so
  // Enter closes nothing, and nothing is sent.
  let runs = 0;
  const countRuns = (r) => { if (r.url().endsWith('/api/reports/eod/run')) runs += 1; };
  page.on('request', countRuns);
  for (const lang of ['ar', 'en']) {
    await page.goto(base + '/reports?lang=' + lang);
    await page.waitForSelector('[data-testid="reports-page"]');
    await tab('eod', 'tab-eod');
    await page.click('[data-testid="eod-run"]');
    await page.waitForSelector('[data-testid="eod-run-confirm"][open]');
    check(await page.evaluate(() => document.querySelector('[data-testid="eod-run-confirm"]').matches(':modal')),
      `closing the day asks in a modal dialog (${lang})`);
    check(await page.evaluate(() => document.activeElement?.getAttribute('data-testid')) === 'eod-run-cancel',
      `the question opens with Cancel in focus (${lang})`);
    await pageLooks(page, { rootId: 'eod-run-confirm', what: 'the close question', shot: 'reports', targets: 'button' },
      lang, 'eod-run-confirm');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid="eod-run-confirm"]:not([open])', { state: 'attached' });
    await settled(page);
    check(runs === 0 && await page.isVisible('[data-testid="eod-archive-empty"]'), `Cancel closes nothing (${lang})`);
  }
  page.off('request', countRuns);
  await page.click('[data-testid="eod-run"]');
  await page.waitForSelector('[data-testid="eod-run-confirm"][open]');
  await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/reports/eod/run')),
    page.click('[data-testid="eod-run-yes"]'),
  ]);
  check(!(await page.isVisible('[data-testid="eod-run-confirm"]')), 'the question closes once answered');
  await page.waitForSelector('[data-testid="eod-msg"]:not(:empty)');
  const done = (await page.textContent('[data-testid="eod-msg"]')).trim();
  check(done.startsWith('✓') && done.includes('Z 1'), 'the close answers with its Z number (' + done + ')');
  await page.waitForSelector('[data-testid="eod-row"] [data-testid="eod-z"]');
  const z = (await page.textContent('[data-testid="eod-row"] [data-testid="eod-z"]')).trim();
  check(z === '1', 'the tab lists the close as Z 1 (' + z + ')');
  check(await page.isVisible('[data-testid="eod-row"] [data-testid="eod-reprint"]'), 'with its reprint');
  await looks('en', 'eod-closed');
  await page.goto(base + '/reports?lang=ar');
  await page.waitForSelector('[data-testid="reports-page"]');
  await tab('eod', 'tab-eod');
  await page.waitForSelector('[data-testid="eod-row"]');
  await looks('ar', 'eod-closed');
});
