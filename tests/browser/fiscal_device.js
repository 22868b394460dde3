// The fiscal device page of a Turkish shop with its tax plug-in active, on
// the real program at process.argv[2]: the owner sees the device not yet
// confirmed, confirms it by hand, sees the confirmation and can unpair it
// again. In English and Arabic at both window sizes, no word broken and every
// button finger-sized.
'use strict';

const { check, run, upsert, firstRun, skipTour, pageLooks } = require('./browser');

const ADMIN_PIN = '2468';

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Köşe Bakkal', ADMIN_PIN);
  await skipTour(page);
  await upsert(page, 'store.country', 'TR');
  const looks = (lang, name) => pageLooks(page, { rootId: 'fiscal-device', what: 'the fiscal device page', shot: 'fiscal-device', targets: '.btn' }, lang, name);

  for (const lang of ['en', 'ar']) {
    await page.goto(`${base}/fiscal-device?lang=${lang}`, { waitUntil: 'load' });
    await page.waitForSelector('[data-testid="fiscal-device-confirm"]');
    const state = await page.textContent('[data-testid="fiscal-device-confirmed"]');
    check(state.includes(lang === 'ar' ? 'لم يُؤكَّد الجهاز بعد' : 'Device not confirmed yet'), `${lang}: not confirmed yet: ${state}`);
    check((await page.textContent('[data-testid="fiscal-device-port"]')).trim() === '4711', `${lang}: the default port shows`);
    await looks(lang, 'unconfirmed');
  }

  await page.goto(`${base}/fiscal-device?lang=en`, { waitUntil: 'load' });
  await Promise.all([page.waitForURL(/msg=fiscaldevice\.msg\.confirmed/), page.click('[data-testid="fiscal-device-confirm"]')]);
  const msg = await page.textContent('[data-testid="fiscal-device-msg"]');
  check(msg.includes('The fiscal device is marked as confirmed.'), `the confirmation shows: ${msg}`);
  check((await page.textContent('[data-testid="fiscal-device-confirmed"]')).includes('Device confirmed'), 'the device is confirmed');
  for (const lang of ['en', 'ar']) {
    await page.goto(`${base}/fiscal-device?lang=${lang}&msg=fiscaldevice.msg.confirmed`, { waitUntil: 'load' });
    await page.waitForSelector('[data-testid="fiscal-device-unpair"]');
    await looks(lang, 'confirmed');
  }
  await page.goto(`${base}/fiscal-device?lang=en`, { waitUntil: 'load' });
  await Promise.all([page.waitForURL(/msg=fiscaldevice\.msg\.unpaired/), page.click('[data-testid="fiscal-device-unpair"]')]);
  check((await page.textContent('[data-testid="fiscal-device-msg"]')).includes('no longer confirmed'), 'the unpairing shows');
});
