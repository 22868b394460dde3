// The sync chip of a till that follows a main till, on the real program. The
// first run ("setup") sets the till up; the test then makes it follow a main
// till and queues two of its sales. "linked": the main till answered a moment
// ago, the chip is calm and counts the queue; "stopped": the main till went
// silent, the chip warns. In English and Arabic at both window sizes, no
// word broken and the chip inside the rail.
'use strict';

const { check, run, firstRun, signIn, skipTour, layoutOf, screens } = require('./browser');

const ADMIN_PIN = '2468';

run(async (context, page) => {
  const base = process.argv[2];
  const step = process.argv[3];
  if (step === 'setup') {
    await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
    await skipTour(page);
    return;
  }
  await signIn(page, base, ADMIN_PIN);
  const state = step === 'linked' ? 'ok' : 'warn';
  const titles = {
    en: step === 'linked' ? 'Connected to the main till'
      : 'Main till unreachable — sales are queued and will sync when it is back',
    ar: step === 'linked' ? 'متصلة بنقطة البيع الرئيسية'
      : 'تعذّر الوصول إلى نقطة البيع الرئيسية — المبيعات في الانتظار وستُزامَن عند عودتها',
  };
  const counts = { en: 'Bar · 2 queued', ar: 'Bar، ٢ في الانتظار' };
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/?lang=' + lang, { waitUntil: 'load' });
    await page.waitForSelector(`[data-testid="sync-chip"][data-state="${state}"]`);
    const text = (await page.textContent('[data-testid="sync-chip"]')).replace(/\s+/g, ' ').trim();
    check(text === counts[lang], `${lang} ${step}: the chip names the till and its queue: "${text}"`);
    const title = await page.getAttribute('[data-testid="sync-chip-link"]', 'title');
    check(title === titles[lang], `${lang} ${step}: the chip says how the link stands: "${title}"`);
    check(await page.isVisible('[data-testid="sync-chip-badge"]'), `${lang} ${step}: the queue shows as a badge`);
    await screens(page, lang, 'sync-chip-follower-' + step, async () => {
      const l = await layoutOf(page, '#sync-chip', 'a');
      check(l.broken.length === 0, `${lang} ${step}: no word of the chip breaks: ${l.broken.join(', ')}`);
      const inside = await page.evaluate(() => {
        const rail = document.querySelector('[data-testid="nav-rail"]').getBoundingClientRect();
        const chip = document.querySelector('[data-testid="sync-chip"]').getBoundingClientRect();
        return chip.width > 0 && chip.left >= rail.left - 1 && chip.right <= rail.right + 1;
      });
      check(inside, `${lang} ${step}: the chip stays inside the rail`);
    });
  }
});
