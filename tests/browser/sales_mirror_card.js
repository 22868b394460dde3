// The tills page of a main till with one additional till and one satellite:
// the copy card says it is off, the manager switches it on from the card,
// which then tells how long copies are kept and that the additional till has
// not copied yet; the satellite is never listed. In English and Arabic at
// both window sizes, no word broken and the button touch-sized.
'use strict';

const { check, run, firstRun, skipTour, layoutOf, screens } = require('./browser');

const ADMIN_PIN = '2468';

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
  await skipTour(page);

  const words = {
    en: { off: 'Switched off', on: 'Switched on — Copies are kept for 400 days.', bar: 'Bar: not copied yet',
          turnOn: 'Turn copying on', turnOff: 'Turn copying off' },
    ar: { off: 'متوقفة', on: 'مُفعَّلة — تُحفظ النسخ لمدة ٤٠٠ يومًا.', bar: 'Bar: لم تُنسخ بعد',
          turnOn: 'تفعيل النسخ', turnOff: 'إيقاف النسخ' },
  };
  const card = '[data-testid="tills-sales-mirror"]';
  for (const lang of ['en', 'ar']) {
    const w = words[lang];
    await page.goto(base + '/tills?lang=' + lang, { waitUntil: 'load' });
    await page.waitForSelector(card);
    let state = await page.textContent('[data-testid="tills-sales-mirror-state"]');
    if (!state.includes(w.off)) {
      // Left on by the English pass: switch it off to start again.
      await page.click('[data-testid="tills-sales-mirror-switch"]');
      await page.waitForSelector(card + '[data-state="off"]');
      state = await page.textContent('[data-testid="tills-sales-mirror-state"]');
    }
    check(state.includes(w.off), `${lang}: the card starts switched off: ${state}`);
    check((await page.textContent('[data-testid="tills-sales-mirror-switch"]')).includes(w.turnOn),
      `${lang}: the button switches copying on`);
    await screens(page, lang, 'sales-mirror-off', async () => {
      await page.locator(card).scrollIntoViewIfNeeded();
    });

    await page.click('[data-testid="tills-sales-mirror-switch"]');
    await page.waitForSelector(card + '[data-state="on"]');
    const shown = (await page.textContent(card)).replace(/\s+/g, ' ');
    const bidiFree = shown.replace(/[\u2066-\u2069]/g, '');
    check(bidiFree.includes(w.on.replace(/[\u2066-\u2069]/g, '')), `${lang}: the card says it is on: ${shown}`);
    check(bidiFree.includes(w.bar.replace(/[\u2066-\u2069]/g, '')), `${lang}: Bar has not copied yet: ${shown}`);
    check(!shown.includes('Kiosk'), `${lang}: the satellite is not listed: ${shown}`);
    check((await page.textContent('[data-testid="tills-sales-mirror-switch"]')).includes(w.turnOff),
      `${lang}: the button now switches copying off`);
    await screens(page, lang, 'sales-mirror-on', async () => {
      await page.locator(card).scrollIntoViewIfNeeded();
      const l = await layoutOf(page, card, 'h2, p, li, button');
      check(l.broken.length === 0, `${lang}: no word of the card breaks: ${l.broken.join(', ')}`);
      const h = await page.evaluate(() =>
        document.querySelector('[data-testid="tills-sales-mirror-switch"]').getBoundingClientRect().height);
      check(h >= 44, `${lang}: the button is touch-sized (${h}px)`);
    });
  }
});
