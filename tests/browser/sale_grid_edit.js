// The sale screen's in-place edit mode in a real browser against the real
// program at process.argv[2]. First run ("setup"), on a till of its own: a
// press held still or wobbling less than 10 px opens the mode without
// selling, a 12 px wobble does not; a tile's item moves to another category
// through the Move-to-category sheet and by dropping it on a category tab.
// Second run, the till now following a main till that does not answer: the
// make-a-kiosk confirmation of the settings page, then the lock on the grid
// (a refused save ends the mode, a long press shows the lock note and sells
// nothing).
'use strict';

const { check, run, firstRun, signIn, skipTour, settled, answered, upsert, VIEWPORTS, HANG_LIMIT_MS, atViewport } = require('./browser');

const ADMIN_PIN = '1357';

run(async (context, page, problems) => {
  const base = process.argv[2];
  const setup = process.argv[3] === 'setup';
  const shots = process.env.CV_SCREENSHOT_DIR;

  const tile = (name) => `#products-area [data-testid="tile"][data-name="${name}"]`;
  const badge = (name, which) => `#products-area .tile-cell:has([data-name="${name}"]) .tile-badges ${which}`;
  const editing = () => page.evaluate(() => !!document.querySelector('[data-testid="edit-done"]'));
  const lineCount = () => page.locator('[data-testid="basket-line"]').count();
  const showTab = (id) => page.click(`#cat-tab-${id}`);
  async function centre(sel) {
    const box = await page.locator(sel).boundingBox();
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  }
  // Presses the tile, wobbles dx px sideways while holding and holds 650 ms
  // in all; the caller releases. The hold is the gesture itself, timed in
  // real time as a finger's: on a locked grid the press opens nothing the
  // test could wait on, and the release must come after the press time.
  async function hold(sel, dx = 0) {
    const c = await centre(sel);
    await page.mouse.move(c.x, c.y);
    await page.mouse.down();
    if (dx) await page.mouse.move(c.x + dx, c.y, { steps: 4 });
    await page.waitForTimeout(650);
  }
  async function longPress(sel) {
    await hold(sel);
    await page.mouse.up();
  }
  async function leaveEdit() {
    await page.click('[data-testid="edit-done"]');
    await page.waitForSelector('[data-testid="edit-done"]', { state: 'detached' });
  }
  async function shot(name, lang) {
    if (!shots) return;
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      await page.screenshot({ path: `${shots}/grid-edit-${name}-${lang}-${vp.width}x${vp.height}.png` });
    }
    await page.setViewportSize(VIEWPORTS[0]);
  }

  if (setup) {
    await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
    await skipTour(page);

    // The long press and the finger that wobbles: under the 10 px slop the
    // press still opens the mode, and the release sells nothing.
    for (const dx of [0, 8]) {
      await showTab('cat-coffee');
      const lines = await lineCount();
      await hold(tile('Green tea'), dx);
      // Still held: the mode opens once the page has run the press's timer,
      // which a busy page runs late.
      const on = await page.waitForSelector('[data-testid="edit-done"]').then(() => true, () => false);
      const jiggling = await page.evaluate(() => !!document.querySelector('#sale-screen .products--jiggle'));
      await page.mouse.up();
      check(on && jiggling, `a press that wobbles ${dx} px opens the edit mode`);
      await settled(page);
      check(await lineCount() === lines, `the press of ${dx} px sells nothing`);
      await leaveEdit();
      await page.waitForLoadState('networkidle');
    }

    // A wobble past the slop cancels the press, and the release is a tap
    // that sells. The wobble must reach the page within the press time; a
    // test driver on a busy machine can deliver it later than a finger
    // would, so the page itself dispatches the press and the wobble in one
    // task, and the release once the press time is over.
    {
      await showTab('cat-coffee');
      const sold = page.waitForResponse((r) => /\/api\/pos\/scan/.test(r.url())).then((r) => r.finished());
      const seen = await page.evaluate(async (sel) => {
        const el = document.querySelector(sel);
        const r = el.getBoundingClientRect();
        const at = { bubbles: true, cancelable: true, composed: true, isPrimary: true, pointerType: 'mouse',
                     button: 0, clientX: r.x + r.width / 2, clientY: r.y + r.height / 2 };
        const off = { ...at, clientX: at.clientX + 12 };
        el.dispatchEvent(new PointerEvent('pointerdown', at));
        el.dispatchEvent(new PointerEvent('pointermove', off));
        await new Promise((done) => setTimeout(done, 650));
        const state = { on: !!document.querySelector('[data-testid="edit-done"]'),
                        jiggling: !!document.querySelector('#sale-screen .products--jiggle') };
        el.dispatchEvent(new PointerEvent('pointerup', off));
        el.dispatchEvent(new MouseEvent('click', off));
        return state;
      }, tile('Green tea'));
      await sold;
      check(!seen.on && !seen.jiggling, 'a press that wobbles 12 px does not open the edit mode');
      await page.waitForLoadState('networkidle');
    }

    // A page too busy to run the press's timer before the finger lifts (a slow
    // till): the press, its 600 ms and the release in one task. Held long
    // enough, it is a long press all the same, and the tap sells nothing.
    {
      await showTab('cat-coffee');
      const lines = await lineCount();
      await page.evaluate((sel) => {
        const el = document.querySelector(sel);
        const r = el.getBoundingClientRect();
        const at = { bubbles: true, cancelable: true, composed: true, isPrimary: true, pointerType: 'mouse',
                     button: 0, clientX: r.x + r.width / 2, clientY: r.y + r.height / 2 };
        el.dispatchEvent(new PointerEvent('pointerdown', at));
        const until = performance.now() + 600;
        while (performance.now() < until) { /* busy */ }
        el.dispatchEvent(new PointerEvent('pointerup', at));
        el.dispatchEvent(new MouseEvent('click', at));
      }, tile('Green tea'));
      check(await editing(), 'a press held 600 ms on a busy page opens the edit mode');
      await settled(page);
      check(await lineCount() === lines, 'the busy long press sells nothing');
      await leaveEdit();
      await page.waitForLoadState('networkidle');
    }

    // Move to category through the sheet: milk leaves the uncategorised tiles for coffee.
    await showTab('uncategorized');
    await longPress(tile('Milk'));
    await page.waitForSelector('[data-testid="edit-done"]');
    await page.click(badge('Milk', '[data-tile-move]'));
    await page.waitForSelector('#tile-move-dialog[open]');
    check(await page.isDisabled('#tile-move-dialog [data-category-id=""]'), 'the sheet offers no move to the own category');
    check(!(await page.isDisabled('#tile-move-dialog [data-category-id="cat-coffee"]')), 'the sheet offers the other categories');
    await shot('move-sheet', 'en');
    const viaSheet = page.waitForResponse((r) => r.url().endsWith('/api/buttons/recategorize'));
    await page.click('#tile-move-dialog [data-category-id="cat-coffee"]');
    const sheetAnswer = await viaSheet;
    check(sheetAnswer.status() === 204, 'the move is stored (' + sheetAnswer.status() + ')');
    check(new URLSearchParams(sheetAnswer.request().postData()).get('category_id') === 'cat-coffee' &&
      new URLSearchParams(sheetAnswer.request().postData()).get('item_id') === 'item-milk', 'the move names the item and the category');
    await page.waitForSelector(`#cat-panel-cat-coffee [data-name="Milk"]`, { state: 'attached' });
    check(!(await editing()), 'the refreshed grid ends the mode');

    // Move to category by dropping the tile on another category's tab.
    await showTab('cat-bakery');
    await longPress(tile('Cinnamon bun'));
    await page.waitForSelector('[data-testid="edit-done"]');
    const from = await centre(tile('Cinnamon bun'));
    const to = await centre('#cat-tab-cat-coffee');
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(from.x + 6, from.y, { steps: 2 });
    await page.mouse.move(to.x, to.y, { steps: 8 });
    const viaDrop = page.waitForResponse((r) => r.url().endsWith('/api/buttons/recategorize'));
    await page.mouse.up();
    const dropAnswer = await viaDrop;
    check(dropAnswer.status() === 204 && new URLSearchParams(dropAnswer.request().postData()).get('category_id') === 'cat-coffee',
      'dropping a tile on the coffee tab moves it there');
    await page.waitForSelector(`#cat-panel-cat-coffee [data-name="Cinnamon bun"]`, { state: 'attached' });

    // The sheet in Arabic; Cancel closes it and moves nothing.
    await page.waitForLoadState('networkidle');
    await page.goto(base + '/?lang=ar');
    await page.waitForSelector('[data-testid="sale-screen"]');
    await showTab('cat-coffee');
    await longPress(tile('Green tea'));
    await page.waitForSelector('[data-testid="edit-done"]');
    await shot('edit-mode', 'ar');
    await page.click(badge('Green tea', '[data-tile-move]'));
    await page.waitForSelector('#tile-move-dialog[open]');
    await shot('move-sheet', 'ar');
    let posted = 0;
    page.on('request', (r) => { if (r.url().endsWith('/api/buttons/recategorize')) posted++; });
    await page.click('#tile-move-dialog [data-tile-move-cancel]');
    await page.waitForSelector('#tile-move-dialog', { state: 'hidden' });
    await settled(page);
    check(!(await page.isVisible('#tile-move-dialog')) && posted === 0 && await editing(),
      'Cancel closes the sheet, moves nothing and stays in the mode');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="edit-done"]', { state: 'detached' });
    await page.goto(base + '/?lang=en');
    await page.waitForSelector('[data-testid="sale-screen"]');
    await showTab('cat-coffee');
    await longPress(tile('Green tea'));
    await page.waitForSelector('[data-testid="edit-done"]');
    await shot('edit-mode', 'en');
    await leaveEdit();
    await page.waitForLoadState('networkidle');

    // The all-items grid (every item, then a chip's category). Under "All"
    // the mode edits but moves nothing and saves no order: that grid is
    // every item by name, where a move says nothing of the grid's order.
    // Under a category's chip a move is saved as that category's own order
    // (its tiles in their new order, re-dealt by the till into the places
    // they hold), and the grid comes back under the same chip.
    await upsert(page, 'sale.browsing_mode', 'all_filter_chips');
    for (const lang of ['en', 'ar']) {
      await page.goto(`${base}/?lang=${lang}`);
      await page.waitForSelector('#buttons-grid-all [data-testid="tile"]');
      await page.waitForLoadState('networkidle');
      const allTile = (name) => `#buttons-grid-all [data-testid="tile"][data-name="${name}"]`;
      const shown = () => page.$$eval('#buttons-grid-all [data-testid="tile"]', (ts) => ts.map((t) => t.getAttribute('data-name')).join(', '));
      const pressed = () => page.$$eval('#browsing-category-chips .chip[aria-pressed="true"]', (cs) => cs.map((c) => c.textContent.trim()).join(', '));
      const chip = (n) => `#browsing-category-chips .chip >> nth=${n}`;
      const saves = [];
      const count = (r) => { if (r.url().endsWith('/api/buttons/reorder')) saves.push(r); };
      page.on('request', count);
      // An ArrowRight on a focused tile is the mode's move by one place.
      const moveOn = async (name) => {
        await page.click(allTile(name), { button: 'right' });
        await page.waitForSelector('[data-testid="edit-done"]');
        await page.focus(allTile(name));
        await page.keyboard.press(lang === 'ar' ? 'ArrowLeft' : 'ArrowRight');
      };

      const everything = await shown();
      const all = await pressed();
      await moveOn('Coffee beans');
      check(await shown() === everything, `under "All" the edit mode moves no tile, ${lang} (${await shown()})`);
      await shot('all-items-edit', lang);
      await leaveEdit();
      await settled(page);
      check(saves.length === 0, `leaving the mode under "All" saves no order, ${lang}`);
      check(!(await page.isVisible('[data-testid="pos-alert"]')), `nor says anything, ${lang}`);

      // The coffee chip (the first after "All"): its tiles, then one moved on.
      await Promise.all([
        answered(page, (r) => r.url().includes('/ui/buttons/all/more?offset=0&category=cat-coffee')),
        page.click(chip(1)),
      ]);
      const coffee = await pressed();
      check(coffee !== all && coffee !== '', `the chip tapped is the one pressed, ${lang} (${coffee})`);
      const before = (await shown()).split(', ');
      await moveOn(before[0]);
      const after = (await shown()).split(', ');
      check(after[1] === before[0] && after[0] === before[1], `under a chip the tile moves on one place, ${lang} (${after.join(', ')})`);
      await shot('chip-edit', lang);
      const saved = page.waitForResponse((r) => r.url().endsWith('/api/buttons/reorder'));
      const back = answered(page, (r) => /\/ui\/buttons\?category=cat-coffee/.test(r.url()));
      await page.click('[data-testid="edit-done"]');
      const answer = await saved;
      const form = new URLSearchParams(answer.request().postData());
      const codes = await page.evaluate((names) => names.map((n) =>
        document.querySelector(`#buttons-grid-all [data-name="${n}"]`).getAttribute('data-code')), after);
      check(answer.status() === 204 && form.get('scope') === 'subset' && form.getAll('codes').join(' ') === codes.join(' '),
        `leaving the mode saves the chip's tiles in their new order, ${lang} (${answer.status()}: ${form.toString()})`);
      await back;
      await page.waitForSelector('#buttons-grid-all [data-testid="tile"]');
      check(await pressed() === coffee && await shown() === after.join(', '),
        `the grid comes back under the same chip in the new order, ${lang} (${await pressed()}: ${await shown()})`);
      await Promise.all([
        answered(page, (r) => r.url().includes('/ui/buttons/all/more?offset=0&category=all')),
        page.click(chip(0)),
      ]);
      check(await shown() === everything && await pressed() === all, `"All" still lists every item by name, ${lang}`);
      check(saves.length === 1, `one save in all, ${lang}`);
      page.off('request', count);
      // The next language starts from the order the first left.
      await page.waitForLoadState('networkidle');
    }
    await upsert(page, 'sale.browsing_mode', 'strip_overflow');
    return;
  }

  // --- Following a main till that does not answer ---------------------------
  await signIn(page, base, ADMIN_PIN);
  await page.waitForSelector('[data-testid="sale-screen"]');
  // No check here that the page is not locked yet: the till's link tries the
  // main till by itself from the moment it follows one, and a till that has
  // never heard from it counts as unreachable at the first failed try, which
  // a slow machine reaches before this page.

  // The confirmation where the settings page asks for one: this additional
  // till would become a kiosk. Not a dangerous act, so Confirm has the focus.
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/settings?lang=' + lang + '#settings-display');
    await page.waitForSelector('#display-mode-select', { state: 'visible' });
    await page.selectOption('#display-mode-select', 'self_order');
    let asked = 0;
    const count = (r) => { if (r.url().endsWith('/api/settings/display-mode')) asked++; };
    page.on('request', count);
    await page.click('form[hx-post="/api/settings/display-mode"] button[type="submit"]');
    await page.waitForSelector('#confirm-modal [data-testid="confirm-dialog"][open]');
    const d = await page.evaluate(() => {
      const dlg = document.querySelector('#confirm-modal [data-testid="confirm-dialog"]');
      const text = (id) => dlg.querySelector(`[data-testid="${id}"]`).textContent.trim();
      return { modal: dlg.matches(':modal'), focus: document.activeElement && document.activeElement.getAttribute('data-testid'),
               title: dlg.querySelector('h2').textContent.trim(), body: text('confirm-body'), cancel: text('confirm-cancel'),
               confirm: text('confirm-submit'), danger: dlg.hasAttribute('data-danger') };
    });
    const want = lang === 'en'
      ? { title: 'Make this till a self-order kiosk?', cancel: 'Cancel' }
      : { title: 'هل تريد تحويل نقطة البيع هذه إلى كشك طلب ذاتي؟' };
    check(d.modal && !d.danger && d.focus === 'confirm-submit',
      `the kiosk confirmation opens modal with Confirm focused, ${lang} (${JSON.stringify(d)})`);
    check(d.title === want.title && d.body !== '' && d.confirm !== '' && (!want.cancel || d.cancel === want.cancel),
      `the kiosk confirmation names the act and offers both buttons, ${lang}`);
    await shot('confirm-kiosk', lang);
    await page.click('#confirm-modal [data-testid="confirm-cancel"]');
    await page.waitForSelector('#confirm-modal [data-testid="confirm-dialog"]', { state: 'hidden' });
    await settled(page);
    check(!(await page.isVisible('#confirm-modal [data-testid="confirm-dialog"]')) && asked === 1,
      `Cancel closes the confirmation without sending it again, ${lang}`);
    page.off('request', count);
  }

  // The lock: the hide goes to the main till, which does not answer. The
  // till's own watch also finds that main till unreachable after a while
  // (three failed probes or 90 s); a machine slow enough to get here after
  // that sees the lock at the press already, which is as right.
  await page.goto(base + '/?lang=en');
  await page.waitForSelector('[data-testid="sale-screen"]');
  const lockText = await page.getAttribute('#sale-screen', 'data-locked');
  await showTab('cat-coffee');
  await longPress(tile('Green tea'));
  const pressed = await page.waitForFunction((text) => {
    if (document.querySelector('[data-testid="edit-done"]')) return 'edit';
    const a = document.querySelector('[data-testid="pos-alert"]');
    return a && a.getClientRects().length > 0 && a.textContent.trim() === text ? 'locked' : false;
  }, lockText, { timeout: HANG_LIMIT_MS }).then((h) => h.jsonValue());
  if (pressed === 'edit') {
    const hide = page.waitForResponse((r) => r.url().endsWith('/api/buttons/hide'));
    await page.click(badge('Green tea', 'button[hx-post="/api/buttons/hide"]'));
    check((await hide).status() === 502, 'the hide is refused: the main till does not answer');
    // htmx reports the refusal it was sent on the console, which reaches the
    // script a little after the answer; that one is expected.
    const isRefusal = (p) => /Response Status Error Code 502 from \/api\/buttons\/hide/.test(p);
    for (const until = Date.now() + HANG_LIMIT_MS; Date.now() < until && !problems.some(isRefusal);) {
      await page.waitForTimeout(50);
    }
    const refusal = problems.findIndex(isRefusal);
    if (refusal >= 0) problems.splice(refusal, 1);
    await page.waitForSelector('[data-testid="edit-done"]', { state: 'detached' });
    check((await page.textContent('[data-testid="pos-alert"]')).trim() === lockText, 'the lock ends the mode and shows its note');
    await page.waitForLoadState('networkidle');
    check(await page.getAttribute(tile('Green tea'), 'data-hidden') === null, 'the tile is not hidden');
  } else {
    check(!(await editing()), 'the main till was found unreachable first: the press shows the lock');
  }

  // A lock known to the page: a long press shows the note and sells nothing.
  // The fresh page learns it from the server, which a catalogue change that
  // travelled to the main till and got no answer told.
  for (const [how, load] of [['after the refusal', false], ['on a fresh page', true]]) {
    if (load) {
      const probe = await page.evaluate(async () => {
        await fetch('/api/categories', {
          method: 'POST', credentials: 'same-origin',
          headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: 'name=Tea',
        });
        return (await (await fetch('/ui/buttons/version', { credentials: 'same-origin' })).json()).data;
      });
      check(probe.locked === true, 'after a catalogue change the main till did not answer, the version probe says locked');
      await page.goto(base + '/?lang=en');
      await page.waitForSelector('[data-testid="sale-screen"]');
      check(!!(await page.$('#sale-screen[data-sync-locked]')), 'the server renders the lock into the sale screen');
      await showTab('cat-coffee');
    }
    const lines = await lineCount();
    await longPress(tile('Green tea'));
    await page.waitForFunction((text) => {
      const a = document.querySelector('[data-testid="pos-alert"]');
      return a && a.getClientRects().length > 0 && a.textContent.trim() === text;
    }, lockText);
    await settled(page);
    check(!(await editing()) && await lineCount() === lines, `a long press ${how} neither edits nor sells`);
    check(await page.isVisible('[data-testid="pos-alert"]') &&
      (await page.textContent('[data-testid="pos-alert"]')).trim() === lockText, `the lock note shows ${how}`);
  }
  await shot('locked', 'en');
  await page.goto(base + '/?lang=ar');
  await page.waitForSelector('[data-testid="sale-screen"]');
  await showTab('cat-coffee');
  await longPress(tile('Green tea'));
  await page.waitForSelector('[data-testid="pos-alert"]:not([hidden])');
  check(!(await editing()), 'the lock holds in Arabic too');
  await shot('locked', 'ar');
  await page.waitForLoadState('networkidle');
});
