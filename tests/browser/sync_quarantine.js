// The sync chip of a main till that serves two tills, one of them silent
// for three minutes, and holds one quarantined sale: the chip warns with the
// counts and opens the quarantine page, which lists the sale with its
// translated reason, and the voucher another till spent beyond its balance
// with the sale that spent it and what it did not cover, linked to the
// voucher. In English and Arabic at both window sizes, no word broken and
// the chip inside the rail.
'use strict';

const { check, run, firstRun, skipTour, layoutOf, screens } = require('./browser');

const ADMIN_PIN = '2468';

async function chipIn(page, base, lang) {
  await page.goto(base + '/?lang=' + lang, { waitUntil: 'load' });
  await page.waitForSelector('[data-testid="sync-chip"][data-state="warn"]');
  return page.textContent('[data-testid="sync-chip"]');
}

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
  await skipTour(page);

  const words = {
    en: ['2 tills', '1 offline', '1 quarantined'],
    ar: ['٢ نقاط بيع', '١ غير متصلة', '١ معزول'],
  };
  const overdrawn = {
    en: ['Vouchers spent beyond their balance by sales from other tills', 'Not covered'],
    ar: ['قسائم أُنفق منها أكثر من رصيدها في مبيعات من نقاط بيع أخرى', 'غير مغطّى'],
  };
  const beyond = {
    en: 'Spent beyond its balance on another till',
    ar: 'أُنفق أكثر من رصيدها على نقطة بيع أخرى',
  };
  const reasons = {
    en: 'Unknown voucher on replay (redemption or top-up)',
    ar: 'قسيمة غير معروفة عند الإعادة (استخدام أو شحن)',
  };
  for (const lang of ['en', 'ar']) {
    const text = await chipIn(page, base, lang);
    for (const w of words[lang]) check(text.includes(w), `${lang}: the chip says "${w}": ${text}`);
    check(await page.isVisible('[data-testid="sync-chip-badge"]'), `${lang}: the quarantine shows as a badge`);
    await screens(page, lang, 'sync-chip-main', async () => {
      const l = await layoutOf(page, '#sync-chip', 'a');
      check(l.broken.length === 0, `${lang}: no word of the chip breaks: ${l.broken.join(', ')}`);
      const inside = await page.evaluate(() => {
        const rail = document.querySelector('[data-testid="nav-rail"]').getBoundingClientRect();
        const chip = document.querySelector('[data-testid="sync-chip"]').getBoundingClientRect();
        return chip.width > 0 && chip.left >= rail.left - 1 && chip.right <= rail.right + 1;
      });
      check(inside, `${lang}: the chip stays inside the rail`);
    });

    await Promise.all([page.waitForURL(/\/sync-quarantine/), page.click('[data-testid="sync-chip-link"]')]);
    await page.waitForSelector('[data-testid="sync-quarantine-row"]');
    const row = await page.textContent('[data-testid="sync-quarantine-row"]');
    check(row.includes('Bar') && row.includes('BAR-000017'), `${lang}: the row names the till and receipt: ${row}`);
    check(row.includes(reasons[lang]), `${lang}: the reason is translated: ${row}`);
    const spent = await page.textContent('[data-testid="sync-overdrawn"]');
    for (const w of overdrawn[lang]) check(spent.includes(w), `${lang}: the overdrawn vouchers say "${w}": ${spent}`);
    const voucher = await page.textContent('[data-testid="sync-overdrawn-row"]');
    for (const w of ['GV-4411', 'Sam Okafor', 'Bar', 'BAR-000021']) {
      check(voucher.includes(w), `${lang}: the overdrawn voucher's row has "${w}": ${voucher}`);
    }
    const uncovered = await page.textContent('[data-testid="sync-overdrawn-row"] td:nth-child(2)');
    check(/[\d\u0660-\u0669]/.test(uncovered) && !/-|\u2212/.test(uncovered), `${lang}: what was not covered shows as an amount, not a balance below zero: ${uncovered}`);
    await screens(page, lang, 'sync-quarantine', async () => {
      const l = await layoutOf(page, '[data-testid="sync-quarantine"]');
      check(l.broken.length === 0, `${lang}: no word of the page breaks: ${l.broken.join(', ')}`);
    });
    await Promise.all([page.waitForURL(/\/vouchers\/GV-4411/), page.click('[data-testid="sync-overdrawn-row"] a')]);
    await page.waitForSelector('[data-testid="voucher-balance"]');
    // The voucher's history says where the amount it did not cover went.
    const history = await page.textContent('[data-testid="voucher-history"]');
    check(history.includes(beyond[lang]), `${lang}: the history names the part spent beyond the balance: ${history}`);
    await screens(page, lang, 'voucher-shortfall', async () => {
      await page.locator('[data-testid="voucher-history"]').scrollIntoViewIfNeeded();
      const l = await layoutOf(page, '[data-testid="voucher-history"]');
      check(l.broken.length === 0, `${lang}: no word of the history breaks: ${l.broken.join(', ')}`);
    });
  }
});
