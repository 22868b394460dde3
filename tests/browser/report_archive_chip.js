// The report-archive chip of the status bar on the real program at
// process.argv[2]: the shop keeps its reports on the till and in the cloud,
// the cloud refused them and two closes wait. The manager sees the count in
// the status bar on the back office in English and Arabic at both window
// sizes, whole and inside the bar; the chip leads to the retention card, and
// it goes once the shop keeps its reports on the till only.
'use strict';

const { check, run, firstRun, skipTour, layoutOf, screens } = require('./browser');

const ADMIN_PIN = '2468';

async function chipIn(page, base, lang) {
  await page.goto(base + '/backoffice?lang=' + lang, { waitUntil: 'load' });
  await page.waitForSelector('[data-testid="report-archive-chip"]');
  return (await page.textContent('[data-testid="report-archive-chip"]')).trim();
}

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Eckladen', ADMIN_PIN);
  await skipTour(page);

  for (const [lang, want] of [['en', '2 reports refused by the cloud'], ['ar', 'رفضت السحابة تقريرين']]) {
    const text = await chipIn(page, base, lang);
    check(text === want, `${lang}: the chip counts the two waiting reports: ${text}`);
    await screens(page, lang, 'report-archive-chip', async () => {
      const l = await layoutOf(page, '#cv-statusbar', '[data-testid="report-archive-chip"]');
      check(l.broken.length === 0, `${lang}: no word of the chip breaks: ${l.broken.join(', ')}`);
      const inside = await page.evaluate(() => {
        const bar = document.querySelector('#cv-statusbar').getBoundingClientRect();
        const chip = document.querySelector('[data-testid="report-archive-chip"]').getBoundingClientRect();
        return chip.width > 0 && chip.height >= 40 && chip.height <= 64 && chip.left >= bar.left - 1 && chip.right <= bar.right + 1 &&
          chip.top >= bar.top - 1 && chip.bottom <= bar.bottom + 1;
      });
      check(inside, `${lang}: the chip is one touch-sized line inside the status bar`);
    });
  }

  await page.goto(base + '/backoffice?lang=en', { waitUntil: 'load' });
  await page.waitForSelector('[data-testid="report-archive-chip"]');
  await Promise.all([page.waitForURL(/\/settings/), page.click('[data-testid="report-archive-chip"]')]);
  check(page.url().endsWith('#settings-retention'), `the chip leads to the retention card: ${page.url()}`);
  await page.waitForSelector('[data-testid="retention-refused"]');

  // Kept on the till only, nothing waits for the cloud: the mount answers empty.
  await page.check('[data-testid="retention-till"]');
  const [saved] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/settings/report-retention')),
    page.click('[data-testid="retention-save"]'),
  ]);
  check(saved.status() === 204, `the card saves "this till only" (${saved.status()})`);
  await page.goto(base + '/backoffice?lang=en', { waitUntil: 'load' });
  const left = await page.evaluate(async () => {
    await htmx.ajax('GET', '/ui/report-archive-chip', { target: '#sb-report-archive-mount', swap: 'innerHTML' });
    return document.querySelector('#sb-report-archive-mount').innerHTML.trim();
  });
  check(left === '', `no chip while the till keeps the reports: ${left}`);
});
