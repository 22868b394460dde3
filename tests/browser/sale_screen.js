// The sale screen in a real browser against the real program at
// process.argv[2]: the first run lands on it with the tour, the tour is
// recorded once skipped and comes back with "?tour=1", a typed code answers
// in the basket, a weighed item asks its weight, a category's items open
// beside the basket and never over it, and the screen holds together in every
// language at both window sizes (finger-sized targets, whole words and
// placeholders, no sideways scrolling, a basket of several lines in view).
'use strict';

const { check, run, answered, settled, firstRun, layoutOf, layoutProblems, atViewport, basketLinesInView, VIEWPORTS } =
  require('./browser');

const ADMIN_PIN = '1357';

// Every word of the screen's own texts on one line, every target finger-sized.
const layout = (page) => layoutProblems(page, 'sale-screen', 'button, input, summary, a');

// The placeholders of the sale screen's fields wider than their field, each
// measured in its field's own font, and how many basket lines show whole
// with the basket scrolled to its top.
async function basketFit(page) {
  const cut = await page.evaluate(() => {
    const ctx = document.createElement('canvas').getContext('2d');
    const cut = [];
    for (const el of document.querySelectorAll('#sale-screen input[placeholder]')) {
      if (!el.getClientRects().length || el.closest('[hidden], dialog:not([open])')) continue;
      const st = getComputedStyle(el);
      ctx.font = `${st.fontStyle} ${st.fontWeight} ${st.fontSize} ${st.fontFamily}`;
      const room = el.clientWidth - parseFloat(st.paddingLeft) - parseFloat(st.paddingRight);
      if (ctx.measureText(el.placeholder).width > room + 0.5) cut.push(el.placeholder);
    }
    return cut;
  });
  return { cut, lines: await basketLinesInView(page) };
}

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;

  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
  await page.waitForSelector('[data-testid="sale-screen"]');
  check(true, 'the first run lands on the sale screen');
  check(await page.isDisabled('[data-testid="pay-button"]'), 'the pay button waits for a sale');

  // The tour starts by itself, never modal, and steps on.
  await page.waitForSelector('[data-testid="tour-balloon"]');
  check(await page.getAttribute('[data-testid="tour-balloon"]', 'data-step') === 'intro', 'the tour starts at its intro');
  if (shots) await page.screenshot({ path: `${shots}/sale-tour-en-1280x800.png` });
  await page.click('[data-testid="tour-next"]');
  const second = await page.getAttribute('[data-testid="tour-balloon"]', 'data-step');
  check(second !== 'intro', 'Next moves to the next step');
  const through = await page.evaluate(() => {
    const r = document.querySelector('[data-testid="pay-button"]').getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!(hit && hit.closest('[data-testid="pay-button"]'));
  });
  check(through, 'the backdrop lets taps through to the screen');
  const done = page.waitForResponse((r) => r.url().endsWith('/api/tour/done') && r.status() === 200);
  await page.click('[data-testid="tour-skip"]');
  await done;
  check(!(await page.isVisible('[data-testid="tour-balloon"]')), 'skipping ends the tour and records it');

  await page.waitForLoadState('networkidle');
  await page.goto(base + '/');
  await page.waitForSelector('[data-testid="sale-screen"]');
  // The page starts the tour once the screen has filled in (the session chip
  // is the last part), and only when the server's steps say to start.
  await page.waitForFunction(() => document.querySelector('[data-testid="rail-session"]')?.childElementCount > 0);
  check(await page.getAttribute('#cv-tour-steps', 'data-start') !== '1' && !(await page.isVisible('[data-testid="tour-balloon"]')),
    'the tour is not offered again');
  await page.waitForLoadState('networkidle');
  await page.goto(base + '/?tour=1');
  await page.waitForSelector('[data-testid="tour-balloon"]');
  check(!page.url().includes('tour=1'), 'tour=1 starts it again and leaves the address');
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-testid="tour-balloon"]', { state: 'detached' });

  // A typed code that names nothing: the basket says so.
  await page.fill('[data-testid="scan-code"]', 'NOPE-1');
  await page.press('[data-testid="scan-code"]', 'Enter');
  await page.waitForSelector('[data-testid="basket-toast"]');
  check((await page.textContent('[data-testid="basket-toast"]')).includes('Item not found'), 'an unknown code is not found');
  check(await page.inputValue('[data-testid="scan-code"]') === '', 'the code box is ready for the next scan');

  // A sale: coffee beans from their category, milk scanned twice, then each
  // sale discount of the table worked by hand (prices include tax).
  async function totals() {
    return page.evaluate(() => {
      const t = (id) => { const el = document.querySelector(`[data-testid="${id}"]`); return el ? el.textContent.trim() : ''; };
      return { subtotal: t('tot-subtotal'), discount: t('tot-discount'), tax: t('tot-tax'), total: t('tot-total'),
               pay: t('pay-button') };
    });
  }
  const basketSwap = () => answered(page, (r) => /\/api\/pos\//.test(r.url()));
  await page.click('#cat-tab-cat-coffee');
  const beans = '#cat-panel-cat-coffee [data-testid="tile"][data-name="Coffee beans"]';
  await page.waitForSelector(beans);
  await Promise.all([basketSwap(), page.click(beans)]);
  for (let i = 0; i < 2; i++) {
    await page.fill('[data-testid="scan-code"]', 'MILK');
    await Promise.all([basketSwap(), page.press('[data-testid="scan-code"]', 'Enter')]);
  }
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="basket-line"]').length === 2);
  let t = await totals();
  check(t.subtotal === '£16.20' && t.tax === '£2.20' && t.total === '£16.20' && t.discount === '',
    'no sale discount: 16.20, tax 2.20, total 16.20 (' + JSON.stringify(t) + ')');
  check(t.pay === 'Pay £16.20', 'the pay button shows the total');
  // 1.00 off: the beans take 0.75 of it, 11.25 holding 1.87 (its net of
  // 9.375 rounds to 9.38, as the tax of any amount rounds), the milk 0.25,
  // 3.95 holding 0.19.
  for (const [typed, discount, tax, total] of [['1.62', '−£1.62', '£1.98', '£14.58'], ['1.00', '−£1.00', '£2.06', '£15.20']]) {
    await page.fill('[data-testid="sale-discount-input"]', typed);
    await Promise.all([basketSwap(), page.click('[data-testid="sale-discount-apply"]')]);
    await page.waitForFunction((want) => {
      const el = document.querySelector('[data-testid="tot-total"]');
      return el && el.textContent.trim() === want;
    }, total);
    t = await totals();
    check(t.subtotal === '£16.20' && t.discount === discount && t.tax === tax && t.total === total,
      `sale discount ${typed}: tax ${tax}, total ${total} (` + JSON.stringify(t) + ')');
  }
  if (shots) await page.screenshot({ path: `${shots}/sale-basket-en-1280x800.png` });

  // A long press starts the edit mode without selling; hiding a tile takes it off the grid.
  const lines = await page.locator('[data-testid="basket-line"]').count();
  const milkTile = '#products-area [data-testid="tile"][data-name="Milk"]';
  await page.click('#cat-tab-uncategorized');
  const milk = await page.$(milkTile);
  if (milk) {
    const box = await milk.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    // Held until the press has opened the edit mode; the release must not sell.
    await page.waitForSelector('[data-testid="edit-done"]');
    await page.mouse.up();
    await settled(page);
    check(await page.locator('[data-testid="basket-line"]').count() === lines && (await totals()).total === '£15.20',
      'a long press sells nothing');
    if (shots) await page.screenshot({ path: `${shots}/sale-edit-en-1280x800.png` });
    const hid = page.waitForResponse((r) => r.url().endsWith('/api/buttons/hide'));
    await page.click('#products-area .tile-cell:has([data-name="Milk"]) .tile-badges button[hx-post="/api/buttons/hide"]');
    const hidRes = await hid;
    check(hidRes.status() < 300, 'the hide is stored (' + hidRes.status() + ')');
    await page.waitForFunction((sel) => { const t = document.querySelector(sel); return t && t.hasAttribute('data-hidden') && !t.getClientRects().length; }, milkTile);
    check(true, 'hiding a tile in the edit mode takes it off the grid');
  } else {
    check(false, 'milk has a tile on the grid');
  }

  // A weighed item: its tile reads its price per kilogram, a tap asks the
  // weight, a weight that is no weight is refused, and the line shows the
  // weight and the price per kilogram.
  const swap = (p) => answered(page, (r) => r.url().endsWith(p));
  await page.waitForLoadState('networkidle');
  await page.goto(base + '/');
  await page.waitForSelector('[data-testid="sale-screen"]');
  await page.click('#cat-tab-cat-fruit');
  const apples = '#cat-panel-cat-fruit [data-testid="tile"][data-name="Apples"]';
  await page.waitForSelector(apples);
  check((await page.textContent(apples + ' .tile-price')).trim() === '£2.40/kg', 'the apples tile reads £2.40/kg');
  await Promise.all([swap('/api/pos/scan'), page.click(apples)]);
  await page.waitForSelector('#modifier-modal[open] [data-testid="weight-prompt"]');
  check(await page.locator('[data-testid="basket-line"]').count() === lines, 'asking the weight adds nothing yet');
  check(await page.evaluate(() => document.activeElement && document.activeElement.name === 'weight_kg'),
    'the weight field takes the typing');
  await page.fill('[data-testid="weight-input"]', 'a lot');
  await Promise.all([swap('/api/pos/scan'), page.click('[data-testid="weight-add"]')]);
  await page.waitForSelector('#modifier-modal[open] [data-testid="weight-error"]');
  check(await page.locator('[data-testid="basket-line"]').count() === lines, 'a weight that is no weight adds nothing');
  await page.fill('[data-testid="weight-input"]', '0.750');
  await Promise.all([swap('/api/pos/scan'), page.click('[data-testid="weight-add"]')]);
  await page.waitForFunction(() => !document.getElementById('modifier-modal').open);
  const appleLine = '[data-testid="basket-line"][data-sku="APPLES"]';
  await page.waitForSelector(appleLine);
  check((await page.textContent(appleLine + ' [data-testid="line-weight"]')).trim() === '0.750 kg × £2.40/kg',
    'the line reads 0.750 kg × £2.40/kg');
  check((await page.textContent(appleLine + ' [data-testid="line-total"]')).trim() === '£1.80', '0.750 kg of apples is £1.80');
  check(await page.inputValue(appleLine + ' .qty-input') === '0.750', 'the quantity box holds the grams');

  // A basket of six lines for the look of the screen below.
  const swapped = [];
  const noteSwaps = (r) => { if (r.headers()['hx-reswap'] === 'none') swapped.push(r.url()); };
  page.on('response', noteSwaps);
  for (const code of ['HONEY', 'BREAD', 'OATS']) {
    await page.fill('[data-testid="scan-code"]', code);
    await Promise.all([swap('/api/pos/scan'), page.press('[data-testid="scan-code"]', 'Enter')]);
  }
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="basket-line"]').length === 6);

  // The answers that swap in only what changed (a line added, a line's
  // quantity, the stock warnings, the totals alone) leave the basket exactly
  // as a whole new one would: the panel as they left it equals the panel
  // read again.
  const settledBasket = async () => {
    await page.waitForFunction(() => !document.querySelector(
      '.htmx-request, .htmx-swapping, .htmx-settling, .htmx-added, #suggestions[hx-get]'));
    return page.evaluate(() => document.getElementById('basket').outerHTML.replace(/ data-rev="[^"]*"/, ''));
  };
  await Promise.all([swap('/api/pos/line'), page.click('[data-sku="HONEY"] .qty-step[aria-label="One more"]')]);
  await page.waitForFunction(() => document.querySelector('[data-sku="HONEY"] .qty-input').value === '2');
  for (const code of ['NOPE-2', 'BREAD']) {
    await page.fill('[data-testid="scan-code"]', code);
    await Promise.all([swap('/api/pos/scan'), page.press('[data-testid="scan-code"]', 'Enter')]);
  }
  await page.fill('[data-testid="sale-discount-input"]', '0.50');
  await Promise.all([swap('/api/pos/discount'), page.click('[data-testid="sale-discount-apply"]')]);
  page.off('response', noteSwaps);
  const byParts = await settledBasket();
  check(swapped.filter((u) => u.endsWith('/api/pos/scan')).length >= 4 && swapped.some((u) => u.endsWith('/api/pos/line')) &&
    swapped.some((u) => u.endsWith('/api/pos/discount')),
    'scans, a quantity and a sale discount in a basket with lines swap in only what changed (' + swapped.join(' ') + ')');
  check(byParts.includes('−£0.50') && !byParts.includes('basket-toast'), 'the discount is shown and the warning gone');
  await Promise.all([swap('/ui/basket'), page.evaluate(() => document.dispatchEvent(new Event('cv-basket-resync')))]);
  const whole = await settledBasket();
  check(byParts === whole, 'the swapped basket is the basket rendered whole' +
    (byParts === whole ? '' : '\n' + byParts + '\n---\n' + whole));

  // A category's items open over the products only: the basket beside stays
  // in view and in reach; Escape, a tap on an item and a scan each close it.
  await page.waitForLoadState('networkidle');
  await page.goto(base + '/my-display');
  await page.selectOption('[data-testid="my-display-mode"] select[name="mode"]', 'category_tabs');
  // The save reloads the page.
  await Promise.all([page.waitForEvent('framenavigated'), page.click('[data-testid="my-display-mode"] button[type="submit"]')]);
  await page.waitForLoadState('networkidle');
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/?lang=' + lang);
    const open = async () => {
      await page.click('[data-testid="category-tile"][data-category-id="cat-coffee"]');
      await page.waitForSelector('#category-items-modal[open] #category-items-modal-body [data-testid="tile"]');
    };
    const closed = () => page.waitForFunction(() => !document.getElementById('category-items-modal').open);
    for (const vp of VIEWPORTS) {
      await page.setViewportSize(vp);
      await open();
      const where = `${lang} at ${vp.width}x${vp.height}`;
      if (shots) await page.screenshot({ path: `${shots}/sale-category-${lang}-${vp.width}x${vp.height}.png` });
      const cover = await page.evaluate(() => {
        const box = (el) => el.getBoundingClientRect();
        const popup = box(document.getElementById('category-items-modal'));
        const products = box(document.querySelector('.sale-products'));
        const basket = box(document.querySelector('.sale-basket'));
        const inside = popup.left >= products.left - 0.5 && popup.right <= products.right + 0.5
          && popup.top >= products.top - 0.5 && popup.bottom <= products.bottom + 0.5;
        const apart = popup.right <= basket.left + 0.5 || popup.left >= basket.right - 0.5;
        // The start and the end of every basket line in view answer a tap
        // themselves.
        const view = box(document.querySelector('.basket-lines'));
        const covered = [...document.querySelectorAll('[data-testid="basket-line"]')].filter((l) => {
          const r = box(l);
          if (r.top < view.top || r.top + 12 > view.bottom) return false;
          const y = r.top + Math.min(12, r.height / 2);
          return ![r.left + 4, r.right - 4].every((x) => {
            const hit = document.elementFromPoint(x, y);
            return hit && hit.closest('[data-testid="basket-line"]') === l;
          });
        }).map((l) => l.getAttribute('data-sku'));
        return { inside, apart, covered };
      });
      check(cover.inside, `the category's items stay within the products column, ${where}`);
      check(cover.apart, `the category's items stay off the basket column, ${where}`);
      check(cover.covered.length === 0, `no basket line is covered, ${where}` + (cover.covered.length ? ': ' + cover.covered.join(', ') : ''));
      await page.keyboard.press('Escape');
      await closed();
      check(true, `Escape closes the category's items, ${where}`);

      // A weighed item tapped there asks its weight in the screen's modal.
      await page.click('[data-testid="category-tile"][data-category-id="cat-fruit"]');
      const applesTile = '#category-items-modal-body [data-testid="tile"][data-name="Apples"]';
      await page.waitForSelector('#category-items-modal[open] ' + applesTile);
      await Promise.all([swap('/api/pos/scan'), page.click(applesTile)]);
      await page.waitForSelector('#modifier-modal[open] [data-testid="weight-prompt"]');
      await closed();
      if (shots) await page.screenshot({ path: `${shots}/sale-weight-${lang}-${vp.width}x${vp.height}.png` });
      const w = await layoutOf(page, '#modifier-modal', '#modifier-modal button, #modifier-modal input:not([type="hidden"])');
      check(w.broken.length === 0, `no word broken in the weight prompt, ${where}` + (w.broken.length ? ': ' + w.broken.join(', ') : ''));
      check(w.small.length === 0, `every weight-prompt target is finger-sized, ${where}` + (w.small.length ? ': ' + w.small.join(', ') : ''));
      await page.click('#modifier-modal [data-close-modal="modifier-modal"]');
      await page.waitForFunction(() => !document.getElementById('modifier-modal').open);
    }
    await page.setViewportSize(VIEWPORTS[0]);
  }
  const linesBefore = await page.locator('[data-testid="basket-line"]').count();
  await page.goto(base + '/');
  await page.click('[data-testid="category-tile"][data-category-id="cat-coffee"]');
  const tea = '#category-items-modal-body [data-testid="tile"][data-name="Green tea"]';
  await page.waitForSelector('#category-items-modal[open] ' + tea);
  await Promise.all([swap('/api/pos/scan'), page.click(tea)]);
  await page.waitForFunction(() => !document.getElementById('category-items-modal').open);
  check(await page.locator('[data-testid="basket-line"]').count() === linesBefore + 1, 'a tap on an item sells it and closes its category');
  await page.click('[data-testid="category-tile"][data-category-id="cat-coffee"]');
  await page.waitForSelector('#category-items-modal[open] ' + tea);
  await page.fill('[data-testid="scan-code"]', 'MILK');
  await Promise.all([swap('/api/pos/scan'), page.press('[data-testid="scan-code"]', 'Enter')]);
  await page.waitForFunction(() => !document.getElementById('category-items-modal').open);
  check(true, 'a scan closes the open category');
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="basket-line"]').length === 7);

  for (const lang of ['en', 'ar', 'fa', 'tr']) {
    // Leaving the page aborts the grid's and the basket's requests still in
    // flight, which htmx reports as errors: let them finish first.
    await page.waitForLoadState('networkidle');
    await page.goto(base + '/?lang=' + lang);
    await page.waitForSelector('[data-testid="sale-screen"]');
    const dir = await page.evaluate(() => document.documentElement.dir);
    check(dir === (lang === 'ar' || lang === 'fa' ? 'rtl' : 'ltr'), `the sale screen reads ${dir} in ${lang}`);
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      const where = `${lang} at ${vp.width}x${vp.height}`;
      if (shots && (lang === 'en' || lang === 'ar')) {
        await page.screenshot({ path: `${shots}/sale-${lang}-${vp.width}x${vp.height}.png` });
      }
      const l = await layout(page);
      check(l.overflow <= 0, `the sale screen fits without scrolling sideways, ${where}`);
      check(l.broken.length === 0, `no word broken on the sale screen, ${where}` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
      check(l.small.length === 0, `every sale-screen target is finger-sized, ${where}` + (l.small.length ? ': ' + l.small.join(', ') : ''));
      const fit = await basketFit(page);
      check(fit.cut.length === 0, `every placeholder shows whole, ${where}` + (fit.cut.length ? ': ' + fit.cut.join(', ') : ''));
      const want = vp.height >= 800 ? 5 : 4;
      check(fit.lines >= want, `${want} basket lines or more in view, ${where} (${fit.lines})`);
    }
    await page.setViewportSize(VIEWPORTS[0]);
  }

  // With held sales waiting, their strip shares one row with the parked
  // orders: the basket keeps its room, and each chip shows whole inside the
  // row and the window or, with no room left for it, waits behind the parked
  // orders' button, in both directions of writing.
  const fill = async () => {
    for (const code of ['BEANS', 'MILK', 'TEA', 'HONEY', 'BREAD', 'OATS']) {
      await page.fill('[data-testid="scan-code"]', code);
      await Promise.all([basketSwap(), page.press('[data-testid="scan-code"]', 'Enter')]);
    }
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="basket-line"]').length >= 6);
    // A sale discount, so the totals take their most room.
    await page.fill('[data-testid="sale-discount-input"]', '1.00');
    await Promise.all([basketSwap(), page.click('[data-testid="sale-discount-apply"]')]);
    await page.waitForSelector('[data-testid="tot-discount"]');
  };
  const hold = async (label) => {
    await page.fill('[data-testid="hold-label"]', label);
    await Promise.all([answered(page, (r) => r.url().endsWith('/ui/held')), page.click('[data-testid="hold-button"]')]);
    await page.waitForFunction(() => !document.querySelector('[data-testid="basket-line"]'));
  };
  // Each chip of the strip: whether it shows in the row at all, and whether
  // one that shows is whole inside the row and the window.
  const stripFit = () => page.evaluate(() => {
    const bar = document.querySelector('.parked-orders-bar');
    const b = bar.getBoundingClientRect();
    const chips = [...bar.querySelectorAll('.held-chip')].map((c) => {
      const r = c.getBoundingClientRect();
      return { text: c.textContent.replace(/\s+/g, ' ').trim(),
               shown: r.right > b.left + 0.5 && r.left < b.right - 0.5 && r.bottom > b.top + 0.5 && r.top < b.bottom - 0.5,
               whole: r.left >= Math.max(b.left, 0) - 0.5 && r.right <= Math.min(b.right, window.innerWidth) + 0.5 &&
                 r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5 };
    });
    return { chips, scrolls: bar.scrollWidth > bar.clientWidth + 1 };
  });
  await hold('Mrs Patel');
  for (const [count, more] of [[1, []], [3, ['Table 12 and the two children by the window', 'Mr Okonkwo']]]) {
    for (const label of more) {
      await fill();
      await hold(label);
    }
    await page.waitForFunction((n) => document.querySelectorAll('#held-sales .held-chip').length === n, count);
    await fill();
    for (const lang of ['en', 'ar']) {
      await page.waitForLoadState('networkidle');
      await page.goto(base + '/?lang=' + lang);
      await page.waitForSelector('#held-sales .held-chip');
      for (const vp of VIEWPORTS) {
        await atViewport(page, vp);
        const where = `${lang} at ${vp.width}x${vp.height} with ${count} held`;
        if (shots) await page.screenshot({ path: `${shots}/sale-held${count}-${lang}-${vp.width}x${vp.height}.png` });
        const fit = await basketFit(page);
        const want = vp.height >= 800 ? 5 : 4;
        check(fit.lines >= want, `${want} basket lines or more in view, ${where} (${fit.lines})`);
        const strip = await stripFit(page);
        const cut = strip.chips.filter((c) => c.shown && !c.whole);
        check(cut.length === 0 && strip.chips[0].shown, `a held sale's chip shows whole or waits behind the button, ${where}` +
          (cut.length ? ': ' + cut.map((c) => c.text).join(', ') : ''));
        check(!strip.scrolls, `the row does not scroll, ${where}`);
        if (count === 1) check(strip.chips.length === 1 && strip.chips[0].whole, `a single held sale shows whole, ${where}`);
        const l = await layout(page);
        check(l.small.length === 0, `every sale-screen target is finger-sized, ${where}` + (l.small.length ? ': ' + l.small.join(', ') : ''));
      }
      await page.setViewportSize(VIEWPORTS[0]);
    }
  }
});
