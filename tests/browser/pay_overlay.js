// The sale screen's payment dialog in a real browser against the real program
// at process.argv[2], with a card plug-in that declines 3.50 and approves any
// other amount: a tapped tile and a scan paid in cash with the cash handed
// over typed in (change shown before and on the receipt), a declined card
// keeping the basket and saying why inside the dialog, an approved card, and
// a split over cash and card typed into the dialog, and a note for what a
// card leaves giving the same change in either order, shown as the parts are
// typed. While a tender is out
// the screen sends no other basket request, and a tender whose answer is lost
// is followed by a re-read of the basket. The dialog holds together in
// English and Arabic at both window sizes; the caller reads the stored
// payments back.
'use strict';

const { check, run, firstRun, skipTour, saleScreen, payDialogLayout, VIEWPORTS, atViewport } = require('./browser');

const ADMIN_PIN = '1357';

run(async (context, page, problems) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;

  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
  await skipTour(page);

  const { swap, scan, openDialog, newCustomer } = saleScreen(page);
  const text = async (sel) => (await page.textContent(sel)).trim();
  const lines = () => page.locator('[data-testid="basket-line"]').count();

  // Coffee beans tapped on the grid, milk scanned: 14.10, paid with 20.00.
  await page.click('#cat-tab-cat-coffee');
  const beans = '#cat-panel-cat-coffee [data-testid="tile"][data-name="Coffee beans"]';
  await page.waitForSelector(beans);
  await Promise.all([swap('/api/pos/scan'), page.click(beans)]);
  await scan('MILK');
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="basket-line"]').length === 2);
  await openDialog();
  check(await text('[data-testid="pay-due"]') === '£14.10', 'the dialog shows what is due');
  check(await page.isHidden('[data-testid="pay-change"]'), 'no change before cash is typed');
  await page.fill('[data-testid="pay-cash-given"]', '10');
  check(await text('[data-testid="pay-change"]') === 'Still to pay £4.10', 'too little cash shows what is still due');
  let sent = 0;
  const countTender = (r) => { if (r.url().endsWith('/api/pos/tender')) sent++; };
  page.on('request', countTender);
  await page.click('[data-testid="pay-cash-take"]');
  await page.waitForSelector('[data-testid="pay-error"]:not([hidden])');
  check(sent === 0 && (await text('[data-testid="pay-error"]')).includes('less than'),
    'and is refused on the screen before anything is sent');
  await page.fill('[data-testid="pay-cash-given"]', '20.00');
  check(await text('[data-testid="pay-change"]') === 'Change to give £5.90', 'a 20.00 note shows the change to give');
  check(await page.isHidden('[data-testid="pay-error"]'), 'typing again clears the refusal');
  if (shots) await page.screenshot({ path: `${shots}/pay-cash-en-1280x800.png` });
  await Promise.all([swap('/api/pos/tender'), page.click('[data-testid="pay-cash-take"]')]);
  page.off('request', countTender);
  await page.waitForSelector('[data-testid="receipt"]');
  check(await text('[data-testid="receipt-change"]') === 'Change £5.90', 'the receipt shows the same change');
  check(!(await page.isVisible('[data-testid="pay-overlay"]')), 'the dialog closes on the receipt');
  check(await page.isDisabled('[data-testid="pay-button"]'), 'nothing is left to pay');
  await newCustomer();
  check(await lines() === 0, 'the next customer starts on an empty basket');

  // A declined card: the dialog says so and the basket stays as it was.
  await scan('TEA');
  await openDialog();
  const declined = await Promise.all([swap('/api/pos/tender'), page.click('.pay-method[data-method="card"]')]);
  check(declined[0].status() === 402, 'the declined card answers 402 (' + declined[0].status() + ')');
  await page.waitForSelector('[data-testid="pay-error"]:not([hidden])');
  check((await text('[data-testid="pay-error"]')).length > 0 && await page.isVisible('[data-testid="pay-overlay"]'),
    'the decline is told inside the open dialog (' + await text('[data-testid="pay-error"]') + ')');
  if (shots) await page.screenshot({ path: `${shots}/pay-declined-en-1280x800.png` });
  await page.click('#pay-overlay [data-close-dialog]');
  check(await lines() === 1 && await text('[data-testid="tot-total"]') === '£3.50', 'the basket is kept after a decline');

  // The same basket grows and the card is approved.
  await scan('MILK');
  await openDialog();
  await Promise.all([swap('/api/pos/tender'), page.click('.pay-method[data-method="card"]')]);
  await page.waitForSelector('[data-testid="receipt"]');
  check(await text('[data-testid="receipt-total"]') === '£5.60', 'the approved card sale has its receipt');
  await newCustomer();

  // A split typed into the dialog: 5.00 cash, the rest left blank for the card.
  await scan('BEANS');
  await openDialog();
  await page.click('[data-testid="pay-split"] summary');
  const rows = page.locator('[data-testid="split-row"]');
  check(await rows.count() === 2, 'the split offers two parts');
  await rows.nth(0).locator('select').selectOption('cash');
  await rows.nth(0).locator('input').fill('5');
  await rows.nth(1).locator('select').selectOption('card');
  check(await text('[data-testid="split-left"]') === 'Still to pay £7.00', 'the split shows what the parts leave');
  await page.click('[data-testid="split-add"]');
  check(await rows.count() === 3, 'a part is added');
  await rows.nth(2).locator('[data-split-remove]').click();
  check(await rows.count() === 2, 'and removed');
  if (shots) await page.screenshot({ path: `${shots}/pay-split-en-1280x800.png` });
  const split = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith('/api/pos/tender')),
    swap('/api/pos/tender'),
    page.click('[data-testid="split-take"]'),
  ]);
  const body = JSON.parse(split[0].postData() || '{}');
  check(JSON.stringify(body.payments) === JSON.stringify([{ method: 'cash', amount: 500 }, { method: 'card', amount: 700 }]),
    'the split posts one leg per part, the blank one taking the rest (' + split[0].postData() + ')');
  await page.waitForSelector('[data-testid="receipt"]');
  check(await text('[data-testid="receipt-total"]') === '£12.00', 'the split sale has its receipt');
  await newCustomer();

  // While the tender is out nothing else goes to the basket, and the basket
  // says it is busy.
  await scan('TEA');
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/api/pos/tender', async (route) => { await held; await route.continue(); });
  await openDialog();
  await page.click('.pay-method[data-method="cash"]');
  await page.waitForSelector('#basket [data-basket-busy]:not([hidden])');
  const during = [];
  const watch = (r) => { if (/\/api\/pos\/(scan|line|remove)/.test(r.url())) during.push(r.url()); };
  page.on('request', watch);
  // htmx settles the call once the scan is either answered or held back at
  // its start; a listener after the sale screen's own sees which it was.
  const heldBack = await page.evaluate(async () => {
    let prevented = null;
    const seen = (evt) => {
      const cfg = evt.detail.requestConfig;
      if (cfg && cfg.path === '/api/pos/scan') prevented = evt.defaultPrevented;
    };
    document.addEventListener('htmx:beforeRequest', seen);
    try {
      await window.htmx.ajax('POST', '/api/pos/scan', { target: '#basket', swap: 'outerHTML', values: { code: 'MILK' } });
    } finally {
      document.removeEventListener('htmx:beforeRequest', seen);
    }
    return prevented;
  });
  check(heldBack === true && during.length === 0, 'a basket edit is held back while the tender is out (' + heldBack + ', ' + during.length + ')');
  release();
  await page.waitForSelector('[data-testid="receipt"]');
  page.off('request', watch);
  await page.unroute('**/api/pos/tender');
  check(await text('[data-testid="receipt-total"]') === '£3.50', 'the tender that was out completes alone');
  await newCustomer();

  // A tender whose answer is lost: the basket is read again, marked as a re-read.
  await scan('MILK');
  const before = problems.length;
  await page.route('**/api/pos/tender', (route) => route.abort('connectionreset'));
  await openDialog();
  const reread = page.waitForRequest((r) => r.url().endsWith('/ui/basket') && r.headers()['x-cv-resync'] === '1');
  await page.click('.pay-method[data-method="card"]');
  await reread;
  await page.unroute('**/api/pos/tender');
  await page.waitForSelector('#basket [data-basket-busy][hidden]', { state: 'attached' });
  check(await lines() === 1, 'after a lost tender the basket is read again and still holds its line');
  await page.evaluate(() => document.getElementById('pay-overlay').close());
  // The dropped connection is reported as a failed request, as it should be.
  const dropped = problems.splice(before).filter((p) => !/^request failed: POST \S*\/api\/pos\/tender: /.test(p));
  problems.push(...dropped);

  // The dialog in English and Arabic at both sizes, with the change and the split shown.
  for (const lang of ['en', 'ar']) {
    await page.waitForLoadState('networkidle');
    await page.goto(base + '/?lang=' + lang);
    await page.waitForSelector('[data-testid="scan-code"]');
    await scan('BEANS');
    await openDialog();
    await page.fill('[data-testid="pay-cash-given"]', '20');
    await page.click('[data-testid="pay-split"] summary');
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      const where = `${lang} at ${vp.width}x${vp.height}`;
      if (shots) await page.screenshot({ path: `${shots}/pay-dialog-${lang}-${vp.width}x${vp.height}.png` });
      const l = await payDialogLayout(page);
      check(l.overflow <= 0, `the payment dialog fits without scrolling sideways, ${where}`);
      check(l.broken.length === 0, `no word broken in the payment dialog, ${where}` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
      check(l.small.length === 0, `every target of the payment dialog is finger-sized, ${where}` + (l.small.length ? ': ' + l.small.join(', ') : ''));
    }
    await page.setViewportSize(VIEWPORTS[0]);
    await page.evaluate(() => document.getElementById('pay-overlay').close());
  }

  // 25.00 typed for the card in a split of a smaller sale: refused before
  // the card is asked, inside the dialog, in the shop's words naming what is
  // due; the basket stays.
  const words = { en: 'Card can take at most what is left to pay', ar: 'بطاقة' };
  for (const lang of ['en', 'ar']) {
    await page.waitForLoadState('networkidle');
    await page.goto(base + '/?lang=' + lang);
    await page.waitForSelector('[data-testid="scan-code"]');
    if (await lines() > 0) await Promise.all([swap('/api/pos/reset'), page.click('[data-testid="new-sale-button"]')]);
    await scan('TEA');
    const due = await text('[data-testid="tot-total"]');
    await openDialog();
    if (!(await page.$eval('[data-testid="pay-split"]', (d) => d.open))) await page.click('[data-testid="pay-split"] summary');
    const parts = page.locator('[data-testid="split-row"]');
    await parts.nth(0).locator('select').selectOption('card');
    await parts.nth(0).locator('input').fill('25');
    await parts.nth(1).locator('input').fill('');
    const refused = await Promise.all([swap('/api/pos/tender'), page.click('[data-testid="split-take"]')]);
    check(refused[0].status() === 400, `a card above what is due is refused (${refused[0].status()}), ${lang}`);
    await page.waitForSelector('[data-testid="pay-error"]:not([hidden])');
    // The method and the amount are isolated from the sentence around them.
    const said = (await text('[data-testid="pay-error"]')).replace(/[\u2068\u2069]/g, '');
    check(said.includes(words[lang]) && said.includes(due),
      `the dialog says the card takes at most the ${due} due (${said}), ${lang}`);
    check(await page.isVisible('[data-testid="pay-overlay"]') && await text('[data-testid="tot-total"]') === due,
      `the dialog stays open on the basket as it was, ${lang}`);
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      if (shots) await page.screenshot({ path: `${shots}/pay-split-card-above-due-${lang}-${vp.width}x${vp.height}.png` });
      const l = await payDialogLayout(page);
      check(l.overflow <= 0 && l.broken.length === 0,
        `the refusal fits the dialog, ${lang} at ${vp.width}x${vp.height}` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
    }
    await page.setViewportSize(VIEWPORTS[0]);
    await page.evaluate(() => document.getElementById('pay-overlay').close());
  }

  // A sandwich of 5.55 paid with the customer's card for 2.55 and a 5.00
  // note for the rest: the note's change is the same whichever row the
  // cashier types it in (the dialog puts the cash first), in both languages.
  for (const lang of ['en', 'ar']) {
    const changes = [];
    for (const cashFirst of [true, false]) {
      const order = cashFirst ? 'cash-first' : 'card-first';
      await page.waitForLoadState('networkidle');
      await page.goto(base + '/?lang=' + lang);
      await page.waitForSelector('[data-testid="scan-code"]');
      if (await lines() > 0) await Promise.all([swap('/api/pos/reset'), page.click('[data-testid="new-sale-button"]')]);
      await scan('SAND');
      await openDialog();
      if (!(await page.$eval('[data-testid="pay-split"]', (d) => d.open))) await page.click('[data-testid="pay-split"] summary');
      const parts = page.locator('[data-testid="split-row"]');
      if (cashFirst) check(await parts.nth(0).locator('select').inputValue() === 'cash', `the split's first part is cash, ${lang}`);
      const [cashRow, cardRow] = cashFirst ? [0, 1] : [1, 0];
      await parts.nth(cashRow).locator('select').selectOption('cash');
      await parts.nth(cardRow).locator('select').selectOption('card');
      // As the parts are typed the split says what is left, then the change
      // the note gives, before anything is taken.
      const left = async () => ({ label: await text('[data-testid="split-left"] span'),
        amount: await text('[data-testid="split-left"] strong') });
      const labels = await page.$eval('[data-pay-change] span', (s) => ({ change: s.getAttribute('data-change-label'),
        short: s.getAttribute('data-short-label') }));
      await parts.nth(cardRow).locator('input').fill('2.55');
      const afterCard = await left();
      const money = lang === 'en' ? { left: '£3.00', change: '£2.00' } : { left: '£٣٫٠٠', change: '£٢٫٠٠' };
      check(afterCard.label === labels.short && afterCard.amount === money.left,
        `the card's part leaves what is still to pay, ${order}, ${lang} (${afterCard.label} ${afterCard.amount})`);
      await parts.nth(cashRow).locator('input').fill('5.00');
      const afterNote = await left();
      check(afterNote.label === labels.change && afterNote.amount === money.change,
        `the note's part shows its change before the payment is taken, ${order}, ${lang} (${afterNote.label} ${afterNote.amount})`);
      for (const vp of VIEWPORTS) {
        await atViewport(page, vp);
        if (shots) await page.screenshot({ path: `${shots}/pay-split-note-${order}-${lang}-${vp.width}x${vp.height}.png` });
      }
      await page.setViewportSize(VIEWPORTS[0]);
      const taken = await Promise.all([swap('/api/pos/tender'), page.click('[data-testid="split-take"]')]);
      const refusal = await page.isVisible('[data-testid="pay-error"]') ? await text('[data-testid="pay-error"]') : '';
      check(taken[0].status() === 200 && refusal === '',
        `card 2.55 and a 5.00 note for 5.55 are taken, ${order}, ${lang} (${taken[0].status()}${refusal ? ': ' + refusal : ''})`);
      await page.waitForSelector('[data-testid="receipt"]');
      changes.push(await text('[data-testid="receipt-change"]'));
      check(changes[changes.length - 1].endsWith(afterNote.amount),
        `the receipt gives the change the split showed, ${order}, ${lang} (${changes[changes.length - 1]})`);
      for (const vp of VIEWPORTS) {
        await atViewport(page, vp);
        if (shots) await page.screenshot({ path: `${shots}/pay-split-note-receipt-${order}-${lang}-${vp.width}x${vp.height}.png` });
      }
      await page.setViewportSize(VIEWPORTS[0]);
      await newCustomer();
    }
    check(changes[0] === changes[1] && (lang !== 'en' || changes[0] === 'Change £2.00'),
      `the note gives the same change whichever part was typed first, ${lang} (${changes.join(' / ')})`);
  }
});
