// The tap-to-pay panel of the server at process.argv[2] (signed in as a
// manager with the session token process.argv[3]): the pending panel, a
// check that is still not answered, and the manager's resolve form, in
// English and Arabic at both window sizes.
'use strict';

const { check, run, screens, brokenWords } = require('./browser');

// Every target finger-sized, and no word broken over two lines.
async function layout(page, root) {
  const small = await page.evaluate((sel) => Array.from(document.querySelector(sel).querySelectorAll('button, label'))
    .filter((b) => b.getClientRects().length)
    .filter((b) => { const r = b.getBoundingClientRect(); return r.height < 44 || (b.tagName === 'BUTTON' && r.width < 44); })
    .map((b) => b.textContent.trim()), root);
  return { broken: await brokenWords(page, root), small };
}

run(async (context, page) => {
  const base = process.argv[2];
  await context.addCookies([{ name: 'cv_session', value: process.argv[3], url: base }]);
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/?lang=' + lang, { waitUntil: 'load' });
    await page.waitForSelector('[data-testid="tap-panel"][data-state="pending"]');
    check(await page.isVisible('[data-testid="tap-check"]'), `${lang}: check again is offered`);
    let l = await layout(page, '#tap-panel');
    check(l.broken.length === 0, `${lang}: no word of the panel breaks: ${l.broken.join(', ')}`);
    check(l.small.length === 0, `${lang}: the panel's targets are finger-sized: ${l.small.join(', ')}`);
    await screens(page, lang, 'tap-pending');

    await Promise.all([page.waitForResponse((r) => r.url().endsWith('/pay/tap/check')), page.click('[data-testid="tap-check"]')]);
    await page.waitForSelector('[data-testid="tap-still"]');
    await screens(page, lang, 'tap-pending-still');

    await Promise.all([page.waitForResponse((r) => r.url().includes('/ui/pay/tap/resolve')), page.click('[data-testid="tap-ask-manager"]')]);
    await page.waitForSelector('[data-testid="tap-resolve"]');
    check(await page.isVisible('[data-testid="tap-resolve-pin"]'), `${lang}: the manager is asked for a PIN`);
    check(await page.isVisible('[data-testid="tap-resolve-not-charged"]'), `${lang}: "not charged" is offered`);
    check(await page.isVisible('[data-testid="tap-resolve-approve"]'), `${lang}: "paid" is offered`);
    l = await layout(page, '[data-testid="tap-resolve"]');
    check(l.broken.length === 0, `${lang}: no word of the resolve form breaks: ${l.broken.join(', ')}`);
    check(l.small.length === 0, `${lang}: the resolve form's targets are finger-sized: ${l.small.join(', ')}`);
    await screens(page, lang, 'tap-resolve');
  }
});
