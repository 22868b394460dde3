// Drives Debian's chromium (headless, a fresh context) through the manual and
// an issue report on the real program at process.argv[2]: the first run,
// "/help", a search for "PIN", the topic it finds, the bug panel with a typed
// note saved, and the report on "/my-reports". The same screens in English
// and Arabic fit 1280x800 and 1024x768 without sideways scrolling;
// CV_SCREENSHOT_DIR=<folder> keeps a screenshot of each.
'use strict';

const { check, run, firstRun, screens } = require('./browser');

const ADMIN_PIN = '1357';


run(async (context, page) => {
  const base = process.argv[2];
  const ready = () => page.waitForFunction(() => window.htmx !== undefined);

  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);

  for (const locale of ['en', 'ar']) {
    await page.goto(base + '/help?lang=' + locale);
    await ready();
    check(await page.isVisible('[data-testid="help-landing"]'), `the manual opens on its landing view in ${locale}`);
    check(await page.locator('[data-testid="help-tree"] a[data-topic="sign-in"]').count() === 1, 'the tree lists the topics');
    check(await page.getAttribute('html', 'dir') === (locale === 'ar' ? 'rtl' : 'ltr'), `the page reads ${locale === 'ar' ? 'right to left' : 'left to right'}`);
    await screens(page, locale, 'help');

    // Typing searches without changing the address.
    await page.fill('[data-testid="help-search"]', 'PIN');
    await page.waitForSelector('[data-testid="help-results"] a[data-topic="sign-in"]');
    check(page.url().endsWith('/help?lang=' + locale), 'searching keeps the address');
    await page.click('[data-testid="help-results"] a[data-topic="sign-in"]');
    await page.waitForSelector('[data-testid="help-topic"][data-topic="sign-in"]');
    await page.waitForURL(base + '/help/sign-in');
    check(await page.locator('#manual-tree a.is-current[data-topic="sign-in"]').count() === 1, 'the tree marks the open topic');
    const heading = (await page.textContent('[data-testid="help-topic"] h1')).trim();
    check(heading === (locale === 'ar' ? 'الدخول' : 'Signing in'), `the topic reads in ${locale} (${heading})`);
    check(!(await page.isVisible('[data-testid="help-untranslated"]')), 'a translated topic carries no fallback note');
    await screens(page, locale, 'help-topic');

    // The bug panel: a note saved without leaving the page.
    await page.waitForSelector('#bugreport-toggle');
    await page.click('#bugreport-toggle');
    await page.waitForSelector('[data-testid="bugreport-panel"]:not([hidden])');
    check(await page.getAttribute('#bugreport-toggle', 'aria-expanded') === 'true', 'the bug button tells the panel is open');
    const note = locale === 'ar' ? 'الدرج لا يفتح بعد البيع' : 'The drawer does not open after a sale';
    await page.fill('[data-testid="bugreport-note"]', note);
    await screens(page, locale, 'bug-panel');
    await page.click('[data-testid="bugreport-save"]');
    const saved = await page.evaluate(() => document.querySelector('[data-bugreport-save]') && true);
    check(saved, 'the save button is there');
    await page.waitForFunction((text) => {
      const s = document.querySelector('[data-testid="bugreport-status"]');
      return s && s.textContent === text;
    }, await page.getAttribute('[data-testid="bugreport-panel"]', 'data-msg-saved'));
    check(await page.inputValue('[data-testid="bugreport-note"]') === '', 'a saved report clears the note');
    check(page.url() === base + '/help/sign-in', 'saving stays on the page');
    await page.click('[data-testid="bugreport-close"]');

    await page.goto(base + '/my-reports');
    await ready();
    await page.waitForSelector('[data-testid="my-reports-table"]');
    check(await page.locator('.my-reports-note', { hasText: note }).count() === 1, 'the report is listed on My reports');
    await screens(page, locale, 'my-reports');

    await page.goto(base + '/about');
    await page.waitForSelector('[data-testid="about-notes"] h5');
    await screens(page, locale, 'about');
  }
});
