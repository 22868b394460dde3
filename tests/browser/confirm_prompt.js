// Drives Debian's chromium (headless, a fresh context) through the confirmation
// of a dangerous act on the server at process.argv[2], signed in with the
// session token process.argv[3]: the dialog is modal and red, Cancel has the
// focus, so Enter cancels; Cancel sends nothing; Confirm posts the act again.
'use strict';

const { check, run, settled, VIEWPORTS, atViewport } = require('./browser');

const OPEN = '#confirm-modal [data-testid="confirm-dialog"][open]';

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;
  await context.addCookies([{ name: 'cv_session', value: process.argv[3], url: base }]);
  let posts = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/new-shop')) posts.push(r.postData() || ''); });

  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/?lang=' + lang, { waitUntil: 'load' });
    await page.waitForFunction(() => window.htmx !== undefined);
    posts = [];

    await page.click('[data-testid="new-shop"]');
    await page.waitForSelector(OPEN);
    const d = await page.evaluate(() => {
      const dlg = document.querySelector('#confirm-modal [data-testid="confirm-dialog"]');
      const confirm = dlg.querySelector('[data-testid="confirm-submit"]');
      const rgb = getComputedStyle(confirm).backgroundColor.match(/\d+/g).map(Number);
      return {
        modal: dlg.matches(':modal'),
        focus: document.activeElement && document.activeElement.getAttribute('data-testid'),
        red: rgb[0] > 150 && rgb[0] > 2 * rgb[1] && rgb[0] > 2 * rgb[2],
        cancel: dlg.querySelector('[data-testid="confirm-cancel"]').textContent.trim(),
        confirm: confirm.textContent.trim(),
        hint: document.querySelector('[data-testid="new-shop-msg"]').textContent.trim(),
        title: dlg.querySelector('h2').textContent.trim(),
      };
    });
    check(d.modal, `the confirmation is modal, ${lang}`);
    check(d.focus === 'confirm-cancel', `Cancel has the focus for a dangerous act, ${lang} (${d.focus})`);
    check(d.red, `the confirm button of a dangerous act is red, ${lang}`);
    check(d.cancel === (lang === 'en' ? 'Cancel' : 'إلغاء') && d.confirm !== '' && d.hint === d.title,
      `both buttons and the hint show, ${lang} (${JSON.stringify(d)})`);
    if (shots) {
      for (const vp of VIEWPORTS) {
        await atViewport(page, vp);
        await page.screenshot({ path: `${shots}/confirm-danger-${lang}-${vp.width}x${vp.height}.png` });
      }
      await page.setViewportSize(VIEWPORTS[0]);
    }
    const sizes = await page.evaluate(() => Array.from(document.querySelectorAll('#confirm-modal button'))
      .map((b) => b.getBoundingClientRect()).filter((r) => r.height < 44 || r.width < 44).length);
    check(sizes === 0, `the dialog's buttons are finger-sized, ${lang}`);

    // A stray Enter lands on Cancel: nothing is sent.
    await page.keyboard.press('Enter');
    await page.waitForSelector('#confirm-modal [data-testid="confirm-dialog"]', { state: 'hidden' });
    await settled(page);
    check(!(await page.isVisible('#confirm-modal [data-testid="confirm-dialog"]')) && posts.length === 1,
      `Enter on the focused Cancel closes the dialog and sends nothing, ${lang}`);

    // Confirm posts the act again with its confirming field, and the answer lands in the target.
    await page.click('[data-testid="new-shop"]');
    await page.waitForSelector(OPEN);
    const done = page.waitForResponse((r) => r.url().endsWith('/api/new-shop') && r.request().postData().includes('confirm_new_shop=1'));
    await page.click('#confirm-modal [data-testid="confirm-submit"]');
    await done;
    await page.waitForFunction(() => document.querySelector('[data-testid="new-shop-msg"]').textContent.trim() !== '' &&
      !document.querySelector('#confirm-modal [data-testid="confirm-dialog"][open]'));
    check(posts.length === 3 && new URLSearchParams(posts[2]).get('confirm_new_shop') === '1',
      `Confirm posts the act again once, confirmed, ${lang}`);
  }
});
