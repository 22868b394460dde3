// Drives Debian's chromium through the software updates of the program at
// process.argv[2], which a releases service offers version 0.36.4: the
// wizard's offer on its first step, the settings card with the incoming
// release notes, the check and the install's confirmation, and the page
// coming back on the new version after the restart. English and Arabic at
// 1280x800 and 1024x768; CV_SCREENSHOT_DIR=<folder> keeps a screenshot of each.
'use strict';

const { check, run, screens, firstRun, HANG_LIMIT_MS } = require('./browser');

run(async (context, page, problems) => {
  const base = process.argv[2];
  const ready = () => page.waitForFunction(() => window.htmx !== undefined);

  // Buttons of an area are big enough to touch.
  async function touchable(sel, name) {
    const small = await page.evaluate((s) => {
      const out = [];
      for (const el of document.querySelectorAll(s + ' button, ' + s + ' .btn, ' + s + ' input, ' + s + ' select')) {
        // A box is touched through its label.
        const target = el.type === 'checkbox' && el.closest('label') ? el.closest('label') : el;
        const r = target.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) continue;
        if (r.height < 43) out.push(`${el.tagName}.${el.className} ${Math.round(r.height)}px`);
      }
      return out;
    }, sel);
    check(small.length === 0, `${name}: touch-sized targets` + (small.length ? ': ' + small.join(', ') : ''));
  }

  for (const locale of ['en', 'ar']) {
    await page.goto(base + '/setup?lang=' + locale);
    await page.waitForSelector('[data-testid="setup-update-banner"]');
    const banner = await page.textContent('[data-testid="setup-update-banner"]');
    check(banner.includes('0.36.4'), `${locale}: the wizard offers v0.36.4 on its first step`);
    await touchable('#setup-update-check', 'wizard offer ' + locale);
    await screens(page, locale, 'setup-update');
  }
  await firstRun(page, base, 'Corner Shop', '1357');

  async function card(locale) {
    await page.goto(base + '/settings?lang=' + locale + '#settings-update');
    await ready();
    await page.waitForSelector('[data-testid="card-update"]:not([hidden])');
    await page.waitForSelector('[data-testid="incoming-release-note"]');
  }
  for (const locale of ['en', 'ar']) {
    await card(locale);
    const note = await page.textContent('[data-testid="incoming-release-note"]');
    check(note.includes(locale === 'en' ? 'The tender remembers the last tip.' : 'تتذكر شاشة الدفع آخر بقشيش.'),
      `${locale}: the notes of the offered version, in the page's language`);
    check((await page.getAttribute('[data-testid="incoming-release-note"]', 'data-version')) === 'v0.36.4', 'the note names its version');
    await page.click('[data-testid="update-check"]');
    await page.waitForSelector('[data-testid="update-apply"]');
    check((await page.textContent('[data-testid="update-check-result"]')).includes('v0.36.4'), `${locale}: the check offers v0.36.4`);
    check(await page.isVisible('[data-testid="update-chip"]'), `${locale}: the status bar says an update is ready`);
    await touchable('#settings-update', 'update card ' + locale);
    await screens(page, locale, 'update-card');
    await page.click('[data-testid="update-apply"]');
    await page.waitForSelector('[data-testid="update-confirm-dialog"][open]');
    await screens(page, locale, 'update-confirm');
    if (locale === 'ar') {
      await page.click('[data-testid="update-confirm-cancel"]');
      check(!(await page.isVisible('[data-testid="update-confirm-dialog"]')), 'cancel closes the question, nothing is installed');
    } else {
      await page.click('[data-testid="update-confirm-cancel"]');
    }
  }

  // Confirmed: the till installs, restarts and the page comes back on the new version.
  await card('en');
  await page.click('[data-testid="update-check"]');
  await page.waitForSelector('[data-testid="update-apply"]');
  await page.click('[data-testid="update-apply"]');
  await page.waitForSelector('[data-testid="update-confirm-dialog"][open]');
  const beforeRestart = problems.length;
  await Promise.all([
    page.waitForFunction(() => (document.querySelector('#update-apply-msg') || {}).textContent === 'Update installed — the till restarts now'),
    page.click('[data-testid="update-confirm-ok"]'),
  ]);
  await screens(page, 'en', 'update-restarting');
  await page.locator('[data-testid="update-running"]', { hasText: 'This till runs version 0.36.4.' })
    .waitFor({ timeout: HANG_LIMIT_MS });
  check(true, 'the page came back on version 0.36.4 by itself');
  // While the till restarts, the page's own polls (status bar, window mode)
  // find nobody listening; on a slow machine some of them fall in that gap.
  // Only those are forgiven, and only for the restart.
  const gap = /net::ERR_(CONNECTION_REFUSED|CONNECTION_RESET|CONNECTION_CLOSED|EMPTY_RESPONSE)$/;
  const during = problems.splice(beforeRestart);
  problems.push(...during.filter((p) => !(p.startsWith('request failed: GET ') && gap.test(p))));
  await page.goto(base + '/settings?lang=ar#settings-update');
  await page.waitForSelector('[data-testid="card-update"]:not([hidden])');
  await screens(page, 'ar', 'update-done');
});
