// Notices in a real browser against the real program at process.argv[2]:
// the strip shows the critical notice on every page, the bell counts what is
// unread, the sale screen shows the important notice once, the inbox opens a
// notice in place and reading it takes it off the unread tab, and the strip
// goes once a manager acknowledges the critical notice. The inbox holds
// together in English and Arabic at both window sizes.
'use strict';

const { check, run, firstRun, skipTour, layoutWithin, VIEWPORTS, atViewport } = require('./browser');

const ADMIN_PIN = '1357';

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;

  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
  await skipTour(page);

  await page.waitForSelector('[data-testid="notices-strip-bar"]');
  check((await page.textContent('#notices-strip')).includes('Card payments paused tonight'),
    'the critical notice is in the strip');
  await page.waitForSelector('[data-testid="notices-badge"]');
  check((await page.textContent('[data-testid="notices-badge"]')).trim() === '4', 'the bell counts four unread');
  await page.waitForSelector('[data-testid="notices-toast-card"]');
  check((await page.textContent('#notices-toast')).includes('New receipt layout'),
    'the sale screen shows the important notice');
  if (shots) await page.screenshot({ path: `${shots}/notices-sale-en-1280x800.png` });

  // Shown once: the sale screen loaded again shows no toast.
  await page.goto(base + '/');
  await page.waitForLoadState('networkidle');
  check(await page.locator('[data-testid="notices-toast-card"]').count() === 0, 'the toast is shown only once');

  await page.goto(base + '/notices');
  await page.waitForSelector('[data-testid="notices-list"]');
  check(await page.locator('.notice-row').count() === 4, 'the unread tab lists the four notices');
  await Promise.all([page.waitForResponse((r) => r.url().includes('/notices/info/read')),
    page.click('#notice-info .notice-head')]);
  await page.waitForSelector('#notice-info .notice-body');
  check((await page.textContent('#notice-info .notice-body')).includes('Long-press'), 'a notice opens in place');
  await page.waitForFunction(() => document.querySelector('[data-testid="notices-badge"]')
    && document.querySelector('[data-testid="notices-badge"]').textContent.trim() === '3');
  check(true, 'reading it brings the bell down to three');
  await page.click('#notice-imp .notice-head');
  await page.waitForSelector('#notice-imp [data-testid="notice-link"]');
  check((await page.getAttribute('#notice-imp [data-testid="notice-link"]', 'href')) === '/settings',
    'a notice links to a page of the till');

  await page.goto(base + '/notices');
  await page.waitForSelector('[data-testid="notices-list"]');
  check(await page.locator('#notice-info').count() === 0, 'a read notice leaves the unread tab');

  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/notices?tab=all&open=crit&lang=' + lang);
    await page.waitForSelector('#notice-crit .notice-body');
    await page.waitForSelector('[data-testid="notices-strip-bar"]');
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      const where = `${lang} at ${vp.width}x${vp.height}`;
      if (shots) await page.screenshot({ path: `${shots}/notices-${lang}-${vp.width}x${vp.height}.png` });
      for (const root of ['[data-testid="notices-page"]', '#notices-strip']) {
        const l = await layoutWithin(page, root, 'a:not(.help-hint), button');
        check(l.overflow <= 0, `the inbox fits without scrolling sideways, ${where}`);
        check(l.broken.length === 0, `no word broken in ${root}, ${where}` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
        check(l.small.length === 0, `every target in ${root} is finger-sized, ${where}` + (l.small.length ? ': ' + l.small.join(', ') : ''));
      }
    }
  }
  await page.setViewportSize(VIEWPORTS[0]);
  await page.goto(base + '/notices?lang=en');
  await page.waitForSelector('[data-testid="notices-strip-ack"]');
  await Promise.all([page.waitForResponse((r) => r.url().includes('/notices/crit/ack')),
    page.click('[data-testid="notices-strip-ack"]')]);
  await page.waitForFunction(() => !document.querySelector('[data-testid="notices-strip-bar"]'));
  check(true, 'acknowledging from the strip takes it away');
});
