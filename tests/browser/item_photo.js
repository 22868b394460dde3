// A manager gives "Tea" an icon and then a photo from its card in the
// catalogue, against the real program at process.argv[2]: the icon picker
// suggests the icon the name calls for, the photo is picked in the editor,
// saved, and the card shows it without a reload; an icon picked later goes
// under the photo. The editor and the picker hold together in English and
// Arabic at both window sizes.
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

  // An icon for the new item: the picker suggests the one its name calls for,
  // and a tap makes it the card's picture.
  await page.click(tea);
  await page.waitForSelector('[data-testid="catalog-photo-form"]:not([hidden])');
  await page.click('[data-testid="catalog-icon-open"]');
  await page.waitForSelector('[data-testid="icon-picker"][open] [data-testid="icon-suggested-choice"]');
  check(await page.getAttribute('[data-testid="icon-suggested-choice"]', 'data-icon-choice') === 'tea', 'the picker suggests the tea icon for "Tea"');
  check(await page.isHidden('[data-testid="icon-photo-note"]'), 'an item without a photo gets no note about one');
  await page.fill('[data-testid="icon-filter"]', 'croiss');
  check(await page.locator('[data-testid="icon-choice"]:visible').count() === 1 &&
    await page.isVisible('[data-testid="icon-choice"][data-icon-choice="croissant"]'), 'the search box narrows the icons to the croissant');
  await page.fill('[data-testid="icon-filter"]', 'zzzz');
  check(await page.isVisible('[data-testid="icon-no-matches"]'), 'a search that matches nothing says so');
  await page.fill('[data-testid="icon-filter"]', '');
  const [picked] = await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/catalog/item/icon')),
    page.click('[data-testid="icon-suggested-choice"]')]);
  check(picked.status() === 200, `picking the icon answers 200 (got ${picked.status()})`);
  await page.waitForSelector('[data-testid="icon-picker"]', { state: 'hidden' });
  await page.waitForSelector(`${tea} img[src*="/category-icons/tea.svg"]`);
  check((await page.textContent('[data-testid="catalog-photo-msg"]')).trim() === 'Icon saved.', 'the editor says the icon is saved');
  await page.click('[data-testid="catalog-icon-open"]');
  await page.waitForSelector('[data-testid="icon-picker"][open] [data-icon-group] [data-icon-choice="tea"][aria-pressed="true"]');
  check(true, 'the picker marks the icon the item shows');
  await page.click('[data-testid="icon-picker"] [data-dialog-close]');
  check(await page.isVisible('[data-testid="catalog-item-dialog"][open]'), 'closing the picker leaves the editor open');
  await page.click('#catalog-item-dialog [data-dialog-close]');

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
  // With nothing left to save, the save button must not look like the
  // editor's own (usable) save button.
  const looks = await page.evaluate(() => {
    const style = (sel) => getComputedStyle(document.querySelector(sel));
    const off = style('[data-testid="catalog-photo-save"]');
    const on = style('[data-testid="catalog-save"]');
    return { disabled: document.querySelector('[data-testid="catalog-photo-save"]').disabled,
             cursor: off.cursor, same: off.backgroundColor === on.backgroundColor };
  });
  check(looks.disabled && looks.cursor === 'not-allowed' && !looks.same,
    `the disabled save button looks unusable (${JSON.stringify(looks)})`);

  // An icon picked over the photo goes underneath it: the photo stays.
  await page.click('[data-testid="catalog-icon-open"]');
  await page.waitForSelector('[data-testid="icon-picker"][open] [data-testid="icon-photo-note"]:not([hidden])');
  await page.waitForSelector('[data-testid="icon-picker"] [data-icon-group] [data-icon-choice="tea"].is-under-photo');
  check(await page.locator('[data-testid="icon-picker"] [data-icon-group] [aria-pressed="true"]').count() === 0,
    'with a photo shown no icon is marked as shown; the one underneath is marked apart');
  await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/catalog/item/icon') && r.status() === 200),
    page.click('[data-testid="icon-picker"] [data-icon-group] [data-icon-choice="coffee"]')]);
  await page.waitForSelector('[data-testid="icon-picker"]', { state: 'hidden' });
  check((await page.textContent('[data-testid="catalog-photo-msg"]')).includes('under the photo'), 'the editor says the icon went under the photo');
  check((await page.getAttribute(`${tea} img`, 'src')).includes('/public/assets/items/'), 'the card still shows the photo');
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
    // The picker itself, opened from the editor.
    await page.click('[data-testid="catalog-icon-open"]');
    await page.waitForSelector('[data-testid="icon-picker"][open] [data-icon-choice="coffee"].is-under-photo');
    for (const vp of VIEWPORTS) {
      await page.setViewportSize(vp);
      const l = await layoutWithin(page, '#catalog-icon-dialog', 'button, input');
      check(l.broken.length === 0, `the icon picker in ${lang} at ${vp.width}x${vp.height} keeps whole words` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
      check(l.small.length === 0, `its icons are finger-sized in ${lang} at ${vp.width}x${vp.height}` + (l.small.length ? ': ' + l.small.join(', ') : ''));
      if (shots) await page.screenshot({ path: `${shots}/${lang}-icon-picker-${vp.width}x${vp.height}.png` });
    }
    await page.click('[data-testid="icon-picker"] [data-dialog-close]');
    await page.setViewportSize(VIEWPORTS[0]);
    await page.click('#catalog-item-dialog [data-dialog-close]');
    if (shots) await page.screenshot({ path: `${shots}/${lang}-item-photo-card-1280x800.png` });
  }
});
