// The stock screen in a real browser against the real program at
// process.argv[2]: a manager receives 10 units of "Tea" through the dialog
// (the table refreshes itself on "stock-updated"), then counts 8 in a
// stock-take and applies it; the screen, the dialog and the count sheet hold
// together in English and Arabic at both window sizes.
'use strict';

const { check, run, firstRun, pageLooks } = require('./browser');

const ADMIN_PIN = '1357';
const TARGETS = 'button:not([data-dialog-close]), select, input:not([type=hidden]):not([type=radio])';
const LOOK = { rootId: 'inventory-page', what: 'the stock screen', shot: 'stock', targets: TARGETS };

run(async (context, page) => {
  const base = process.argv[2];
  page.on('dialog', (d) => d.accept());
  await firstRun(page, base, 'Corner Cafe', ADMIN_PIN);
  const made = await page.request.post(base + '/api/catalog/item', { form: { name: 'Tea', price: '240' } });
  check(made.status() === 200, 'the shop has an item to stock');

  await page.goto(base + '/inventory?lang=en');
  await page.waitForSelector('[data-testid="inventory-page"]');
  await page.waitForFunction(() => window.htmx !== undefined);
  const tea = '[data-testid="stock-table-card"] [data-testid="stock-row"][data-name="Tea"]';
  await page.waitForSelector(tea);
  check((await page.textContent(`${tea} [data-testid="stock-qty"]`)).trim() === '0', 'Tea starts with nothing in stock');
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/inventory?lang=' + lang);
    await page.waitForSelector(tea);
    await page.waitForSelector('#low-stock-list p, #low-stock-list table');
    await pageLooks(page, LOOK, lang, 'screen');
  }

  // Receive: the row opens the dialog with Tea and its location; the table follows the answer.
  await page.goto(base + '/inventory?lang=en');
  await page.waitForFunction(() => window.htmx !== undefined);
  await page.click(tea);
  await page.waitForSelector('[data-testid="receive-dialog"][open]');
  check((await page.inputValue('[data-testid="receive-item"]')).startsWith('Tea'), 'the dialog is filled with the tapped item');
  check(await page.inputValue('[data-testid="receive-quantity"]') === '', 'never with a quantity');
  await page.fill('[data-testid="receive-quantity"]', '10');
  // The location is renamed elsewhere while the dialog is open: the table
  // that follows the receipt brings the new name to the dialog's picker.
  const where = await page.getAttribute(tea, 'data-location');
  const oldName = await page.$eval('[data-testid="receive-location"]', (s) => s.selectedOptions[0].textContent);
  const renamed = await page.request.post(base + '/api/locations/' + encodeURIComponent(where), { form: { name: 'Back room' } });
  check(renamed.status() < 400 && oldName !== 'Back room', `the location ${oldName} is renamed (${renamed.status()})`);
  // The refresh asks for the table under the screen's search and category.
  const refreshed = page.waitForResponse((r) => new URL(r.url()).pathname === '/ui/inventory/stock-table');
  await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/inventory/receipt') && r.status() === 200),
    page.click('[data-testid="receive-save"]'),
  ]);
  await refreshed;
  await page.waitForSelector('[data-testid="receive-result"] .success');
  const said = (await page.textContent('[data-testid="receive-result"]')).trim();
  check(said === 'Tea: 10 received. Now 10 at Back room.', `the dialog names the item and its new level (${said})`);
  await pageLooks(page, { ...LOOK, rootId: 'receive-dialog', what: 'the receive dialog after a receipt' }, 'en', 'dialog-done');
  await page.waitForFunction((sel) => document.querySelector(sel + ' [data-testid="stock-qty"]').textContent.trim() === '10', tea);
  check(true, 'the table shows 10 after the receipt without a reload');
  check(await page.isVisible('[data-testid="receive-dialog"][open]'), 'the dialog stays open after a receipt');
  check(await page.$eval('[data-testid="receive-location"]', (s) => s.value + ' ' + s.selectedOptions[0].textContent) === where + ' Back room',
    'the dialog\'s location picker follows the rename and keeps the location chosen');
  check(await page.$eval('[data-stock-take-location]', (s) => [...s.options].map((o) => o.textContent).includes('Back room')),
    'so does the stock-take\'s');
  check((await page.textContent(`${tea} td:nth-child(3)`)).trim() === 'Back room', 'the table shows the new name');
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/inventory?lang=' + lang);
    await page.waitForSelector(tea);
    await page.click(tea);
    await page.waitForSelector('[data-testid="receive-dialog"][open]');
    check(await page.textContent('[data-testid="receive-result"]') === '', 'the result line is cleared each time the dialog opens');
    await page.fill('[data-testid="receive-quantity"]', '3');
    await pageLooks(page, { ...LOOK, rootId: 'receive-dialog', what: 'the receive dialog' }, lang, 'dialog');
    // Tea is sold by the unit: half a packet is refused, in the screen's
    // language, nothing is recorded, and the answer shows above the
    // dialog's buttons without a scroll.
    for (const vp of [{ width: 1024, height: 768 }, { width: 1280, height: 800 }]) {
      await page.setViewportSize(vp);
      await page.evaluate(() => { document.querySelector('[data-testid="receive-result"]').textContent = ''; });
      await page.fill('[data-testid="receive-quantity"]', '1.5');
      const [half] = await Promise.all([
        page.waitForResponse((r) => r.url().includes('/api/inventory/receipt')),
        page.click('[data-testid="receive-save"]'),
      ]);
      await page.waitForSelector('[data-testid="receive-result"] .error');
      const refused = (await page.textContent('[data-testid="receive-result"]')).trim();
      check(half.status() === 400 && refused.includes('Tea') && refused.includes(lang === 'ar' ? 'بوحدات كاملة' : 'whole units'),
        `half a unit is refused with why, ${lang} (${half.status()}: ${refused})`);
      const seen = await page.evaluate(() => {
        const el = document.querySelector('[data-testid="receive-result"] .error');
        const box = el.getBoundingClientRect();
        // The middle of its last line, which the buttons' padding may touch.
        const line = parseFloat(getComputedStyle(el).lineHeight) || 20;
        const hit = document.elementFromPoint((box.left + box.right) / 2, box.bottom - line / 2);
        const ok = !!hit && !!hit.closest('[data-testid="receive-result"]') && box.bottom <= window.innerHeight;
        return { ok, at: `${Math.round(box.top)}..${Math.round(box.bottom)} under ${hit ? hit.className || hit.tagName : 'nothing'}` };
      });
      check(seen.ok, `the refusal shows whole above the dialog's buttons, ${lang} at ${vp.width}x${vp.height} (${seen.at})`);
    }
    await pageLooks(page, { ...LOOK, rootId: 'receive-dialog', what: 'the receive dialog refusing half a unit' }, lang,
      'dialog-whole-units');
    await page.keyboard.press('Escape');
  }

  // Stock-take: count 8 on the shelf, review, apply.
  for (const lang of ['ar', 'en']) {
    await page.goto(base + '/inventory?lang=' + lang);
    await page.waitForSelector(tea);
    await page.click('[data-testid="stock-take-start"]');
    const picker = await page.$('[data-testid="stock-take-location-dialog"][open]');
    if (picker) await page.click('[data-testid="stock-take-location-dialog"] button[type=submit]');
    await page.waitForSelector('[data-testid="stock-take"]');
    check(await page.isHidden('[data-testid="low-stock-card"]'), 'the low-stock card steps aside while counting');
    await page.fill('[data-testid="stock-take-row"][data-name="Tea"] [data-testid="stock-take-input"]', lang === 'ar' ? '٨' : '8');
    check(/[1١]/.test(await page.textContent('[data-testid="stock-take-counted"]')), 'the badge counts the typed row');
    check(!(await page.$('[data-testid="stock-take-row"][data-name="Tea"].is-invalid')), `a count typed in ${lang} digits is a number`);
    await pageLooks(page, { ...LOOK, what: 'the count sheet' }, lang, 'stocktake');
  }
  await page.click('[data-testid="stock-take-review"]');
  await page.waitForSelector('[data-testid="stock-take-review-row"]');
  check((await page.textContent('[data-testid="stock-take-review-row"]')).includes('-2'), 'the review shows two fewer than recorded');
  await page.fill('[data-testid="stock-take-note"]', 'shelf count');
  await pageLooks(page, { ...LOOK, what: 'the review' }, 'en', 'review');
  await page.click('[data-testid="stock-take-apply"]');
  const applied = page.waitForResponse((r) => r.url().endsWith('/api/inventory/stock-take') && r.status() === 200);
  await page.click('[data-testid="stock-take-confirm"]');
  await applied;
  await page.waitForSelector('[data-testid="inventory-result"]:not([hidden])');
  check((await page.textContent('[data-testid="inventory-result"]')).includes('1 changed'), 'the page says what changed');
  await page.waitForFunction((sel) => {
    const q = document.querySelector(sel + ' [data-testid="stock-qty"]');
    return q && q.textContent.trim() === '8';
  }, tea);
  check(await page.isVisible('[data-testid="low-stock-card"]'), 'the low-stock card is back');
  check(true, 'the table shows the counted 8');

  // The low-stock card beside the levels: an item below its reorder level,
  // named and coded as a shop's goods are, shows every column whole inside
  // the card, at both sizes and in both directions.
  const oat = 'Oat milk barista edition 1 litre';
  const added = await page.request.post(base + '/api/catalog/item', { form: { name: oat, price: '195', sku: '5060012340094' } });
  check(added.status() === 200, `the shop has a second item (${added.status()})`);
  await page.goto(base + '/inventory?lang=en');
  const oatRow = `[data-testid="stock-table-card"] [data-testid="stock-row"][data-name="${oat}"]`;
  await page.waitForSelector(oatRow);
  const oatID = await page.getAttribute(oatRow, 'data-item');
  const level = await page.request.post(base + '/api/catalog/item-reorder-level', { form: { panelItem: oatID, reorderLevel: '12' } });
  check(level.status() === 200, `its reorder level is 12 (${level.status()})`);
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/inventory?lang=' + lang);
    await page.waitForSelector('#low-stock-list tr.stock-row');
    await pageLooks(page, { ...LOOK, rootId: 'low-stock-card', what: 'the low-stock card' }, lang, 'low-stock');
    for (const vp of [{ width: 1280, height: 800 }, { width: 1024, height: 768 }]) {
      await page.setViewportSize(vp);
      const cut = await page.evaluate(() => {
        const card = document.querySelector('[data-testid="low-stock-card"]');
        const c = card.getBoundingClientRect();
        const cells = [...card.querySelectorAll('th, td')].filter((e) => {
          const r = e.getBoundingClientRect();
          return r.left < c.left - 0.5 || r.right > c.right + 0.5;
        }).map((e) => e.textContent.trim());
        return { cells, scrolls: card.scrollWidth > card.clientWidth + 1 };
      });
      check(cut.cells.length === 0 && !cut.scrolls, `every column of the low-stock card shows whole, ${lang} at ${vp.width}x${vp.height}` +
        (cut.cells.length ? `: ${cut.cells.join(', ')}` : ''));
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  }
});
