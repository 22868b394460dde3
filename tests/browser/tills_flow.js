// Two real tills in one browser: the main till at process.argv[2], set up
// with the administrator's PIN 2468, and at process.argv[3] a till joined to
// it whose till id is process.argv[4]. The main till's tills page lists the
// joined till as linked; a manager revokes it through the confirmation; the
// revoked till's chip asks to join again, and its promotion asks for a
// manager's PIN, after which its chip goes and its note says what it did with
// its copy of the shop's sales. Screenshots in English and Arabic at 1280x800 and 1024x768
// (CV_SCREENSHOT_DIR=<folder> keeps them).
'use strict';

const { check, run, signIn, pageLooks, HANG_LIMIT_MS, VIEWPORTS } = require('./browser');

const PIN = '2468';
const looks = (page, lang, name, rootId = 'tills-page') =>
  pageLooks(page, { rootId, what: 'the tills page', shot: 'tills', targets: 'button, input' }, lang, name);

// The roster's buttons that its card does not show whole, at each size: a
// table wider than the card scrolls inside it, so the page itself still fits.
async function rosterCutOff(page, lang) {
  for (const vp of VIEWPORTS) {
    await page.setViewportSize(vp);
    const cut = await page.evaluate(() => {
      const box = document.querySelector('[data-testid="tills-roster"]').getBoundingClientRect();
      return Array.from(document.querySelectorAll('[data-testid="tills-roster"] button'))
        .filter((b) => { const r = b.getBoundingClientRect(); return r.left < box.left - 0.5 || r.right > box.right + 0.5; })
        .map((b) => b.textContent.trim());
    });
    check(cut.length === 0, `every roster button shows whole, ${lang} at ${vp.width}x${vp.height}: ${cut.join(', ')}`);
  }
  await page.setViewportSize(VIEWPORTS[0]);
}

run(async (context, page) => {
  const [main, extra, tillID] = process.argv.slice(2);
  const row = `[data-testid="tills-row"][data-till-id="${tillID}"]`;

  await signIn(page, main, PIN);
  for (const lang of ['en', 'ar']) {
    await page.goto(`${main}/tills?lang=${lang}`);
    await page.waitForSelector(`${row}[data-link="up"]`, { timeout: HANG_LIMIT_MS });
    check((await page.textContent(`${row} [data-testid="tills-link"]`)).trim().length > 0, 'the link is put in words');
    check((await page.textContent(row)).includes('Terrace'), 'the joined till is listed by its name');
    await looks(page, lang, 'roster');
    await rosterCutOff(page, lang);
  }

  await page.goto(`${main}/tills?lang=en`);
  await page.waitForSelector(`${row}[data-link="up"]`, { timeout: HANG_LIMIT_MS });
  // Cancelled, the till stays; confirmed, it is gone from the roster.
  await page.click(`${row} [data-testid="tills-revoke"]`);
  await page.waitForSelector('[data-testid="tills-confirm"][open]');
  check((await page.textContent('[data-testid="tills-confirm"]')).includes('Terrace'), 'the question names the till');
  await looks(page, 'en', 'revoke-confirm');
  await page.click('[data-testid="tills-confirm-cancel"]');
  await page.waitForSelector('[data-testid="tills-confirm"]', { state: 'detached' });
  check(await page.isVisible(row), 'a cancelled revocation keeps the till');
  await page.click(`${row} [data-testid="tills-revoke"]`);
  await page.waitForSelector('[data-testid="tills-confirm"][open]');
  await page.click('[data-testid="tills-confirm-ok"]');
  await page.waitForSelector(row, { state: 'detached', timeout: HANG_LIMIT_MS });

  // The revoked till: its chip asks to join again, its tills page says so.
  await signIn(page, extra, PIN);
  for (const lang of ['en', 'ar']) {
    await page.goto(`${extra}/tills?lang=${lang}`);
    await page.waitForSelector('[data-testid="sb-link"][data-link-state="rejoin"]', { timeout: HANG_LIMIT_MS });
    await page.waitForSelector('[data-testid="tills-link-rejoin"]');
    await looks(page, lang, 'revoked');
  }

  // The promotion: the word typed, then a manager's PIN, a wrong one refused.
  for (const lang of ['ar', 'en']) {
    await page.goto(`${extra}/tills?lang=${lang}`);
    await page.fill('[data-testid="tills-promote-confirm"]', 'PROMOTE');
    await page.click('[data-testid="tills-promote-btn"]');
    await page.waitForSelector('[data-testid="elevation-dialog"][open]', { timeout: HANG_LIMIT_MS });
    await looks(page, lang, 'promote-pin', 'elevation-modal');
  }
  await page.fill('[data-testid="elevation-pin"]', '0000');
  await page.click('[data-testid="elevation-submit"]');
  await page.waitForSelector('[data-testid="elevation-error"]', { timeout: HANG_LIMIT_MS });
  await page.fill('[data-testid="elevation-pin"]', PIN);
  await page.click('[data-testid="elevation-submit"]');
  await page.waitForFunction(() => document.querySelector('[data-testid="promote-msg"]').textContent.includes('✓'),
    null, { timeout: HANG_LIMIT_MS });
  const note = await page.textContent('[data-testid="promote-msg"]');
  check(note.includes('main till'), 'the till says it is the main till');
  check(note.includes('1-000009: they refund sales this till does not hold yet'), `the note names the return it could not add and why: ${note}`);
  check(note.includes('held back here as it held them: 1.'), `the note counts the hold it took over: ${note}`);
  // A stand-alone till has no main till to link to: its chip goes.
  await page.waitForSelector('[data-testid="sb-link"]', { state: 'detached' });
  await page.locator('[data-testid="promote-msg"]').scrollIntoViewIfNeeded();
  await looks(page, 'en', 'promoted');
});
