// The receipt designer of the real program at process.argv[2], in a real
// browser: a manager opens it from the printer card of the settings, changes a
// header line and sees the preview follow without saving, ticks the item
// codes and sees them at once, uploads a logo that then shows on the page,
// is refused a slip text that is too long, saves, and finds the design again
// after a reload. The page in English and Arabic at 1280x800 and 1024x768
// (CV_SCREENSHOT_DIR=<folder> keeps them).
'use strict';

const { check, run, answered, firstRun, skipTour, pageLooks } = require('./browser');
const { palettePNG } = require('./small_png');

// A 120×40 logo: a black bar on white.
function logo() {
  const w = 120, h = 40;
  const px = Buffer.alloc(w * h * 4);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const i = (y * w + x) * 4;
      const ink = y > 10 && y < 30 && x > 10 && x < 110;
      px[i] = px[i + 1] = px[i + 2] = ink ? 0 : 255;
      px[i + 3] = 255;
    }
  }
  return palettePNG(w, h, px);
}

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Corner Shop', '1357');
  await skipTour(page);

  // From the printer card of the settings.
  await page.goto(base + '/settings?lang=en#settings-printer');
  await page.waitForSelector('[data-testid="card-printer"]:not([hidden])');
  await page.click('[data-testid="printer-receipt-designer"]');
  await page.waitForSelector('[data-testid="receipt-designer"]');
  check(page.url() === base + '/receipt-designer', 'the printer card links the designer');
  await page.waitForFunction(() => window.cvReceiptDesignerScript && window.htmx);

  const preview = () => page.textContent('[data-testid="receipt-preview"]');
  const previewHas = (text) => page.waitForFunction(
    (t) => document.getElementById('receipt-preview').textContent.includes(t), text);
  check((await preview()).includes('Corner Shop'), 'the preview shows the shop name');
  check((await preview()).includes('Thank you!'), 'and the thanks every receipt prints while no footer is set');
  check(await page.isDisabled('[data-testid="designer-show-tracking-qr"]'), 'the tracking QR cannot be ticked');
  check((await page.textContent('[data-testid="designer-tracking-note"]')).includes('cloud-hosted tracking page'),
    'and says what it waits for');

  // Typing redraws the preview after a pause; a tick at once.
  await page.type('[data-testid="designer-header1"]', 'Fresh bread daily');
  await previewHas('Fresh bread daily');
  check(true, 'the preview follows the header line as it is typed');
  check(!(await preview()).includes('[SKU-001]'), 'no item codes before they are ticked');
  await page.check('[data-testid="designer-show-sku"]');
  await previewHas('Apples [SKU-001]');
  check(true, 'ticking the item codes shows them in the preview');

  // A logo upload keeps the logo at once and shows it.
  await page.setInputFiles('[data-testid="receipt-logo-file"]', { name: 'logo.png', mimeType: 'image/png', buffer: logo() });
  check((await page.textContent('[data-testid="receipt-logo-chosen"]')) === 'logo.png', 'the picture chosen is named');
  await Promise.all([
    answered(page, (r) => r.url().endsWith('/api/receipt-designer/logo')),
    page.click('[data-testid="receipt-logo-upload"]'),
  ]);
  check((await page.textContent('[data-testid="receipt-logo-msg"]')).includes('Logo saved'), 'the logo is saved');
  await page.waitForSelector('[data-testid="receipt-logo-img"]');
  await page.waitForFunction(() => {
    const img = document.querySelector('[data-testid="receipt-logo-img"]');
    return img.complete && img.naturalWidth === 120;
  });
  check(true, 'the page shows the new logo without a reload');
  check(await page.isVisible('[data-testid="receipt-logo-remove"]'), 'and offers to remove it');
  await page.waitForFunction(() =>
    document.querySelector('[data-testid="receipt-logo-chosen"]').textContent === 'No picture chosen');
  check(true, 'the upload form is clear again');
  check((await page.inputValue('[data-testid="designer-header1"]')) === 'Fresh bread daily',
    'the unsaved form is left as it was');

  // A slip text over the limit previews, but is not saved.
  await page.fill('[data-testid="designer-slip-text"]', 'one\ntwo\nthree\nfour\nfive');
  await previewHas('GV-SAMPLE');
  check((await preview()).includes('five'), 'a slip text of five lines previews in full');
  await Promise.all([
    answered(page, (r) => r.url().endsWith('/api/receipt-designer/save')),
    page.click('[data-testid="designer-save"]'),
  ]);
  check((await page.textContent('[data-testid="designer-msg"]')).includes('Not saved'), 'but Save refuses it, saying why');

  await page.fill('[data-testid="designer-slip-text"]', 'Valid for a year');
  await page.check('[data-testid="designer-show-logo"]');
  await Promise.all([
    answered(page, (r) => r.url().endsWith('/api/receipt-designer/save')),
    page.click('[data-testid="designer-save"]'),
  ]);
  check((await page.textContent('[data-testid="designer-msg"]')).includes('Receipt design saved'), 'the design is saved');

  // No printer yet: the test print says so in the same place.
  await Promise.all([
    answered(page, (r) => r.url().endsWith('/api/receipt-designer/test')),
    page.click('[data-testid="designer-test-print"]'),
  ]);
  check((await page.textContent('[data-testid="designer-msg"]')).includes('Printing failed'),
    'a test print without a printer fails in words');

  await page.reload();
  await page.waitForSelector('[data-testid="receipt-designer"]');
  check((await page.inputValue('[data-testid="designer-header1"]')) === 'Fresh bread daily', 'the header line was kept');
  check(await page.isChecked('[data-testid="designer-show-sku"]'), 'the item codes stay ticked');
  check(await page.isChecked('[data-testid="designer-show-logo"]'), 'and the logo');
  check((await page.inputValue('[data-testid="designer-slip-text"]')) === 'Valid for a year', 'the slip text was kept');
  check((await preview()).includes('Valid for a year'), 'the stored design previews with its slip');

  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/receipt-designer?lang=' + lang);
    await page.waitForSelector('[data-testid="receipt-logo-img"]');
    await pageLooks(page, {
      rootId: 'receipt-designer', what: 'the receipt designer', shot: 'receipt-designer',
      targets: '.btn, input[type="text"], textarea, .settings-check',
    }, lang, 'page');
  }
});
