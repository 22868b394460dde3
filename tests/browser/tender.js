// Paying in a real browser against the real program at process.argv[2]: three
// lines paid in cash with 20.00, whose receipt shows the change, then a basket
// split between cash and card. The receipt holds together in English and
// Arabic at both window sizes; the caller reads the stored sales back.
'use strict';

const { check, run, firstRun, skipTour, saleScreen, layoutOf, VIEWPORTS, atViewport } = require('./browser');

const ADMIN_PIN = '1357';

// The receipt's words on one line each, its targets finger-sized, nothing
// wider than the window.
const receiptLayout = (page) => layoutOf(page, '#basket .receipt', '#basket .receipt button, #basket .receipt a.btn');

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;

  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
  await skipTour(page);

  const { swap, scan } = saleScreen(page);
  const text = async (sel) => (await page.textContent(sel)).trim();

  // Three lines, 17.60, paid with a 20.00 note: the change is on the receipt.
  await scan('BEANS');
  await scan('MILK');
  await scan('TEA');
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="basket-line"]').length === 3);
  check(await text('[data-testid="tot-total"]') === '£17.60', 'three lines come to 17.60');
  await Promise.all([
    swap('/api/pos/tender'),
    page.evaluate(() => window.htmx.ajax('POST', '/api/pos/tender',
      { target: '#basket', swap: 'outerHTML', values: { method: 'cash', amount: '2000' } })),
  ]);
  await page.waitForSelector('[data-testid="receipt"]');
  check(await text('[data-testid="receipt-total"]') === '£17.60', 'the receipt shows the total');
  check(await text('[data-testid="receipt-change"]') === 'Change £2.40', 'and the change of the 20.00 note');
  check(await text('[data-testid="receipt-tendered"]') === '£20.00', 'the cash handed over, as the paper shows it');
  check(await page.locator('[data-testid="receipt-lines"] li').count() === 3, 'with its three lines');
  check(await page.isDisabled('[data-testid="pay-button"]'), 'nothing is left to pay');
  const journal = await page.$$eval('[data-testid="journal"] .journal-row', (els) => els.map((e) => e.textContent.replace(/\s+/g, ' ').trim()));
  check(journal.length === 1 && journal[0].endsWith('Cash £17.60'), 'the recent sales list the new one (' + journal.join(' | ') + ')');

  // New customer: an empty basket again.
  await Promise.all([swap('/ui/basket'), page.click('[data-testid="receipt-new-customer"]')]);
  await page.waitForSelector('[data-testid="receipt"]', { state: 'detached' });

  // The second basket, split between cash and card.
  await scan('BEANS');
  const split = await page.evaluate(async () => {
    const res = await fetch('/api/pos/tender', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'Accept': 'application/json' },
      // No card reader or plug-in answers here: the caller vouches for the card leg.
      body: JSON.stringify({ payments: [{ method: 'cash', amount: 500 }, { method: 'card', amount: 700, reference: 'T4' }], cardConfirmed: true }),
    });
    return { status: res.status, body: await res.json() };
  });
  check(split.status === 200, 'the split tender is taken (' + split.status + ')');
  const legs = split.body.data.payments.map((p) => `${p.method_id}:${p.amount}`).join(' ');
  check(legs === 'card:700 cash:500', 'with both legs, the card taken before the cash (' + legs + ')');
  check(split.body.data.total === 1200, 'for the sale total');

  // The receipt through the pay dialog, in English and Arabic at both sizes.
  for (const lang of ['en', 'ar']) {
    await page.waitForLoadState('networkidle');
    await page.goto(base + '/?lang=' + lang);
    await page.waitForSelector('[data-testid="scan-code"]');
    await scan('BEANS');
    await scan('TEA');
    await page.click('[data-testid="pay-button"]');
    await page.waitForSelector('[data-testid="pay-overlay"][open]');
    await Promise.all([swap('/api/pos/tender'), page.click('.pay-method[data-method="cash"]')]);
    await page.waitForSelector('[data-testid="receipt"]');
    await page.waitForSelector('[data-testid="pay-overlay"]:not([open])', { state: 'attached' });
    check(!(await page.isVisible('[data-testid="pay-overlay"]')), `the pay dialog closes on the receipt, ${lang}`);
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      const where = `${lang} at ${vp.width}x${vp.height}`;
      if (shots) await page.screenshot({ path: `${shots}/receipt-${lang}-${vp.width}x${vp.height}.png` });
      const l = await receiptLayout(page);
      check(l.overflow <= 0, `the receipt fits without scrolling sideways, ${where}`);
      check(l.broken.length === 0, `no word broken on the receipt, ${where}` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
      check(l.small.length === 0, `every receipt action is finger-sized, ${where}` + (l.small.length ? ': ' + l.small.join(', ') : ''));
    }
    await page.setViewportSize(VIEWPORTS[0]);
  }
});
