// Refunding in a real browser against the real program at process.argv[2]:
// a sale of two coffee beans and a tea, found in the journal, its receipt
// page and from there its refund screen, where editing a quantity updates
// the total; the screen holds together in English and Arabic at both sizes;
// the refund lands on the return's page, which names the sale, and the sale's
// page links the return. The lines start at nothing, and Refund everything
// fills in all that is left. A gram of flour that comes to nothing at its
// price is not taken back for nothing. The caller reads the stored return
// back.
'use strict';

const { check, run, firstRun, skipTour, layoutWithin, VIEWPORTS, atViewport } = require('./browser');

const ADMIN_PIN = '1357';

run(async (context, page, problems) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;

  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
  await skipTour(page);

  // The scans (form bodies) of one sale, paid in cash.
  const sell = (scans, amount) => page.evaluate(async ([scans, amount]) => {
    for (const body of scans) {
      await fetch('/api/pos/scan', { method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body });
    }
    const res = await fetch('/api/pos/tender', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'Accept': 'application/json' },
      body: JSON.stringify({ payments: [{ method: 'cash', amount }] }),
    });
    return { status: res.status, body: await res.json() };
  }, [scans, amount]);
  const sale = await sell(['code=BEANS', 'code=BEANS', 'code=TEA'], 2750);
  check(sale.status === 200 && sale.body.data.total === 2750, 'the sale of 27.50 is taken (' + sale.status + ')');
  const receipt = sale.body.data.receiptNo;
  check(!!receipt, 'it has a receipt number');

  const total = () => page.textContent('[data-testid="refund-total"]').then((t) => t.trim());
  for (const lang of ['en', 'ar']) {
    await page.goto(`${base}/refund/${encodeURIComponent(receipt)}?lang=${lang}`);
    await page.waitForSelector('[data-testid="refund-page"]');
    await page.waitForFunction(() => document.querySelector('[data-testid="refund-total"]').textContent.trim() !== '—');
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      const where = `${lang} at ${vp.width}x${vp.height}`;
      if (shots) await page.screenshot({ path: `${shots}/refund-${lang}-${vp.width}x${vp.height}.png`, fullPage: true });
      const l = await layoutWithin(page, '#refund-page', 'button, select, input:not([type=hidden]):not([type=checkbox]), a');
      check(l.overflow <= 0, `the refund screen fits without scrolling sideways, ${where}`);
      check(l.broken.length === 0, `no word broken on the refund screen, ${where}` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
      check(l.small.length === 0, `every target is finger-sized, ${where}` + (l.small.length ? ': ' + l.small.join(', ') : ''));
    }
    await page.setViewportSize(VIEWPORTS[0]);
  }

  // The journal lists the sale; its page leads to the refund screen.
  await page.goto(`${base}/journal?lang=en`);
  const row = `[data-testid="journal-entry"][data-receipt-no="${receipt}"] a`;
  await page.waitForSelector(row);
  await Promise.all([page.waitForURL(/\/journal\/[^/?]+$/), page.click(row)]);
  await Promise.all([page.waitForURL(/\/refund\//), page.click('[data-testid="journal-refund"]')]);
  check(new URL(page.url()).pathname === '/refund/' + receipt, 'the receipt page opens the sale\'s refund screen');
  await page.waitForFunction(() => document.querySelector('[data-testid="refund-total"]').textContent.trim() !== '—');
  check(await total() === '£0.00', 'the screen opens on nothing to refund (' + await total() + ')');
  const qtys = () => page.$$eval('.refund-qty', (is) => is.map((i) => i.value).join(','));
  check(await qtys() === '0,0', 'every line starts at nothing (' + await qtys() + ')');
  const preview = () => page.waitForResponse((r) => r.url().endsWith('/api/refund/preview'));
  await Promise.all([preview(), page.click('[data-testid="refund-all"]')]);
  await page.waitForFunction(() => document.querySelector('[data-testid="refund-total"]').textContent.trim() === '£27.50');
  check(await qtys() === '2,1', 'Refund everything fills in what is left (' + await qtys() + ')');
  await Promise.all([preview(), page.fill('[data-testid="refund-qty-0"]', '1')]);
  await page.waitForFunction(() => document.querySelector('[data-testid="refund-total"]').textContent.trim() === '£15.50');
  await Promise.all([preview(), page.fill('[data-testid="refund-qty-1"]', '0')]);
  await page.waitForFunction(() => document.querySelector('[data-testid="refund-total"]').textContent.trim() === '£12.00');
  check(true, 'editing the quantities updates the total');

  await Promise.all([page.waitForURL(/\/journal\/[^/]+$/), page.click('[data-testid="refund-submit"]')]);
  const landed = new URL(page.url()).pathname;
  check(landed !== '/journal/' + receipt, 'the refund lands on the return\'s own page (' + landed + ')');
  const ret = decodeURIComponent(landed.slice('/journal/'.length));
  await page.waitForSelector('[data-testid="journal-original"]');
  check((await page.textContent('[data-testid="journal-original"] a')).trim() === receipt, 'the return names its sale');
  await page.goto(`${base}/journal/${encodeURIComponent(receipt)}?lang=en`);
  await page.waitForSelector('[data-testid="journal-returns"]');
  const returns = await page.$$eval('[data-testid="journal-returns"] a', (as) => as.map((a) => a.textContent.trim()));
  check(returns.length === 1 && returns[0] === ret, 'the sale links its return (' + returns.join(', ') + ')');

  // A gram of flour at 4.00 a kilo comes to nothing: the screen refuses to
  // take it back for nothing, in the screen's language, and stores nothing.
  const flour = await sell(['code=FLOUR&weight_kg=1.001'], 400);
  check(flour.status === 200 && flour.body.data.total === 400, 'the flour of 4.00 is taken (' + flour.status + ')');
  for (const lang of ['en', 'ar']) {
    await page.goto(`${base}/refund/${encodeURIComponent(flour.body.data.receiptNo)}?lang=${lang}`);
    await page.waitForSelector('[data-testid="refund-page"]');
    await Promise.all([preview(), page.fill('[data-testid="refund-qty-0"]', '0.001')]);
    const refused = page.waitForResponse((r) => r.url().endsWith('/api/refund') && r.status() === 400);
    await Promise.all([refused, page.click('[data-testid="refund-submit"]')]);
    await page.waitForFunction(() => document.querySelector('[data-testid="refund-error"]').textContent.trim() !== '');
    // htmx reports the refused refund on the console; that refusal is the point here.
    for (let i = problems.length - 1; i >= 0; i--) {
      if (/Response Status Error Code 400 from \/api\/refund/.test(problems[i])) problems.splice(i, 1);
    }
    const said = (await page.textContent('[data-testid="refund-error"]')).trim();
    if (lang === 'en') {
      check(said.includes('Flour') && said.includes('that little comes to nothing at its price'),
        'a gram that comes to nothing is refused, saying why (' + said + ')');
    } else {
      check(!/[a-z]{4}/.test(said.replace('Flour', '')), 'and in the screen\'s language (' + said + ')');
    }
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      const where = `${lang} at ${vp.width}x${vp.height}`;
      if (shots) await page.screenshot({ path: `${shots}/refund-too-little-${lang}-${vp.width}x${vp.height}.png`, fullPage: true });
      const l = await layoutWithin(page, '#refund-page', 'button, select, input:not([type=hidden]):not([type=checkbox]), a');
      check(l.overflow <= 0, `the refused refund fits without scrolling sideways, ${where}`);
      check(l.broken.length === 0, `no word broken in the refusal, ${where}` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
    }
    await page.setViewportSize(VIEWPORTS[0]);
  }
});
