// Tills promoted without a copy of the shop's sales, each at an address of
// process.argv[2..] with the language after it ("<url> <lang> …"), the
// administrator's PIN 2468: each is promoted with a manager's PIN, and its
// note lists every till its books hold records of, the old main till among
// them, with how far its books hold it. Screenshots at 1280x800 and
// 1024x768 (CV_SCREENSHOT_DIR=<folder> keeps them).
'use strict';

const { check, run, signIn, pageLooks, HANG_LIMIT_MS } = require('./browser');

const PIN = '2468';

run(async (context, page) => {
  const args = process.argv.slice(2);
  for (let i = 0; i + 1 < args.length; i += 2) {
    const [till, lang] = [args[i], args[i + 1]];
    await signIn(page, till, PIN);
    await page.goto(`${till}/tills?lang=${lang}`);
    await page.fill('[data-testid="tills-promote-confirm"]', 'PROMOTE');
    await page.click('[data-testid="tills-promote-btn"]');
    await page.waitForSelector('[data-testid="elevation-dialog"][open]', { timeout: HANG_LIMIT_MS });
    await page.fill('[data-testid="elevation-pin"]', PIN);
    await page.click('[data-testid="elevation-submit"]');
    await page.waitForSelector('[data-testid="promote-waits"] li', { timeout: HANG_LIMIT_MS });
    const lines = await page.$$eval('[data-testid="promote-waits"] li', (ls) => ls.map((l) => l.textContent));
    check(lines.length === 2, `the note lists the old main till and the till whose sales the books hold: ${lines.join(' | ')}`);
    check(lines.some((l) => l.includes('Front counter')), `the old main till is named: ${lines.join(' | ')}`);
    check(lines.some((l) => l.includes('Terrace')), `the other till is named: ${lines.join(' | ')}`);
    await page.locator('[data-testid="promote-msg"]').scrollIntoViewIfNeeded();
    await pageLooks(page, { rootId: 'tills-page', what: 'the tills page', shot: 'tills', targets: 'button, input' },
      lang, 'promoted-without-copy');
  }
});
