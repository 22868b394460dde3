// A refund and a void another till held on this main till and never
// finished: the sync chip counts them and opens the quarantine page, which
// names the till, the receipt and what each holds. A wrong PIN ends nothing
// and says so; a tick and the manager's PIN end one, and the page says what
// that means. In English and Arabic at both window sizes, nothing cut off,
// no word broken, every control finger-sized.
'use strict';

const { check, run, firstRun, skipTour, pageLooks } = require('./browser');

const ADMIN_PIN = '2468';

const TEXT = {
  en: { chip: '2 holds left', title: 'Refunds and voids other tills never finished', till: 'Bar',
        ended: 'The hold is ended', pin: 'Manager or admin required' },
  ar: { chip: '٢ حجوزات عالقة', title: 'عمليات استرداد وإلغاء لم تُكملها نقاط بيع أخرى', till: 'Bar',
        ended: 'انتهى الحجز', pin: null },
};

const LOOKS = {
  rootId: 'sync-quarantine',
  what: 'the quarantine page',
  shot: 'stuck-holds',
  targets: '[data-testid="sync-stuck-holds"] button, [data-testid="sync-stuck-holds"] .hold-confirm, ' +
           '[data-testid="sync-stuck-holds"] input[type="password"]',
};

async function holds(page) {
  return page.locator('[data-testid="sync-stuck-hold"]').count();
}

// Ticks the first hold's box (unless told not to), types the PIN and ends it.
async function endFirst(page, pin, code) {
  const hold = page.locator('[data-testid="sync-stuck-hold"]').first();
  await hold.locator('[data-testid="sync-stuck-hold-confirm"]').check();
  await hold.locator('[data-testid="sync-stuck-hold-pin"]').fill(pin);
  await Promise.all([page.waitForURL(new RegExp('hold=' + code)), hold.locator('[data-testid="sync-stuck-hold-end"]').click()]);
  await page.waitForSelector('[data-testid="sync-hold-notice"]');
}

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
  await skipTour(page);

  for (const lang of ['en', 'ar']) {
    const t = TEXT[lang];
    await page.goto(base + '/?lang=' + lang, { waitUntil: 'load' });
    await page.waitForSelector('[data-testid="sync-chip"][data-state="warn"]');
    const chip = await page.textContent('[data-testid="sync-chip"]');
    check(chip.includes(t.chip), `${lang}: the chip counts the holds: ${chip}`);
    await Promise.all([page.waitForURL(/\/sync-quarantine/), page.click('[data-testid="sync-chip-link"]')]);
    await page.waitForSelector('[data-testid="sync-stuck-hold"]');
    const listed = await page.textContent('[data-testid="sync-stuck-holds"]');
    for (const w of [t.title, t.till, '000000042', '000000043']) {
      check(listed.includes(w), `${lang}: the holds say "${w}": ${listed}`);
    }
    check(await holds(page) === 2, `${lang}: both holds are listed`);
    await pageLooks(page, LOOKS, lang, 'listed');
  }

  // A wrong PIN ends nothing.
  await page.goto(base + '/sync-quarantine?lang=en');
  await endFirst(page, '0000', 'pin');
  const refused = await page.textContent('[data-testid="sync-hold-notice"]');
  check(refused.includes(TEXT.en.pin), `en: a wrong PIN is refused: ${refused}`);
  check(await holds(page) === 2, 'en: a wrong PIN ends nothing');
  await pageLooks(page, LOOKS, 'en', 'wrong-pin');

  // Ticked, with the manager's PIN: one hold ends.
  await endFirst(page, ADMIN_PIN, 'ended');
  check(await holds(page) === 1, 'en: one hold is left');
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/sync-quarantine?hold=ended&lang=' + lang);
    const notice = await page.textContent('[data-testid="sync-hold-notice"]');
    check(notice.includes(TEXT[lang].ended), `${lang}: the page says the hold ended: ${notice}`);
    await pageLooks(page, LOOKS, lang, 'ended');
  }
});
