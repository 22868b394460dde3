// Two plug-ins the till stopped for running too long, in a real browser
// against the real program at process.argv[2]: the sale screen's status bar
// names both in one warning on one line and says why, the tax plug-in's card
// on the plug-ins page says when and what and offers Retry, and Retry starts
// it again. Looked at in English and
// Arabic at both sizes.
'use strict';

const { check, run, firstRun, skipTour, pageLooks, HANG_LIMIT_MS } = require('./browser');

const PIN = '1357';
const CHIP = '[data-testid="stopped-plugin-chip"]';
const CARD = '[data-plugin-id="com.example.tax-de"]';

function answered(page, path, status) {
  return page.waitForResponse((r) => new URL(r.url()).pathname === path && (status === undefined || r.status() === status),
    { timeout: HANG_LIMIT_MS });
}

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Imbiss', PIN);
  await skipTour(page);

  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/?lang=' + lang);
    await page.waitForSelector(CHIP);
    check((await page.locator(CHIP).count()) === 1, `${lang}: two stopped plug-ins are one warning`);
    const chip = (await page.getAttribute(CHIP, 'title')).trim();
    check(chip.includes('Tax DE') && chip.includes('Fee Rules'), `${lang}: the sale screen names both stopped plug-ins (got "${chip}")`);
    if (lang === 'en') {
      check(chip.includes('2 plugins stopped for running too long'), `the chip says why (got "${chip}")`);
    } else {
      check(!chip.includes('stopped'), `ar: the chip is not left in English (got "${chip}")`);
    }
    check((await page.getAttribute(CHIP, 'href')) === '/plugins', `${lang}: a manager is led to the plug-ins page`);
    for (const vp of [{ width: 1280, height: 800 }, { width: 1024, height: 768 }]) {
      await page.setViewportSize(vp);
      const box = await page.locator(CHIP).boundingBox();
      check(box && box.height <= 60, `${lang}: the warning keeps to one line at ${vp.width}x${vp.height} (${box && box.height} px)`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    // The bar keeps its own row: the Pay button stays in the window above it.
    const pay = await page.locator('[data-testid="pay-button"]').boundingBox();
    const bar = await page.locator('#cv-statusbar').boundingBox();
    check(pay && bar && pay.y + pay.height <= bar.y + 1, `${lang}: the status bar covers no part of the Pay button`);
    await pageLooks(page, { rootId: 'cv-statusbar', what: 'the status bar', shot: 'stopped-plugin', targets: 'a, button' },
      lang, 'sale');

    await page.goto(base + '/plugins?lang=' + lang);
    await page.waitForSelector(`${CARD} [data-testid="plugin-stopped"]`);
    const notice = (await page.textContent(`${CARD} [data-testid="plugin-stopped"]`)).trim();
    if (lang === 'en') {
      check(/^Stopped since .+: 3 of its calls within a minute ran past their time limit of 2 seconds, the last one for .tax\.rate\.ask.\. The till no longer calls this plugin\./.test(notice),
        `the card says when and why (got "${notice}")`);
    } else {
      check(notice.includes('tax.rate.ask') && !notice.includes('Stopped'), `ar: the card's notice is in Arabic (got "${notice}")`);
    }
    check(await page.isVisible(`${CARD} [data-testid="plugin-retry"]`), `${lang}: a manager can retry it`);
    await pageLooks(page, { rootId: 'plugins-page', what: 'the plug-ins page', shot: 'stopped-plugin', targets: 'a.btn, button, summary' },
      lang, 'card');
  }

  await page.goto(base + '/plugins?lang=en');
  await page.waitForSelector(`${CARD} [data-testid="plugin-retry"]`);
  await Promise.all([
    answered(page, '/api/plugins/com.example.tax-de/retry', 200),
    page.waitForNavigation({ timeout: HANG_LIMIT_MS }),
    page.click(`${CARD} [data-testid="plugin-retry"]`),
  ]);
  await page.waitForSelector(CARD);
  check(!(await page.isVisible(`${CARD} [data-testid="plugin-stopped"]`)), 'after Retry the card no longer says stopped');
  const chipLoaded = answered(page, '/ui/stopped-plugins-chip', 200);
  await page.goto(base + '/?lang=en');
  await chipLoaded;
  await page.waitForFunction(() => !document.querySelector('.htmx-request'));
  const left = (await page.textContent(CHIP)).trim();
  check(!left.includes('Tax DE') && left.includes('Fee Rules') && left.includes('stopped: it kept running too long'),
    `and the sale screen names only the one still stopped (got "${left}")`);
});
