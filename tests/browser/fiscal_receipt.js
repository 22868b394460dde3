// The receipt of a signed sale on the server at process.argv[2] (signed in
// as a manager with the session token process.argv[3]): scanned and paid in
// cash from the page, then the signing device's fields, the signer's lines
// and QR code are on the receipt, in English and Arabic at both window sizes.
'use strict';

const { check, run, screens, brokenWords } = require('./browser');

run(async (context, page) => {
  const base = process.argv[2];
  await context.addCookies([{ name: 'cv_session', value: process.argv[3], url: base }]);
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/?lang=' + lang, { waitUntil: 'load' });
    await page.waitForSelector('#basket');
    await page.evaluate(() => htmx.ajax('POST', '/api/pos/scan', { target: '#basket', swap: 'outerHTML', values: { code: 'BEANS' } }));
    await Promise.all([
      page.waitForSelector('[data-testid="receipt-fiscal"]'),
      page.evaluate(() => htmx.ajax('POST', '/api/pos/tender', { target: '#basket', swap: 'outerHTML', values: { method: 'cash', amount: '0' } })),
    ]);
    const qr = await page.$('[data-testid="receipt-fiscal-qr"]');
    check(qr !== null, `${lang}: the signer's QR code is shown`);
    await qr.evaluate((img) => img.decode().catch(() => {}));
    const size = await qr.evaluate((img) => ({ w: img.naturalWidth, h: img.naturalHeight, shown: img.getBoundingClientRect().width }));
    check(size.w === 140 && size.h === 140 && size.shown > 100, `${lang}: the QR code is drawn whole: ${JSON.stringify(size)}`);
    const tse = await page.textContent('[data-testid="receipt-tse"]');
    check(tse.includes(lang === 'ar' ? '٩٠٧' : '907'), `${lang}: the signature counter is shown in the language's digits: ${tse}`);
    check(tse.includes('MGUCMQDw7w0m0vJ3'), `${lang}: the signature is shown: ${tse}`);
    const lines = await page.textContent('[data-testid="receipt-fiscal-lines"]');
    check(lines.includes('Kasse 7 / Filiale 2'), `${lang}: the signer's own line is shown`);
    // A long signature wraps inside the receipt instead of widening it.
    const fits = await page.evaluate(() => {
      const r = document.querySelector('[data-testid="receipt"]').getBoundingClientRect();
      return Array.from(document.querySelectorAll('[data-testid="receipt-fiscal"] li')).every((li) => li.getBoundingClientRect().right <= r.right + 1 && li.getBoundingClientRect().left >= r.left - 1);
    });
    check(fits, `${lang}: every fiscal line stays inside the receipt`);
    // The signature and serial are unbroken codes that must wrap; the signer's
    // own words must not.
    const broken = await brokenWords(page, '[data-testid="receipt-fiscal-lines"]');
    check(broken.length === 0, `${lang}: no word of the signer's lines breaks: ${broken.join(', ')}`);
    await page.evaluate(() => document.querySelector('[data-testid="receipt-fiscal"]').scrollIntoView());
    await screens(page, lang, 'receipt-fiscal');
  }
});
