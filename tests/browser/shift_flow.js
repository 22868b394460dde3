// A shift in a real browser against the real program at process.argv[2]: the
// shifts page opens a shift with a float, shows and prints its X report,
// closes it with the count by notes and coins, prints the close slip, and
// shows the count of the closed shift from the history; a cake sold with no
// shift open and voided in the next shift shows in that shift's X report as
// cash given back. A second tab's open of the same register is refused with
// the way to the open shift. The page holds together in English and Arabic
// at both window sizes.
'use strict';

const { check, run, firstRun, pageLooks } = require('./browser');

const ADMIN_PIN = '1357';

run(async (context, page) => {
  const base = process.argv[2];

  const looks = (lang, name) => pageLooks(page, { rootId: 'shifts-page', what: 'the shifts page', shot: 'shifts', targets: 'button, summary, input:not([type=hidden]), select' }, lang, name);

  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
  await page.goto(base + '/shifts?lang=en');
  await page.waitForSelector('[data-testid="shift-open-form"]');
  await looks('en', 'open');

  const answer = (path, on = page) => on.waitForResponse((r) => r.url().endsWith(path) && r.request().method() === 'POST');
  // A second tab left on the open form while the shift opens in the first:
  // its open is refused with whose shift is open and since when, and a way
  // to it, which leads to the open shift's count.
  const staleTab = async (lang) => {
    const other = await context.newPage();
    await other.goto(`${base}/shifts?lang=${lang}`);
    await other.waitForSelector('[data-testid="shift-open-form"]');
    return async () => {
      const [res] = await Promise.all([answer('/api/shifts/open', other), other.click('[data-testid="shift-open-submit"]')]);
      await other.waitForSelector('[data-testid="shift-result"] .error a[href="/shifts"]');
      const said = (await other.textContent('[data-testid="shift-result"]')).trim();
      check(res.status() === 409 && said.includes('Front counter') && said.includes('Administrator'),
        `a second tab's open says whose shift is open, ${lang} (${res.status()}: ${said})`);
      await pageLooks(other, { rootId: 'shifts-page', what: 'the shifts page', shot: 'shifts',
        targets: 'button, summary, input:not([type=hidden]), select, a.btn' }, lang, 'already-open');
      await Promise.all([other.waitForURL(`${base}/shifts`), other.click('[data-testid="shift-result"] .error a')]);
      await other.waitForSelector('[data-testid="shift-close-form"]');
      check(true, `the refusal's way leads to the open shift, ${lang}`);
      await other.close();
    };
  };
  const refusedInEnglish = await staleTab('en');
  await page.fill('[data-testid="shift-opening-cash"]', '100.00');
  await Promise.all([answer('/api/shifts/open'), page.click('[data-testid="shift-open-submit"]')]);
  await page.waitForSelector('[data-testid="shift-close-form"]');
  await refusedInEnglish();
  check((await page.textContent('[data-testid="shift-result"]')).includes('Shift opened.'), 'the shift is opened');
  check((await page.textContent('[data-testid="shift-current"]')).includes('£100.00'), 'with its float of 100.00');
  // The register is the till the wizard named, not a "Default Register".
  check((await page.textContent('[data-testid="shift-current"]')).includes('Front counter'),
    'the shift runs on the register named after this till');

  await Promise.all([answer('/shifts/x-report'), page.click('[data-testid="x-report-show"]')]);
  await page.waitForSelector('[data-testid="x-report"]');
  check((await page.textContent('[data-testid="x-report-cash"]')).includes('£100.00'), 'the X report expects the float');
  await Promise.all([answer('/x-report/print'), page.click('[data-testid="x-report-print"]')]);
  await page.waitForSelector('.x-report-print-ok');
  check((await page.textContent('#x-report-print-msg')).includes('X report printed'), 'the X report is printed');

  await page.click('[data-testid="shift-denoms"] summary');
  await page.fill('[data-testid="denom-2000"]', '5');
  await page.fill('[data-testid="denom-50"]', '3');
  const counted = await page.inputValue('[data-testid="shift-counted"]');
  check(counted === '101.50', 'the notes and coins add up to the count (' + counted + ')');
  await looks('en', 'close');

  await Promise.all([answer('/api/shifts/close'), page.click('[data-testid="shift-close-submit"]')]);
  await page.waitForSelector('#shift-slip-print');
  const summary = await page.textContent('[data-testid="shift-result"]');
  check(summary.includes('Shift closed.') && summary.includes('Variance: £1.50'), 'the close shows its variance (' + summary.trim() + ')');
  await page.waitForSelector('[data-testid="shift-open-form"]');
  await Promise.all([answer('/close-slip/print'), page.click('#shift-slip-print')]);
  await page.waitForSelector('#shift-slip-print-msg .x-report-print-ok');
  check(true, 'the close slip is printed');

  await page.waitForSelector('[data-testid="shift-count-open"]');
  await page.click('[data-testid="shift-count-open"]');
  await page.waitForSelector('[data-testid="shift-count-detail"]');
  const lines = await page.locator('[data-testid="count-line"]').count();
  check(lines === 2, 'the count shows one line per note and coin (' + lines + ')');
  check(await page.inputValue('[data-testid="shift-opening-cash"]') === '101.50', 'the next shift is offered the counted float');
  await looks('en', 'history');

  // A cake of 4.00 sold in cash while no shift is open.
  const sold = await page.evaluate(async () => {
    const scan = await fetch('/api/pos/scan', {
      method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'HX-Request': 'true' },
      body: 'code=CAKE',
    });
    if (!scan.ok) return { error: 'scan ' + scan.status };
    const paid = await fetch('/api/pos/tender', {
      method: 'POST', headers: { 'Content-Type': 'application/json', Accept: 'application/json' }, body: '{}',
    });
    const doc = await paid.json().catch(() => null);
    return { status: paid.status, id: doc && doc.data && doc.data.saleId };
  });
  check(sold.status === 200 && sold.id, 'a cake is sold with no shift open (' + JSON.stringify(sold) + ')');

  await page.goto(base + '/shifts?lang=ar');
  await page.waitForSelector('[data-testid="shift-open-form"]');
  await page.click('[data-testid="shift-count-open"]');
  await page.waitForSelector('[data-testid="shift-count-detail"]');
  await looks('ar', 'history');
  check(await page.inputValue('[data-testid="shift-opening-cash"]') === '١٠١٫٥٠',
    'the Arabic page offers the counted float in its own digits');
  const refusedInArabic = await staleTab('ar');
  await page.fill('[data-testid="shift-opening-cash"]', '٥٠');
  await Promise.all([answer('/api/shifts/open'), page.click('[data-testid="shift-open-submit"]')]);
  await page.waitForSelector('[data-testid="shift-close-form"]');
  check((await page.textContent('[data-testid="shift-current"]')).length > 0, 'a shift opens from the Arabic page with Arabic digits');
  await refusedInArabic();
  const voided = await page.evaluate(async (id) => {
    const res = await fetch('/api/pos/sale/status', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ saleId: id, status: 'voided', reason: 'rang up twice' }),
    });
    return res.status;
  }, sold.id);
  check(voided === 204, 'the cake is voided in the second shift (' + voided + ')');
  await page.click('[data-testid="shift-denoms"] summary');
  await Promise.all([answer('/shifts/x-report'), page.click('[data-testid="x-report-show"]')]);
  await page.waitForSelector('[data-testid="x-report-voids-handed-back"]');
  await looks('ar', 'close');

  await page.goto(base + '/shifts?lang=en');
  await page.waitForSelector('[data-testid="shift-close-form"]');
  await Promise.all([answer('/shifts/x-report'), page.click('[data-testid="x-report-show"]')]);
  await page.waitForSelector('[data-testid="x-report-voids-handed-back"]');
  const back = await page.textContent('[data-testid="x-report-voids-handed-back"]');
  check(back.includes('Cash given back for voided sales of earlier shifts') && back.includes('£4.00'),
    'the X report shows the cash the void gave back (' + back.trim() + ')');
  const cash = await page.textContent('[data-testid="x-report-cash"]');
  check(cash.includes('£46.00'), 'and expects the float less it (' + cash.replace(/\s+/g, ' ').trim() + ')');
  await looks('en', 'void');
});
