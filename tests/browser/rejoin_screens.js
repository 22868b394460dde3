// The main till at process.argv[2] (administrator PIN 2468) and a till
// joined to it at process.argv[3], its copy of the shop's sales off; the
// main till sold receipt process.argv[4]; the joined till's id is
// process.argv[5]. On the joined till, the refund screen and the journal of
// that receipt say it was sold on the main till and where it is refunded,
// and its day-end tab says its Z counts only what it did since it joined.
// On the main till, the pairing code made for the till that replaces the
// joined one says so. English and Arabic at 1280x800 and 1024x768
// (CV_SCREENSHOT_DIR=<folder> keeps them).
'use strict';

const { check, run, signIn, pageLooks, HANG_LIMIT_MS } = require('./browser');

const PIN = '2468';

run(async (context, page) => {
  const [main, extra, receipt, tillID] = process.argv.slice(2);
  const text = async (sel) => (await page.textContent(sel)).replace(/\s+/g, ' ').trim();

  await signIn(page, extra, PIN);
  for (const lang of ['en', 'ar']) {
    for (const [path, name] of [[`/refund/${receipt}`, 'refund'], [`/journal/${receipt}`, 'journal']]) {
      const res = await page.goto(`${extra}${path}?lang=${lang}`);
      check(res.status() === 404, `${path} is not on this till's books (${res.status()})`);
      await page.waitForSelector('[data-testid="error-page"]');
      const title = await text('[data-testid="error-page"] h1');
      const said = await text('[data-testid="error-page"] .error-message');
      check(lang === 'en' ? title === 'This sale is on another till' : title.length > 0 && !title.includes('404'),
        `${path} says the sale is on another till, in ${lang} (${title})`);
      check(said.includes(receipt) && said.includes('Front counter'), `${path} names the receipt and the till that sold it, in ${lang} (${said})`);
      if (lang === 'en') check(said.includes('refund it on Front counter or on the main till'), `and where to refund it (${said})`);
      await pageLooks(page, { rootId: 'cv-main', what: 'the main till\'s receipt', shot: 'rejoin', targets: 'a.btn' },
        lang, `copy-off-${name}`);
    }

    await page.goto(`${extra}/reports?lang=${lang}`);
    await Promise.all([
      page.waitForResponse((r) => r.url().includes('/ui/reports/tab/eod')),
      page.click('[data-testid="report-tab-eod"]'),
    ]);
    await page.waitForSelector('[data-testid="eod-joined-note"]', { timeout: HANG_LIMIT_MS });
    const note = await text('[data-testid="eod-joined-note"]');
    if (lang === 'en') check(note.includes('counts only what it did since then'), `the day-end tab says what its Z counts (${note})`);
    await pageLooks(page, { rootId: 'reports-page', what: 'the day-end tab', shot: 'rejoin',
      targets: 'a.btn, button, input:not([type=hidden]), select' }, lang, 'eod-joined');
  }

  await signIn(page, main, PIN);
  for (const lang of ['en', 'ar']) {
    await page.goto(`${main}/tills?lang=${lang}`);
    await page.selectOption('[data-testid="tills-pair-replaces"]', tillID);
    await page.click('[data-testid="tills-pair-code"]');
    await page.waitForSelector('[data-testid="pairing-replaces"]', { timeout: HANG_LIMIT_MS });
    const said = await text('[data-testid="pairing-replaces"]');
    check(said.includes('Terrace'), `the code says which till it replaces, in ${lang} (${said})`);
    await page.locator('[data-testid="pairing-replaces"]').scrollIntoViewIfNeeded();
    await pageLooks(page, { rootId: 'tills-page', what: 'the tills page', shot: 'rejoin', targets: 'button, input, select' },
      lang, 'pair-replaces');
  }
});
