// The first-run wizard's join path on the fresh till at process.argv[2]; the
// main till's pairing code and address follow (argv[3], argv[4]). The
// language step leads to it; the main till is looked for on the network
// (none answers here), a wrong code is refused in place and nothing joins,
// the main till's code joins it as a self-order till, and the answer names the
// shop. The choice of a main till in the cloud shows the cloud's code
// instead. In English and Arabic at both window sizes, every target
// finger-sized and no word broken.
'use strict';

const { check, run, answered, pageLooks } = require('./browser');

run(async (context, page) => {
  const [base, code, address] = process.argv.slice(2);
  const shown = (n) => page.waitForSelector(`[data-testid="setup-step-${n}"]:not([hidden])`);
  const looks = (lang, name) => pageLooks(page, { rootId: 'setup-step-99', what: 'the join step', shot: name,
    targets: 'button, input[type="text"], .settings-choice' }, lang, name);

  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/setup?lang=' + lang);
    await shown(1);
    await page.click('[data-testid="setup-join-open"]');
    await shown(99);
    check(await page.isVisible('[data-testid="setup-join-discover"]'), `${lang}: the network search is the first way`);
    check(!(await page.isVisible('[data-testid="setup-join-code"]')), `${lang}: the cloud's code waits for its role`);
    const searched = answered(page, (r) => r.url().includes('/api/setup/discover-primaries'));
    await page.click('[data-testid="setup-join-discover"]');
    await searched;
    await page.waitForFunction(() => {
      const s = document.querySelector('[data-testid="setup-join-discover-status"]');
      return s && s.textContent.trim() !== '' && !document.querySelector('[data-testid="setup-join-discover"]').disabled;
    });
    const none = (await page.textContent('[data-testid="setup-join-discover-status"]')).trim();
    check(none === (await page.getAttribute('#setup-join-network', 'data-t-none')), `${lang}: the search says it found none: ${none}`);
    await looks(lang, 'setup-join-network');

    await page.click('[data-testid="setup-join-tab-code"]');
    await page.waitForSelector('[data-testid="setup-join-lan-code"]', { state: 'visible' });
    await page.fill('[data-testid="setup-join-name"]', 'Bar');
    await page.fill('[data-testid="setup-join-lan-code"]', 'NOT-A-CODE');
    const refused = answered(page, (r) => r.url().endsWith('/api/setup/join'));
    await page.click('[data-testid="setup-join-go"]');
    const answer = await refused;
    check(answer.status() >= 400, `${lang}: a wrong code is refused (${answer.status()})`);
    await page.waitForSelector('[data-testid="setup-join-status"] [data-testid="join-error"]');
    await looks(lang, 'setup-join-refused');

    // A main till that cannot be reached is named by its address, in the
    // shop's words; the transport's go to the log.
    await page.fill('[data-testid="setup-join-lan-code"]', 'ABC-DEF');
    await page.fill('[data-testid="setup-join-address"]', '127.0.0.1:1');
    const away = answered(page, (r) => r.url().endsWith('/api/setup/join'));
    await page.click('[data-testid="setup-join-go"]');
    check((await away).status() === 502, `${lang}: an unreachable main till is refused`);
    await page.waitForFunction(() => {
      const e = document.querySelector('[data-testid="setup-join-status"] [data-testid="join-error"]');
      return e && e.textContent.includes('127.0.0.1:1');
    });
    const unreachable = await page.textContent('[data-testid="setup-join-status"] [data-testid="join-error"]');
    check(!/api\/sync|connect to|curl/i.test(unreachable), `${lang}: no transport words: ${unreachable}`);
    await looks(lang, 'setup-join-unreachable');
    await page.fill('[data-testid="setup-join-address"]', '');

    await page.check('[data-testid="setup-join-role-main"]');
    await page.waitForSelector('[data-testid="setup-join-code"]', { state: 'visible' });
    check(!(await page.isVisible('[data-testid="setup-join-lan-code"]')), `${lang}: a main till in the cloud joins by the cloud's code only`);
    check((await page.textContent('[data-testid="setup-join-status"]')).trim() === '', `${lang}: the refusal goes with the way it belonged to`);
    await looks(lang, 'setup-join-cloud');
    await page.check('[data-testid="setup-join-role-additional"]');
  }

  // The main till's own code, as a self-order till.
  await page.goto(base + '/setup?lang=en');
  await shown(1);
  await page.click('[data-testid="setup-join-open"]');
  await shown(99);
  await page.fill('[data-testid="setup-join-name"]', '  Bar ');
  await page.check('[data-testid="setup-join-role-satellite"]');
  await page.click('[data-testid="setup-join-tab-code"]');
  await page.fill('[data-testid="setup-join-lan-code"]', code);
  await page.fill('[data-testid="setup-join-address"]', 'https://' + address);
  const joined = answered(page, (r) => r.url().endsWith('/api/setup/join'));
  await page.click('[data-testid="setup-join-go"]');
  const res = await joined;
  check(res.status() === 200, `the code joins (${res.status()})`);
  await page.waitForSelector('[data-testid="join-joined"]');
  const said = (await page.textContent('[data-testid="join-joined"]')).trim();
  check(said.includes('Corner Shop'), `the answer names the shop: ${said}`);
});
