// A café's basket on the real program at process.argv[2], in a real
// browser: a table's order of six lines with a sale discount and the shop's
// 12.5 % service charge (the totals at their tallest), three held sales on
// the strip above the basket (another table's order, a sale parked when Sam
// locked the till, a guest's order from the kiosk) and, in a café with
// tables, the table button in the basket's head. In English and Arabic at
// 1280x800 and 1024x768: how many lines show whole (every code has 13
// digits), the held chips whole inside the window and in the screen's
// language (Persian and Turkish too), each line's remove menu whole inside
// the window, the table's sheet, the line's discount box typed in the shop's
// money, and a refund among the recent sales (CV_SCREENSHOT_DIR=<folder>
// keeps the pictures). With "long-names" the café with tables names its
// menu as cafés do, in up to 30 characters ("Fruit scone with clotted
// cream"): every line keeps its name to one row all the same, cut short with
// its whole name in its tooltip and at the head of its remove menu. With
// "icons" that café's items carry their drawn icons, as an imported price
// list's do, each line showing its icon beside its name, with as many lines
// whole as without. With the argument "no-tables" the café has no tables;
// with "first-day" it is a UK shop's first day: six goods under their
// barcodes, no service charge, no sale discount and the one sale Sam left.
'use strict';

const { check, run, answered, firstRun, skipTour, atViewport, basketLinesInView, layoutWithin, VIEWPORTS } =
  require('./browser');

const shop = process.argv[3] || 'tables';
const withIcons = shop === 'icons';
const withTables = shop === 'tables' || shop === 'long-names' || withIcons;
const isCafe = shop !== 'first-day';
const longNames = shop === 'long-names' || withIcons;
const CODES = isCafe
  ? ['5060012340018', '5060012340025', '5060012340032', '5060012340049', '5060012340056', '5060012340063']
  : ['5010044000701', '5051140367206', '5000128104517', '5000295142893', '5000328657950', '5000157024671'];
const LATTE = '5060012340018';
const TEXTS = {
  en: { refund: 'Refund', unreadable: (typed) => `The discount was not changed: “${typed}” is not an amount. Type it like 0.30.`,
    locked: 'Sam, locked at 00:25', counter: 'C-2 · Eat in' },
  ar: { refund: 'استرداد', unreadable: (typed) => `لم يتغيّر الخصم: «\u2068${typed}\u2069» ليس مبلغًا. اكتبه هكذا: \u2068٠٫٣٠\u2069.`,
    locked: '\u2068Sam\u2069، قُفلت عند \u2068٠٠:٢٥\u2069', counter: 'C-2 · في المكان' },
  fa: { locked: '\u2068Sam\u2069، قفل‌شده در \u2068۰۰:۲۵\u2069', counter: 'C-2 · سرو در محل' },
  tr: { locked: 'Sam, kilitlendi: 00:25', counter: 'C-2 · Yerinde' },
};

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;
  const cafe = { tables: 'cafe-tables', 'long-names': 'cafe-long-names', icons: 'cafe-icons', 'no-tables': 'cafe-no-tables',
    'first-day': 'first-day' }[shop];
  await firstRun(page, base, isCafe ? 'Harbour Corner Café' : 'Mill Lane Stores', '1357');
  await skipTour(page);

  const basketSwap = () => answered(page, (r) => /\/api\/pos\//.test(r.url()));
  const scan = async (code) => {
    await page.fill('[data-testid="scan-code"]', code);
    await Promise.all([basketSwap(), page.press('[data-testid="scan-code"]', 'Enter')]);
  };
  const fill = async () => {
    for (const code of CODES) await scan(code);
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="basket-line"]').length === 6);
    if (!isCafe) return;
    await page.fill('[data-testid="sale-discount-input"]', '1.00');
    await Promise.all([basketSwap(), page.click('[data-testid="sale-discount-apply"]')]);
    await page.waitForSelector('[data-testid="tot-discount"]');
  };
  const seat = async (label) => {
    if (!withTables) return;
    await page.waitForSelector('[data-testid="table-picker-open"]');
    await page.click('[data-testid="table-picker-open"]');
    await Promise.all([basketSwap(), page.click(`[data-testid="table-picker-option"]:has-text("${label}")`)]);
    await page.waitForFunction((l) => document.querySelector('[data-testid="table-picker-open"]')?.textContent.trim() === l,
      label);
  };
  const held = isCafe ? 3 : 1;
  if (isCafe) {
    await fill();
    await seat('Window');
    await page.fill('[data-testid="hold-label"]', 'Window');
    await Promise.all([answered(page, (r) => r.url().endsWith('/ui/held')), page.click('[data-testid="hold-button"]')]);
    await page.waitForFunction(() => !document.querySelector('[data-testid="basket-line"]'));
  }
  await fill();
  await seat('Garden');

  // The basket's lines that show whole with the list at its top, and what
  // else shows: the table button whole in the window, the service charge,
  // each row of the totals on one line.
  const fit = async () => ({ whole: await basketLinesInView(page), ...await page.evaluate(() => {
    const table = document.querySelector('[data-testid="table-picker-open"]');
    const t = table && table.getBoundingClientRect();
    const doubled = [...document.querySelectorAll('[data-testid="totals"] .tot-row')].filter((row) =>
      [...row.children].some((c) => c.getBoundingClientRect().height > parseFloat(getComputedStyle(c).lineHeight) * 1.5))
      .map((row) => row.textContent.trim());
    const tall = (sel) => Math.round(document.querySelector(sel).getBoundingClientRect().height);
    const heights = ['.parked-orders-bar', '.basket-head', '.basket-lines', '.basket-sum', '.pay-area'].map(tall);
    const line = tall('[data-testid="basket-line"]');
    return { table: t ? { label: table.textContent.trim(), inView: t.top >= 0 && t.bottom <= window.innerHeight
      && t.left >= 0 && t.right <= window.innerWidth } : null,
    charge: !!document.querySelector('[data-testid="tot-charge"]'), doubled, heights, line };
  }) });
  // The held chips as the row above the basket shows them: each one's label,
  // whether it shows at all (a chip with no room is left to the parked
  // orders, whose count names every one), and whether a chip that shows is
  // whole inside the row and the window, the topmost thing at its edges, its
  // label and figures inside it.
  const chips = () => page.evaluate(() => {
    const bar = document.querySelector('.parked-orders-bar').getBoundingClientRect();
    const badge = document.querySelector('.parked-orders-bar .count-badge');
    const inside = (r, b) => r.left >= b.left - 0.5 && r.right <= b.right + 0.5 && r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5;
    const win = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
    return { count: badge && !badge.hidden ? badge.textContent.trim() : '', chips: [...document.querySelectorAll('[data-testid="held-chip"]')].map((c) => {
      const r = c.getBoundingClientRect();
      const shown = r.width > 0 && r.bottom > bar.top + 0.5 && r.top < bar.bottom - 0.5 && r.right > bar.left + 0.5 && r.left < bar.right - 0.5;
      const on = (x, y) => { const e = document.elementFromPoint(x, y); return !!e && c.contains(e); };
      const [x, y] = [(r.left + r.right) / 2, (r.top + r.bottom) / 2];
      const top = shown && on(r.left + 3, y) && on(r.right - 3, y) && on(x, r.top + 3) && on(x, r.bottom - 3);
      const label = c.querySelector('.held-label');
      const parts = [label, c.querySelector('.held-meta')].every((p) => inside(p.getBoundingClientRect(), r));
      return { label: label.textContent.trim(), shown, whole: shown && inside(r, bar) && inside(r, win) && top && parts,
        box: `${Math.round(r.left)}..${Math.round(r.right)}` };
    }) };
  });
  // Each line's remove menu (void, comp, waste) opened in turn: where its
  // buttons lie, and any not whole inside the window or hidden under
  // something else.
  const lineMenus = async () => {
    const bad = [];
    const ys = [];
    const n = await page.locator('[data-testid="basket-line"]').count();
    for (let i = 0; i < n; i++) {
      const line = page.locator('[data-testid="basket-line"]').nth(i);
      await line.locator('[data-testid="line-remove"]').click();
      // The screen places the open menu on the window before it is drawn.
      await line.locator('.remove-reasons.remove-reasons-placed button').last().waitFor({ state: 'visible' });
      const got = await line.evaluate((li) => [...li.querySelectorAll('.remove-reasons button')].map((b) => {
        const r = b.getBoundingClientRect();
        const on = (x, y) => { const e = document.elementFromPoint(x, y); return !!e && b.contains(e); };
        const [x, y] = [(r.left + r.right) / 2, (r.top + r.bottom) / 2];
        const whole = r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth &&
          on(r.left + 3, y) && on(r.right - 3, y) && on(x, r.top + 3) && on(x, r.bottom - 3);
        return { text: b.textContent.trim(), whole, y: `${Math.round(r.top)}…${Math.round(r.bottom)}`, big: r.height >= 44 && r.width >= 44 };
      }));
      ys.push(`${i + 1}: ${got.map((b) => b.y).join(' ')}`);
      for (const b of got) if (!b.whole || !b.big) bad.push(`line ${i + 1} “${b.text}” at y ${b.y}${b.big ? '' : ' (small)'}`);
      if (shots && (i === 0 || i === n - 1)) {
        await page.screenshot({ path: `${shots}/${cafe}-menu-${i === 0 ? 'first' : 'last'}-${where}.png` });
      }
      await line.locator('[data-testid="line-remove"]').click();
      await line.locator('.remove-reasons').waitFor({ state: 'hidden' });
    }
    // The first line's menu open while the list scrolls to its end: it goes
    // with its ✕, and closes once the ✕ is out of sight.
    const first = page.locator('[data-testid="basket-line"]').first();
    await page.evaluate(() => { document.querySelector('.basket-lines').scrollTop = 0; });
    await first.locator('[data-testid="line-remove"]').click();
    await first.locator('.remove-reasons.remove-reasons-placed').waitFor({ state: 'visible' });
    const gone = await page.evaluate(() => {
      const list = document.querySelector('.basket-lines');
      list.scrollTop = list.scrollHeight;
      const b = document.querySelector('[data-testid="basket-line"] [data-testid="line-remove"]').getBoundingClientRect();
      return b.bottom <= list.getBoundingClientRect().top;
    });
    if (gone) {
      await page.waitForFunction(() => !document.querySelector('details.remove-sheet[open]'));
    } else {
      await page.waitForFunction(() => {
        const b = document.querySelector('[data-testid="basket-line"] [data-testid="line-remove"]').getBoundingClientRect();
        const m = document.querySelector('details.remove-sheet[open] .remove-reasons').getBoundingClientRect();
        return Math.abs(m.top - (b.bottom + 4)) < 1 || Math.abs(m.bottom - (b.top - 4)) < 1;
      });
      await first.locator('[data-testid="line-remove"]').click();
      await first.locator('.remove-reasons').waitFor({ state: 'hidden' });
    }
    ys.push(gone ? 'the first line scrolled out of sight closes its menu' : 'the first line\'s menu follows its ✕');
    await page.evaluate(() => { document.querySelector('.basket-lines').scrollTop = 0; });
    return { bad, ys };
  };
  let where = '';
  const basketTargets = 'button, input, summary';
  for (const lang of ['en', 'ar']) {
    await page.waitForLoadState('networkidle');
    await page.goto(`${base}/?lang=${lang}`);
    await page.waitForFunction((n) => document.querySelectorAll('#held-sales .held-chip').length === n, held);
    if (withTables) await page.waitForSelector('[data-testid="table-picker-open"]');
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      where = `${lang}-${vp.width}x${vp.height}`;
      const at = `${lang} at ${vp.width}x${vp.height}, ${shop}`;
      if (shots) await page.screenshot({ path: `${shots}/${cafe}-${lang}-${vp.width}x${vp.height}.png` });
      const f = await fit();
      console.log(`figures: ${shop}, ${lang} at ${vp.width}x${vp.height}: ${f.whole} whole basket lines; held row, ` +
        `head, lines, totals, pay area ${f.heights.join(', ')} px; a line ${f.line} px`);
      const want = vp.height >= 800 ? 5 : 4;
      check(f.whole >= want, `${want} basket lines or more show whole with ${held} held sale(s) waiting, ${at} (${f.whole})`);
      if (isCafe) {
        check(f.charge && f.doubled.length === 0, `the service charge shows and every total keeps to one line, ${at}` +
          (f.doubled.length ? ': ' + f.doubled.join(', ') : ''));
      }
      if (longNames) {
        // Each line keeps its name to one row, cut short where it does not
        // fit, its whole name in its tooltip and at the head of its menu.
        const names = await page.evaluate(() => [...document.querySelectorAll('[data-testid="basket-line"]')].map((li) => {
          const t = li.querySelector('[data-testid="line-name"]');
          const row = parseFloat(getComputedStyle(t).lineHeight);
          return { title: t.getAttribute('title'), text: t.textContent.trim(), cut: t.scrollWidth > t.clientWidth + 1,
            oneRow: t.getBoundingClientRect().height < row * 1.5 && li.querySelector('.line-main').getBoundingClientRect().height < row * 1.8 };
        }));
        console.log(`figures: ${at}: names cut short: ${names.filter((n) => n.cut).map((n) => n.text).join('; ') || 'none'}`);
        check(names.every((n) => n.oneRow && n.title === n.text), `every line's name keeps to one row, whole in its tooltip, ${at}` +
          `: ${names.filter((n) => !n.oneRow || n.title !== n.text).map((n) => n.text).join('; ')}`);
        const cut = names.findIndex((n) => n.cut);
        check(cut >= 0, `a name too long for its row is cut short, ${at}`);
        if (cut >= 0) {
          const line = page.locator('[data-testid="basket-line"]').nth(cut);
          await line.locator('[data-testid="line-remove"]').click();
          await line.locator('.remove-reasons.remove-reasons-placed').waitFor({ state: 'visible' });
          const head = await line.evaluate((li) => {
            const h = li.querySelector('[data-testid="line-remove-for"]').getBoundingClientRect();
            const hit = document.elementFromPoint((h.left + h.right) / 2, (h.top + h.bottom) / 2);
            return { text: li.querySelector('[data-testid="line-remove-for"]').textContent.trim(),
              whole: h.top >= 0 && h.left >= 0 && h.bottom <= window.innerHeight && h.right <= window.innerWidth &&
                !!hit && !!hit.closest('[data-testid="line-remove-for"]') };
          });
          if (shots) await page.screenshot({ path: `${shots}/${cafe}-name-menu-${lang}-${vp.width}x${vp.height}.png` });
          check(head.text === names[cut].title && head.whole, `the line's menu names it whole, ${at} (${head.text})`);
          await line.locator('[data-testid="line-remove"]').click();
          await line.locator('.remove-reasons').waitFor({ state: 'hidden' });
        }
      }
      if (withIcons) {
        // Each line in view shows its icon drawn, whole inside its line,
        // beside the name and not over it.
        await page.waitForFunction(() => {
          const b = document.querySelector('.basket-lines').getBoundingClientRect();
          return [...document.querySelectorAll('[data-testid="basket-line"] .line-pic')].every((img) => {
            const r = img.getBoundingClientRect();
            return r.top >= b.bottom || r.bottom <= b.top || (img.complete && img.naturalWidth > 0);
          });
        });
        const pics = await page.evaluate(() => [...document.querySelectorAll('[data-testid="basket-line"]')].map((li) => {
          const img = li.querySelector('.line-pic');
          if (!img) return 'none';
          const r = img.getBoundingClientRect();
          const l = li.getBoundingClientRect();
          const b = document.querySelector('.basket-lines').getBoundingClientRect();
          if (l.top >= b.bottom) return 'ok';
          const n = li.querySelector('[data-testid="line-name"]').getBoundingClientRect();
          const apart = r.right <= n.left + 0.5 || r.left >= n.right - 0.5;
          return img.complete && img.naturalWidth > 0 && r.width >= 16 && r.left >= l.left && r.right <= l.right &&
            r.top >= l.top && r.bottom <= l.bottom && apart ? 'ok' : `${Math.round(r.width)}x${Math.round(r.height)}`;
        }));
        check(pics.every((p) => p === 'ok'), `every line shows its icon whole beside its name, ${at} (${pics.join(', ')})`);
      }
      if (withTables) check(f.table && f.table.label === 'Garden' && f.table.inView, `the table button shows the table, ${at}`);
      else check(!f.table, `a shop without tables has no table button, ${at}`);
      const l = await layoutWithin(page, '.sale-basket', basketTargets);
      check(l.broken.length === 0, `no word broken in the basket, ${at}` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
      check(l.small.length === 0, `every basket target is finger-sized, ${at}` + (l.small.length ? ': ' + l.small.join(', ') : ''));
      check(l.overflow <= 0, `the sale screen fits without scrolling sideways, ${at}`);
      const c = await chips();
      const cut = c.chips.filter((x) => x.shown && !x.whole);
      check(c.chips.length === held && c.chips[0].shown && cut.length === 0,
        `every held chip that shows is whole inside the window, ${at} (${c.chips.map((x) => `${x.label} ${x.shown ? x.box : 'left to the parked orders'}`).join('; ')})`);
      check(c.count === String(held).replace(/\d/g, (d) => (lang === 'ar' ? '٠١٢٣٤٥٦٧٨٩' : '0123456789')[d]),
        `the parked orders count every held sale, ${at} (${c.count})`);
      const menus = await lineMenus();
      check(menus.bad.length === 0, `every line's remove menu opens whole inside the window, ${at}: ${menus.bad.length ? menus.bad.join(', ') : menus.ys.join('; ')}`);

      // A held sale's move to the free table opens its sheet under the row,
      // whole inside the basket's column.
      if (withTables) {
        const move = '#held-sales .held-move summary';
        check(await page.isVisible(move), `a held sale beside a free table offers its move, ${at}`);
        await page.click(move);
        await page.waitForSelector('#held-sales .held-move-option', { state: 'visible' });
        if (shots) await page.screenshot({ path: `${shots}/${cafe}-held-move-${lang}-${vp.width}x${vp.height}.png` });
        const sheet = await page.evaluate(() => {
          const s = document.querySelector('#held-sales .held-move[open] .held-move-options').getBoundingClientRect();
          const col = document.querySelector('.sale-basket').getBoundingClientRect();
          const o = document.querySelector('#held-sales .held-move-option').getBoundingClientRect();
          const hit = document.elementFromPoint((o.left + o.right) / 2, (o.top + o.bottom) / 2);
          return { inside: s.left >= col.left - 0.5 && s.right <= col.right + 0.5 && s.top >= 0 && s.bottom <= window.innerHeight,
            option: !!hit && !!hit.closest('.held-move-option') && hit.closest('.held-move-option').textContent.trim() };
        });
        check(sheet.inside && sheet.option === 'Terrace', `the move's sheet shows the free table whole in the basket's column, ${at} (${sheet.option})`);
        await page.click(move);
        await page.waitForSelector('#held-sales .held-move-option', { state: 'hidden' });
      }

      // The table's sheet opens over the lines, inside the basket's column.
      if (withTables) {
        await page.click('[data-testid="table-picker-open"]');
        await page.waitForSelector('.table-picker-sheet', { state: 'visible' });
        if (shots) await page.screenshot({ path: `${shots}/${cafe}-sheet-${lang}-${vp.width}x${vp.height}.png` });
        const sheet = await page.evaluate(() => {
          const s = document.querySelector('.table-picker-sheet').getBoundingClientRect();
          const col = document.querySelector('.sale-basket').getBoundingClientRect();
          return s.left >= col.left - 0.5 && s.right <= col.right + 0.5 && s.bottom <= window.innerHeight;
        });
        check(sheet, `the table's sheet opens inside the basket's column, ${at}`);
        await page.click('[data-testid="table-picker-open"]');
        await page.waitForSelector('.table-picker-sheet', { state: 'hidden' });
      }
    }
    await page.setViewportSize(VIEWPORTS[0]);
  }

  // The labels the till made for the held sales are said in the screen's
  // language; a label a person typed stays as typed.
  for (const lang of ['en', 'ar', 'fa', 'tr']) {
    await page.waitForLoadState('networkidle');
    await page.goto(`${base}/?lang=${lang}`);
    await page.waitForFunction((n) => document.querySelectorAll('#held-sales .held-chip').length === n, held);
    const labels = await page.$$eval('#held-sales .held-label', (ls) => ls.map((l) => l.textContent.trim()));
    const want = isCafe ? [TEXTS[lang].locked, TEXTS[lang].counter, 'Window'] : [TEXTS[lang].locked];
    check(JSON.stringify(labels) === JSON.stringify(want), `the held chips read in ${lang}: ${labels.join(' | ')}`);
  }
  if (!isCafe) return;

  // The line's discount box takes the shop's money, as the sale discount
  // beside it does; what it cannot read is refused, in the cashier's
  // language, and the line keeps its discount.
  const latte = `[data-testid="basket-line"][data-sku="${LATTE}"]`;
  const lineDiscount = async (typed) => {
    await page.fill(`${latte} .line-discount`, typed);
    const [res] = await Promise.all([answered(page, (r) => r.url().endsWith('/api/pos/line')),
      page.press(`${latte} .line-discount`, 'Enter')]);
    return res.status();
  };
  const lineTotal = () => page.textContent(`${latte} [data-testid="line-total"]`).then((t) => t.trim());
  for (const [lang, typed, shown, total] of [['en', '0.30', '0.30', '£3.20'], ['ar', '٠٫٥٠', '٠٫٥٠', '£٣٫٠٠']]) {
    await page.waitForLoadState('networkidle');
    await page.goto(`${base}/?lang=${lang}`);
    await page.waitForSelector(latte);
    check(await lineDiscount(typed) === 200 && await lineTotal() === total && await page.inputValue(`${latte} .line-discount`) === shown,
      `${typed} typed in the line's box takes that much off the line, ${lang} (${await lineTotal()})`);
    check(await lineDiscount('abc') === 400, `a discount that is no amount is refused, ${lang}`);
    await page.waitForSelector('[data-testid="basket-toast"][data-level="error"]');
    const said = (await page.textContent('[data-testid="basket-toast"] span')).trim();
    check(said === TEXTS[lang].unreadable('abc'), `the refusal says why in ${lang}: ${said}`);
    check(await lineTotal() === total && await page.inputValue(`${latte} .line-discount`) === shown,
      `the refused text leaves the line's discount as it was, ${lang}`);
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      if (shots) await page.screenshot({ path: `${shots}/${cafe}-discount-refused-${lang}-${vp.width}x${vp.height}.png` });
      const l = await layoutWithin(page, '.sale-basket', basketTargets);
      check(l.broken.length === 0, `no word broken with the refusal shown, ${lang} at ${vp.width}x${vp.height}` +
        (l.broken.length ? ': ' + l.broken.join(', ') : ''));
    }
    await page.setViewportSize(VIEWPORTS[0]);
  }

  // The sale discount box beside the totals refuses what it cannot read as
  // the line's box does, in the same words, and the sale keeps its discount.
  const saleDiscount = async (typed) => {
    await page.fill('[data-testid="sale-discount-input"]', typed);
    const [res] = await Promise.all([answered(page, (r) => r.url().endsWith('/api/pos/discount')),
      page.click('[data-testid="sale-discount-apply"]')]);
    return res.status();
  };
  const saleOff = () => page.textContent('[data-testid="tot-discount"]').then((t) => t.trim());
  for (const lang of ['en', 'ar']) {
    await page.waitForLoadState('networkidle');
    await page.goto(`${base}/?lang=${lang}`);
    await page.waitForSelector('[data-testid="tot-discount"]');
    const before = await saleOff();
    for (const typed of ['abc', '-1', '0.305', '1,000.00']) {
      check(await saleDiscount(typed) === 400, `the sale discount “${typed}” is refused, ${lang}`);
      const toast = '[data-testid="basket-toast"][data-level="error"] span';
      const said = await page.isVisible(toast) ? (await page.textContent(toast)).trim() : '(no message)';
      check(said === TEXTS[lang].unreadable(typed), `the sale discount's refusal says why in ${lang}: ${said}`);
      check(await saleOff() === before, `the refused “${typed}” leaves the sale discount at ${before}, ${lang} (${await saleOff()})`);
    }
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      if (shots) await page.screenshot({ path: `${shots}/${cafe}-sale-discount-refused-${lang}-${vp.width}x${vp.height}.png` });
      const l = await layoutWithin(page, '.sale-basket', basketTargets);
      check(l.broken.length === 0, `no word broken with the sale discount's refusal shown, ${lang} at ${vp.width}x${vp.height}` +
        (l.broken.length ? ': ' + l.broken.join(', ') : ''));
      check(l.overflow <= 0, `the sale screen fits with the sale discount's refusal shown, ${lang} at ${vp.width}x${vp.height}`);
    }
    await page.setViewportSize(VIEWPORTS[0]);
  }

  // A refund among the recent sales says it is one.
  for (const lang of ['en', 'ar']) {
    await page.waitForLoadState('networkidle');
    await page.goto(`${base}/?lang=${lang}`);
    await page.click('[data-testid="journal-drawer"] > summary');
    const rows = await page.$$eval('[data-testid="journal-row"]', (lis) => lis.map((li) => ({
      receipt: li.dataset.receiptNo, text: li.textContent.replace(/\s+/g, ' ').trim(),
      refund: li.querySelector('[data-testid="journal-row-refund"]')?.textContent.trim() || '' })));
    const refund = rows.find((r) => r.receipt === '1-000000022');
    const sale = rows.find((r) => r.receipt === '1-000000021');
    check(refund && refund.refund === TEXTS[lang].refund && refund.text.includes('−'),
      `the refund in the recent sales says it is one, ${lang}: ${refund && refund.text}`);
    check(sale && sale.refund === '' && !sale.text.includes('−'), `the sale beside it reads as a sale, ${lang}: ${sale && sale.text}`);
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      if (shots) await page.screenshot({ path: `${shots}/${cafe}-recent-${lang}-${vp.width}x${vp.height}.png` });
      const l = await layoutWithin(page, '[data-testid="journal-drawer"]', 'summary');
      check(l.broken.length === 0, `no word broken in the recent sales, ${lang} at ${vp.width}x${vp.height}` +
        (l.broken.length ? ': ' + l.broken.join(', ') : ''));
    }
    await page.setViewportSize(VIEWPORTS[0]);
  }
});
