// The fiscal chip of the rail on the real program's sale screen at
// process.argv[2]: a German shop that records its sales on the till with a
// configured signing device and no signing plug-in. Before any sale the chip
// says signing is fine; after a sale nobody signed it warns with the count of
// today's unsigned sales. In English and Arabic at both window sizes, no word
// broken and the chip inside the rail.
'use strict';

const { check, run, upsert, firstRun, skipTour, saleScreen, layoutOf, screens } = require('./browser');

const ADMIN_PIN = '2468';

// The sale screen in the language with the chip in the state wanted.
async function chipIn(page, base, lang, state) {
  await page.goto(base + '/?lang=' + lang, { waitUntil: 'load' });
  await page.waitForSelector(`[data-testid="fiscal-chip"][data-state="${state}"]`);
  return page.textContent('[data-testid="fiscal-chip"]');
}

// The chip's words whole and the chip inside the rail, at both sizes.
async function chipLooks(page, lang, name) {
  await screens(page, lang, name, async () => {
    const l = await layoutOf(page, '#fiscal-chip', 'a');
    check(l.broken.length === 0, `${name} in ${lang}: no word of the chip breaks: ${l.broken.join(', ')}`);
    const inside = await page.evaluate(() => {
      const rail = document.querySelector('[data-testid="nav-rail"]').getBoundingClientRect();
      const chip = document.querySelector('[data-testid="fiscal-chip"]').getBoundingClientRect();
      return chip.width > 0 && chip.left >= rail.left - 1 && chip.right <= rail.right + 1;
    });
    check(inside, `${name} in ${lang}: the chip stays inside the rail`);
  });
}

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Eckladen', ADMIN_PIN);
  await skipTour(page);
  await upsert(page, 'store.country', 'DE');
  await upsert(page, 'fiscal.system_of_record', '1');
  await upsert(page, 'fiscal.signing_device_configured', 'true');

  for (const lang of ['en', 'ar']) {
    const text = await chipIn(page, base, lang, 'ok');
    check(text.includes(lang === 'ar' ? 'التوقيع سليم' : 'Signing OK'), `${lang}: the chip says signing is fine: ${text}`);
    await chipLooks(page, lang, 'fiscal-chip-ok');
  }

  // A sale that nobody signed in a market that must sign.
  await page.goto(base + '/?lang=en', { waitUntil: 'load' });
  const { scan } = saleScreen(page);
  await scan('BEANS');
  const [tendered] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/pos/tender')),
    page.evaluate(() => htmx.ajax('POST', '/api/pos/tender', { target: '#basket', swap: 'outerHTML', values: { method: 'cash', amount: '0', allow_negative_inventory: '1' } })),
  ]);
  const receipt = await tendered.text();
  check(receipt.includes('data-testid="receipt-unsigned-signing"'), `the receipt says the sale is not signed (${tendered.status()}): ${receipt.replace(/\s+/g, ' ').slice(receipt.indexOf('data-basket-busy'), receipt.indexOf('data-basket-busy') + 900)}`);

  for (const lang of ['en', 'ar']) {
    const text = await chipIn(page, base, lang, 'warn');
    const count = await page.textContent('[data-testid="fiscal-chip-count"]');
    check(text.includes(lang === 'ar' ? 'فجوة في التوقيع' : 'Signing gap'), `${lang}: the chip warns: ${text}`);
    check(count.includes(lang === 'ar' ? 'بيع واحد غير موقَّع اليوم' : '1 unsigned today'), `${lang}: one unsigned sale today: ${count}`);
    await chipLooks(page, lang, 'fiscal-chip-warn');
  }
});
