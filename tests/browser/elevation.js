// Drives Debian's chromium (headless, a fresh context) through the step-up
// dialog of the server at process.argv[2], signed in as a cashier with the
// session token process.argv[3]; the manager's PIN is 2222.
'use strict';

const { check, run } = require('./browser');

const OPEN = '[data-testid="elevation-dialog"][open]';

run(async (context, page) => {
  const base = process.argv[2];
  await context.addCookies([{ name: 'cv_session', value: process.argv[3], url: base }]);
  await page.goto(base + '/', { waitUntil: 'load' });
  await page.waitForFunction(() => window.htmx !== undefined);
  check(await page.isVisible('[data-testid="elevation-page"]'), 'the page shows');

  // The cashier's post: the prompt, non-modal, with the hint in the form's target.
  await page.click('[data-testid="save"]');
  await page.waitForSelector(OPEN);
  const first = await page.evaluate(() => {
    const d = document.querySelector('[data-testid="elevation-dialog"]');
    return {
      modal: d.matches(':modal'),
      focused: document.activeElement && document.activeElement.name,
      inForm: !!d.closest('[data-testid="footer-form"]'),
      hint: document.querySelector('[data-testid="footer-result"]').textContent,
      hidden: d.querySelector('input[name="footer"]').value,
    };
  });
  check(!first.modal, 'the dialog opens non-modally');
  check(first.focused === 'override_pin', 'the PIN field has the focus');
  check(!first.inForm, 'the dialog is not nested in the caller\'s form');
  check(/approval/.test(first.hint), 'the hint lands in the target');
  check(first.hidden === 'Thank you', 'the form\'s fields ride along');

  // A wrong PIN: the prompt again, with the error.
  await page.fill('[data-testid="elevation-pin"]', '9999');
  await page.click('[data-testid="elevation-submit"]');
  await page.waitForSelector('[data-testid="elevation-error"]');
  check(await page.isVisible(OPEN), 'the new prompt is open');
  check((await page.textContent('[data-testid="elevation-error"]')).includes('not accepted'), 'with the error line');

  // The manager's PIN carries it out and closes the dialog.
  await page.fill('[data-testid="elevation-pin"]', '2222');
  await page.click('[data-testid="elevation-submit"]');
  await page.waitForFunction(() => document.querySelector('[data-testid="footer-result"]').textContent === 'saved: Thank you');
  check(!(await page.isVisible(OPEN)), 'the dialog closes on the answer');
  check(await page.evaluate(() => document.querySelectorAll('#elevation-modal').length) === 1, 'one dialog slot');

  // Escape cancels and leaves the dialog in the page.
  await page.click('[data-testid="save"]');
  await page.waitForSelector(OPEN);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('[data-testid="elevation-dialog"]').open);
  check(await page.evaluate(() => !!document.querySelector('[data-testid="elevation-dialog"]')), 'cancel keeps it');

  // A page script's post through the same prompt.
  await page.evaluate(() => {
    window.__export = window.cvPostWithElevation('/api/export', { what: 'sales' }).then((r) => r.text());
  });
  await page.waitForSelector(OPEN);
  check(await page.evaluate(() => document.querySelector('[data-testid="elevation-dialog"] input[name="what"]').value) === 'sales',
    'the script\'s fields ride along');
  await page.fill('[data-testid="elevation-pin"]', '2222');
  await page.click('[data-testid="elevation-submit"]');
  check(await page.evaluate(() => window.__export) === 'exported sales', 'the script gets the final answer');
});
