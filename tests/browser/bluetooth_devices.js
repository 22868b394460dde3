// The Bluetooth devices screen in a real browser against the server at
// process.argv[2], signed in as a manager with the session token
// process.argv[3]: the paired devices, a scan that finds a scanner and a
// scale, the scale refusing to pair, the scanner paired (the paired card
// re-read), a device forgotten, and after /test/no-bluetooth the page of a
// till without Bluetooth. Each state in English and Arabic at 1280x800 and
// 1024x768 (CV_SCREENSHOT_DIR=<folder> keeps them).
'use strict';

const { check, run, answered, pageLooks } = require('./browser');

run(async (context, page) => {
  const [base, token] = process.argv.slice(2);
  await context.addCookies([{ name: 'cv_session', value: token, url: base }]);
  const looks = (lang, name) => pageLooks(page, { rootId: 'bluetooth-devices', what: 'the Bluetooth devices page', shot: 'bluetooth', targets: '.btn' }, lang, name);
  const open = async (lang) => {
    await page.goto(base + '/bluetooth-devices?lang=' + lang);
    await page.waitForSelector('[data-testid="bluetooth-devices-page"]');
  };
  const pairedRows = () => page.$$eval('[data-testid="bt-paired-row"]', (rows) => rows.map((r) => r.textContent.replace(/\s+/g, ' ').trim()));
  const text = (sel) => page.textContent(sel).then((t) => t.trim());
  // A scan takes its full ten seconds on the fake service too.
  async function scan() {
    const done = answered(page, (r) => r.url().endsWith('/api/bluetooth-devices/scan'));
    await page.click('[data-testid="bt-scan"]');
    check(await page.isDisabled('[data-testid="bt-scan"]'), 'the scan button waits for its answer');
    await done;
    await page.waitForSelector('[data-testid="bt-candidate"]');
    await page.waitForFunction(() => !document.querySelector('[data-testid="bt-scan"]').disabled);
  }

  for (const lang of ['en', 'ar']) {
    await open(lang);
    const rows = await pairedRows();
    check(rows.length === 2, `two paired devices, ${lang}: ${rows}`);
    check(rows[0].includes('Till scanner') && rows[0].includes('00:1A:7D:DA:71:01'), 'the named one first: ' + rows[0]);
    check(rows[1].includes(lang === 'en' ? 'Unnamed device' : 'جهاز بلا اسم'), 'the unnamed one says so: ' + rows[1]);
    check(await page.$eval('.bt-address', (e) => getComputedStyle(e).direction) === 'ltr', 'addresses read left to right');
    await looks(lang, 'paired');
    await scan();
    const found = await page.$$eval('[data-testid="bt-candidate"]', (rows) => rows.map((r) => r.textContent));
    check(found.length === 2 && found[0].includes('Handheld scanner') && found[1].includes('Label scale'), 'the candidates by name: ' + found);
    check(found[0].includes(lang === 'en' ? 'Scanner / keyboard' : 'ماسح / لوحة مفاتيح'), 'a scanner is tagged: ' + found[0]);
    await looks(lang, 'scan');
  }

  // Arabic still: the scale refuses, the scanner pairs.
  const pair = async (name) => {
    const done = answered(page, (r) => r.url().endsWith('/api/bluetooth-devices/pair'));
    await page.click(`[data-testid="bt-candidate"]:has-text("${name}") [data-testid="bt-pair"]`);
    await done;
  };
  await pair('Label scale');
  await page.waitForFunction(() => document.getElementById('bt-scan-msg').textContent.includes('رفض الجهاز الاقتران'));
  check(!(await page.isDisabled('[data-testid="bt-candidate"]:has-text("Label scale") [data-testid="bt-pair"]')), 'a refused pairing may be tried again');
  await pair('Handheld scanner');
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="bt-paired-row"]').length === 3);
  check((await text('#bt-scan-msg')).includes('تم الاقتران'), 'the pairing is confirmed');
  check(!(await page.isVisible('[data-testid="bt-candidate"]:has-text("Handheld scanner")')), 'the paired candidate leaves the list');
  check((await pairedRows()).some((r) => r.includes('Handheld scanner')), 'the paired card is read again and shows it');
  await looks('ar', 'paired-now');

  // Forget, on the refreshed card: its message is carried over the refresh.
  await open('en');
  const forgot = answered(page, (r) => r.url().endsWith('/api/bluetooth-devices/forget'));
  await page.click('[data-testid="bt-paired-row"]:has-text("Till scanner") [data-testid="bt-forget"]');
  await forgot;
  await page.waitForFunction(() => document.getElementById('bt-paired-msg').textContent.includes('Device forgotten'));
  check(await page.isEnabled('[data-testid="bt-paired-row"]:has-text("Till scanner") [data-testid="bt-forget"]'), 'the card was swapped for a fresh one');
  await looks('en', 'forgotten');

  // A till without Bluetooth: a notice, an empty card, no scan.
  await page.evaluate(() => fetch('/test/no-bluetooth', { method: 'POST', credentials: 'same-origin' }));
  for (const lang of ['en', 'ar']) {
    await open(lang);
    check(await page.isVisible('[data-testid="bt-notice"]'), 'the not-available notice shows, ' + lang);
    check((await pairedRows()).length === 0 && await page.isVisible('[data-testid="bt-none-paired"]'), 'no paired devices, ' + lang);
    check(await page.isDisabled('[data-testid="bt-scan"]'), 'no scan without Bluetooth, ' + lang);
    check(!(await page.isVisible('[data-bt-native]')), 'no host buttons outside the mobile host, ' + lang);
    await looks(lang, 'unavailable');
  }
});
