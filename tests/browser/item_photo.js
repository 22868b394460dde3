// A manager gives "Tea" a photo from its card in the catalogue, against the
// real program at process.argv[2]: the photo is picked in the editor, saved,
// and the card shows it without a reload; the editor with its photo holds
// together in English and Arabic at both window sizes.
'use strict';

const { check, run, firstRun, layoutWithin, VIEWPORTS } = require('./browser');
const { palettePNG } = require('./small_png');

const ADMIN_PIN = '1357';

// A 600×400 photo: a green cup-shaped block on cream.
function photo() {
  const w = 600, h = 400;
  const px = Buffer.alloc(w * h * 4);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const i = (y * w + x) * 4;
      const cup = x > 200 && x < 400 && y > 100 && y < 330;
      px[i] = cup ? 30 : 245; px[i + 1] = cup ? 140 : 235; px[i + 2] = cup ? 70 : 215; px[i + 3] = 255;
    }
  }
  return palettePNG(w, h, px);
}

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;
  page.on('dialog', (d) => d.accept());
  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);

  await page.goto(base + '/catalog');
  await page.waitForFunction(() => window.htmx !== undefined);
  await page.click('[data-testid="catalog-add"]');
  await page.waitForSelector('[data-testid="catalog-item-dialog"][open]');
  check(await page.isHidden('[data-testid="catalog-photo-form"]'), 'a new item has no photo form until it exists');
  await page.fill('[data-testid="catalog-field-name"]', 'Tea');
  await page.fill('[data-testid="catalog-field-price"]', '2.40');
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/catalog/item') && r.status() === 200),
    page.click('[data-testid="catalog-save"]')]);
  const tea = '[data-testid="catalog-card"][data-name="Tea"]';
  await page.waitForSelector(tea);
  await page.waitForSelector('[data-testid="catalog-item-dialog"]', { state: 'hidden' });
  check(await page.locator(`${tea} img`).count() === 0, 'the new card has no photo yet');

  // The photo from the card's editor.
  await page.click(tea);
  await page.waitForSelector('[data-testid="catalog-photo-form"]:not([hidden])');
  check(await page.isDisabled('[data-testid="catalog-photo-save"]'), 'nothing to save before a photo is picked');
  await page.setInputFiles('[data-testid="catalog-photo-input"]', { name: 'tea.png', mimeType: 'image/png', buffer: photo() });
  check(await page.isEnabled('[data-testid="catalog-photo-save"]'), 'a picked photo can be saved');
  const [res] = await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/catalog/item/image')),
    page.click('[data-testid="catalog-photo-save"]')]);
  check(res.status() === 200, `the photo upload answers 200 (got ${res.status()})`);
  await page.waitForSelector(`${tea} img[src*="/public/assets/items/"]`);
  await page.waitForFunction((sel) => {
    const img = document.querySelector(sel + ' img');
    return img && img.complete && img.naturalWidth === 600;
  }, tea);
  check(true, 'the card shows the stored photo at its own size');
  check((await page.textContent('[data-testid="catalog-photo-msg"]')).trim() === 'Photo saved.', 'the editor says the photo is saved');
  await page.click('#catalog-item-dialog [data-dialog-close]');

  // The page as staff see it, in both languages and sizes, with the editor open on the card.
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/catalog?lang=' + lang);
    await page.waitForSelector(`${tea} img`);
    await page.click(tea);
    await page.waitForSelector('[data-testid="catalog-photo-form"]:not([hidden])');
    await page.waitForFunction(() => {
      const img = document.querySelector('[data-catalog-photo-img]');
      return img && !img.hidden && img.complete && img.naturalWidth > 0;
    });
    for (const vp of VIEWPORTS) {
      await page.setViewportSize(vp);
      const l = await layoutWithin(page, '#catalog-photo-form', 'button, label.btn');
      check(l.broken.length === 0, `the photo form in ${lang} at ${vp.width}x${vp.height} keeps whole words` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
      check(l.small.length === 0, `its targets are finger-sized in ${lang} at ${vp.width}x${vp.height}` + (l.small.length ? ': ' + l.small.join(', ') : ''));
      await page.locator('#catalog-photo-form').scrollIntoViewIfNeeded();
      if (shots) await page.screenshot({ path: `${shots}/${lang}-item-photo-${vp.width}x${vp.height}.png` });
    }
    await page.setViewportSize(VIEWPORTS[0]);
    await page.click('#catalog-item-dialog [data-dialog-close]');
    if (shots) await page.screenshot({ path: `${shots}/${lang}-item-photo-card-1280x800.png` });
  }
});
