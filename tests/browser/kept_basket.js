// The sale a till stopped with, in a real browser against the real program at
// process.argv[2], whose data folder held it open (nobody noted on it): after
// the start it waits on the held sales' strip as "Open at HH:MM when the till
// stopped" (in Arabic on an Arabic screen), the basket is empty, and a tap on its chip brings back its lines
// and total. The strip holds together in English and Arabic at both window
// sizes (CV_SCREENSHOT_DIR=<folder> keeps them).
'use strict';

const { check, run, answered, firstRun, skipTour, screens } = require('./browser');

const ADMIN_PIN = '1357';

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
  await skipTour(page);

  const chip = '[data-testid="held-chip"]';
  for (const lang of ['en', 'ar']) {
    await page.goto(`${base}/?lang=${lang}`);
    await page.waitForSelector(chip);
    const label = (await page.textContent(`${chip} .held-label`)).trim();
    // In the screen's language, as every label the till makes.
    const said = lang === 'en' ? /^Open at \d\d:\d\d when the till stopped$/
      : /^مفتوح عند \u2068[٠-٩]{2}:[٠-٩]{2}\u2069 حين توقّفت نقطة البيع$/;
    check(said.test(label), `the stopped sale waits on the strip, ${lang}: ${label}`);
    const meta = (await page.textContent(`${chip} .held-meta`)).replace(/\s+/g, ' ').trim();
    // Its milk and two teas are three items, as the basket counted them.
    check(meta.startsWith('3 ×') || meta.startsWith('٣ ×'), `with its three items, ${lang}: ${meta}`);
    check(await page.locator('[data-testid="basket-line"]').count() === 0, `the basket starts empty, ${lang}`);
    const box = await page.locator(chip).boundingBox();
    check(box && box.height >= 44, `the chip is a finger high, ${lang} (${box && box.height})`);
    await screens(page, lang, 'kept-basket-parked');
  }

  await page.goto(`${base}/?lang=en`);
  await page.waitForSelector(chip);
  await Promise.all([answered(page, (r) => r.url().endsWith('/api/pos/resume')), page.click(chip)]);
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="basket-line"]').length === 2);
  const total = (await page.textContent('[data-testid="tot-total"]')).trim();
  check(total === '£9.10', `the resumed sale is the one the till stopped with (${total})`);
  await page.waitForSelector(chip, { state: 'detached' });
  check(true, 'and it is no longer parked');
});
