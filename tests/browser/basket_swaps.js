// Scans into a long basket on the real program at process.argv[2]: every
// scan into a basket the screen shows is answered with what it changed (the
// new or merged line, the totals) swapped in out of band, never with the
// other lines; a new line, a merge, a promotion, a code that names nothing and
// an item sold after an ID check each leave the panel exactly as the whole
// basket read again shows it, with the totals the prices add up to. The screen after a scan is looked at in
// English and Arabic at both window sizes.
'use strict';

const { check, run, firstRun, skipTour, saleScreen, atViewport, VIEWPORTS } = require('./browser');

const ADMIN_PIN = '1357';
// The fixture's items "L01" … "L31": item k costs 1.00 + k pence, tax included.
const code = (k) => 'L' + String(k).padStart(2, '0');
const pounds = (minor) => '£' + (minor / 100).toFixed(2);

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;

  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
  await skipTour(page);
  const { swap } = saleScreen(page);

  // Each scan's answer, as the screen received it.
  let last = null;
  const scan = async (c) => {
    await page.fill('[data-testid="scan-code"]', c);
    const [res] = await Promise.all([swap('/api/pos/scan'), page.press('[data-testid="scan-code"]', 'Enter')]);
    last = { swapped: res.headers()['hx-reswap'] === 'none', body: await res.text() };
  };
  const lineCount = () => page.locator('[data-testid="basket-line"]').count();
  const text = async (sel) => ((await page.textContent(sel)) || '').trim();
  // The panel once nothing is in flight or settling, without its render's
  // revision (which a whole render gives afresh) and, where told, without
  // the toast (which only the answer it came with shows).
  const panel = async (withoutToast) => {
    await page.waitForFunction(() => !document.querySelector(
      '.htmx-request, .htmx-swapping, .htmx-settling, .htmx-added, #suggestions[hx-get]'));
    return page.evaluate((strip) => {
      const b = document.getElementById('basket').cloneNode(true);
      const toast = strip && b.querySelector('[data-testid="basket-toast"]');
      if (toast) {
        if (toast.previousSibling && toast.previousSibling.nodeType === Node.TEXT_NODE) toast.previousSibling.remove();
        toast.remove();
      }
      // An empty style styles nothing: a swapped line may carry one that a
      // whole render has not.
      return b.outerHTML.replace(/ data-rev="[^"]*"/, '').replace(/ style=""/g, '');
    }, !!withoutToast);
  };
  // The panel as the swaps left it equals the panel rendered whole.
  const sameAsWhole = async (what, withToast) => {
    const byParts = await panel(withToast);
    await Promise.all([swap('/ui/basket'), page.evaluate(() => document.dispatchEvent(new Event('cv-basket-resync')))]);
    const whole = await panel();
    let at = 0;
    while (at < byParts.length && byParts[at] === whole[at]) at++;
    check(byParts === whole, `${what}: the swapped basket is the basket rendered whole` + (byParts === whole ? ''
      : `; from ${at}:\n${byParts.slice(Math.max(0, at - 200), at + 300)}\n---\n${whole.slice(Math.max(0, at - 200), at + 300)}`));
  };

  let due = 0;
  for (let k = 1; k <= 30; k++) {
    await scan(code(k));
    due += 100 + k;
  }
  check(await lineCount() === 30, 'thirty scans of thirty items make thirty lines');
  check(await text('[data-testid="tot-total"]') === pounds(due), `thirty lines come to ${pounds(due)}`);
  await sameAsWhole('thirty scans');

  // The 31st line: only it and the totals come.
  await scan(code(31));
  due += 131;
  check(last.swapped, 'a scan into thirty lines swaps in what changed');
  check(last.body.includes('data-sku="L31"') && !/data-sku="L(0\d|[12]\d|30)"/.test(last.body),
    'the answer holds the new line and none of the thirty before it');
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="basket-line"]').length === 31);
  check(await text('[data-testid="basket-line"]:last-child [data-testid="line-name"]') === 'Line item 31',
    'the new line shows last');
  check(await text('[data-testid="tot-total"]') === pounds(due) && await text('[data-testid="tot-subtotal"]') === pounds(due),
    `the subtotal and the total read ${pounds(due)}`);
  check(await text('[data-testid="pay-button"]') === 'Pay ' + pounds(due), 'the pay button shows the new total');
  await sameAsWhole('a new line');

  // A merge: the fifth item again makes its line two, in its place.
  await scan(code(5));
  due += 105;
  check(last.swapped && last.body.includes('data-sku="L05"') && !last.body.includes('data-sku="L06"'),
    'a scan that merges answers its own line alone');
  const fifth = '[data-testid="basket-line"]:nth-child(5)';
  check(await page.getAttribute(fifth, 'data-sku') === 'L05' && await page.inputValue(fifth + ' .qty-input') === '2',
    'the merged line keeps its place and reads two');
  check(await text(fifth + ' [data-testid="line-total"]') === pounds(2 * 105), 'the merged line costs twice its price');
  check(await lineCount() === 31 && await text('[data-testid="tot-total"]') === pounds(due),
    `no line is added and the total reads ${pounds(due)}`);
  await sameAsWhole('a merge');

  // A code that names nothing: the toast and the basket as it was.
  await scan('NOPE-9');
  check(last.swapped && !last.body.includes('data-sku='), 'an unknown code answers no line');
  check((await text('[data-testid="basket-toast"]')).includes('Item not found'), 'an unknown code is not found');
  check(await lineCount() === 31 && await text('[data-testid="tot-total"]') === pounds(due), 'the basket stays as it was');
  await sameAsWhole('an unknown code', true);

  // A promotion's code takes a tenth off the sale: the totals change, no line does.
  await scan('SAVE10');
  // A percentage off is rounded up to the next penny.
  const off = Math.ceil(due / 10);
  check(last.swapped && !last.body.includes('data-sku='), 'a promotion answers the totals without a line');
  check((await text('[data-testid="basket-toast"]')).includes('SAVE10'), 'the promotion says it applies');
  const sums = [await text('[data-testid="tot-subtotal"]'), await text('[data-testid="tot-discount"]'),
    await text('[data-testid="tot-total"]')];
  check(sums.join(' ') === `${pounds(due)} −${pounds(off)} ${pounds(due - off)}`,
    `the sale reads ${pounds(due)} less ${pounds(off)}, ${pounds(due - off)} (${sums.join(' ')})`);
  await sameAsWhole('a promotion', true);

  // A line after the promotion is discounted with the rest.
  await scan(code(31));
  due += 131;
  const offAfter = Math.ceil(due / 10);
  check(await text('[data-testid="tot-total"]') === pounds(due - offAfter),
    `a merge under the promotion reads ${pounds(due - offAfter)}`);
  await sameAsWhole('a merge under a promotion');

  // An item sold after an ID check: its line asks for the check, and the
  // check once made shows on it, each as the whole basket shows it.
  await scan('CIDER');
  due += 250;
  const cider = '[data-testid="basket-line"][data-sku="CIDER"]';
  await page.waitForSelector(cider);
  check(await text(cider + ' .age-badge') === 'ID check', 'the cider line asks for an ID check');
  check(await lineCount() === 32 && await text('[data-testid="tot-total"]') === pounds(due - Math.ceil(due / 10)),
    'the cider is the 32nd line and in the total');
  await sameAsWhole('an item sold after an ID check');
  await page.click(cider + ' .age-badge');
  await Promise.all([swap('/api/pos/age-check'), page.click(cider + ' .age-sheet button:first-of-type')]);
  check(await text(cider + ' .age-badge') !== 'ID check', 'the ID check once made shows on the line');
  await sameAsWhole('an ID check made');

  // The screen after a scan, in English and Arabic at both sizes.
  for (const lang of ['en', 'ar']) {
    await page.waitForLoadState('networkidle');
    await page.goto(base + '/?lang=' + lang);
    await page.waitForSelector('[data-testid="sale-screen"]');
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      await scan(code(30));
      check(last.swapped, `a scan swaps in what changed, ${lang} at ${vp.width}x${vp.height}`);
      await panel();
      await page.evaluate(() => { document.querySelector('.basket-lines').scrollTop = 1e6; });
      if (shots) await page.screenshot({ path: `${shots}/basket-swaps-${lang}-${vp.width}x${vp.height}.png` });
    }
  }
  await sameAsWhole('the scans in English and Arabic');
});
