// The on-screen receipt on the real program at process.argv[2] after a sale,
// with one receipt-template plug-in's notice: headed by the plug-in's name
// and version, its lines in order and shown as text (the markup it sent is
// not drawn). In English and Arabic at both window sizes, the notice inside
// the receipt and no word broken.
'use strict';

const { check, run, firstRun, skipTour, saleScreen, layoutOf, screens } = require('./browser');

const ADMIN_PIN = '2468';

async function sell(page, base, lang) {
  await page.goto(base + '/?lang=' + lang, { waitUntil: 'load' });
  const { scan } = saleScreen(page);
  await scan('BEANS');
  const [tendered] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/pos/tender')),
    page.evaluate(() => htmx.ajax('POST', '/api/pos/tender', { target: '#basket', swap: 'outerHTML', values: { method: 'cash', amount: '0', allow_negative_inventory: '1' } })),
  ]);
  check(tendered.status() === 200, `${lang}: the sale is taken (${tendered.status()})`);
  await page.waitForSelector('[data-testid="receipt-legal"]');
}

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Harbour Shop', ADMIN_PIN);
  await skipTour(page);

  for (const lang of ['en', 'ar']) {
    await sell(page, base, lang);
    const head = (await page.textContent('[data-testid="receipt-legal"] h3')).trim();
    check(head.includes('Receipt notice') && head.includes('1.3.0'), `${lang}: the notice names its plug-in and version: ${head}`);
    const lines = (await page.$$eval('[data-testid="receipt-legal-line"]', (els) => els.map((e) => e.textContent.trim())));
    check(JSON.stringify(lines) === JSON.stringify(['Returns within 14 days with this receipt', '<b>Registered office</b>: 1 Harbour Road']),
      `${lang}: the plug-in's lines in order, its markup shown as text: ${JSON.stringify(lines)}`);
    check(await page.$('[data-testid="receipt-legal"] b') === null, `${lang}: the plug-in's markup is not drawn`);
    await screens(page, lang, 'receipt-legal', async () => {
      await page.evaluate(() => document.querySelector('[data-testid="receipt-legal"]').scrollIntoView({ block: 'center' }));
      const l = await layoutOf(page, '[data-testid="receipt-legal"]', 'li');
      check(l.broken.length === 0, `${lang}: no word of the notice breaks: ${l.broken.join(', ')}`);
      const inside = await page.evaluate(() => {
        const box = document.querySelector('#basket').getBoundingClientRect();
        const n = document.querySelector('[data-testid="receipt-legal"]').getBoundingClientRect();
        return n.width > 0 && n.left >= box.left - 1 && n.right <= box.right + 1;
      });
      check(inside, `${lang}: the notice stays inside the receipt`);
    });
  }
});
