// The recovery site of a till whose database update failed, served by the
// real program at process.argv[2]: the page in English and Arabic at both
// screen sizes, the read-only view of today's sales, and Retry, which comes
// back to the page (with a new reference code) while the cause remains.
// CV_SCREENSHOT_DIR=<folder> keeps a screenshot of each screen.
'use strict';

const path = require('path');
const { check, run, layoutOf, VIEWPORTS } = require('./browser');

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;
  const shoot = async (name) => {
    if (shots) await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
  };

  for (const lang of ['en', 'ar']) {
    await page.goto(`${base}/?lang=${lang}`);
    check(await page.getAttribute('html', 'dir') === (lang === 'ar' ? 'rtl' : 'ltr'), `${lang}: writing direction`);
    for (const vp of VIEWPORTS) {
      await page.setViewportSize(vp);
      const words = await layoutOf(page, '.card h1, .card .message, .card .actions, .card .banner', 'button, a.button');
      check(words.broken.length === 0, `${lang} ${vp.width}x${vp.height}: no word broken (${words.broken})`);
      check(words.small.length === 0, `${lang} ${vp.width}x${vp.height}: touch-sized targets (${words.small})`);
      check(words.overflow <= 0, `${lang} ${vp.width}x${vp.height}: no sideways scrolling`);
      await shoot(`recovery-${lang}-${vp.width}x${vp.height}`);
    }
    await Promise.all([page.waitForURL(/\/recovery\/safe-mode$/), page.click('a[href="/recovery/safe-mode"]')]);
    const rows = await page.$$eval('tbody tr td:first-child', (tds) => tds.map((td) => td.textContent));
    check(rows.includes('=R-0001'), `${lang}: today's sale is listed`);
    for (const vp of VIEWPORTS) {
      await page.setViewportSize(vp);
      const words = await layoutOf(page, '.card', 'a.button');
      check(words.broken.length === 0 && words.small.length === 0, `${lang} ${vp.width}x${vp.height}: safe mode lays out`);
      await shoot(`recovery-safe-mode-${lang}-${vp.width}x${vp.height}`);
    }
  }

  await page.setViewportSize(VIEWPORTS[0]);
  await page.goto(`${base}/?lang=en`);
  const before = await page.textContent('.ref code');
  // The retry is held on its way while its progress is looked at: a quick
  // failed retry would otherwise have the page back before the look.
  let held;
  const sent = new Promise((resolve) => { held = resolve; });
  await page.route('**/api/recovery/retry', (route) => held(route));
  await page.click('#retry');
  const route = await sent;
  check(await page.textContent('#retry') === 'Retrying…' && await page.isDisabled('#retry'), 'retry shows its progress');
  await route.continue();
  await page.unroute('**/api/recovery/retry');
  await page.waitForFunction((code) => {
    const c = document.querySelector('.ref code');
    return c && c.textContent !== code;
  }, before);
  check(!(await page.isDisabled('#retry')), 'the failed retry brings the page back, ready to retry again');
});
