// The first sales of a new shop in a real browser against the real program at
// process.argv[2]: nothing is in stock yet and no card terminal talks to the
// till. Coffee beans (counted stock, none on the shelf) warn as they are
// added and their tender names them with their level; the administrator
// sells anyway. Milk (stock not counted) paid by card asks whether the
// customer paid on the terminal: Cancel keeps the basket, Yes sells. A
// cashier is told who may sell beyond stock. Each screen in English and
// Arabic at both window sizes; the caller reads the stored sales back.
'use strict';

const { check, run, firstRun, skipTour, signIn, saleScreen, addCashier, layoutOf, VIEWPORTS, atViewport } = require('./browser');

const ADMIN_PIN = '1357';
const CASHIER_PIN = '2468';

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;

  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
  await skipTour(page);

  const { swap, scan, openDialog, newCustomer } = saleScreen(page);
  const text = async (sel) => (await page.textContent(sel)).replace(/\s+/g, ' ').trim();
  const lines = () => page.locator('[data-testid="basket-line"]').count();
  // At both sizes: the screenshot, nothing wider than the window, no word
  // broken under root, its targets finger-sized.
  const looks = async (root, targets, name, lang) => {
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      const where = `${name}, ${lang} at ${vp.width}x${vp.height}`;
      if (shots) await page.screenshot({ path: `${shots}/${name}-${lang}-${vp.width}x${vp.height}.png` });
      const l = await layoutOf(page, root, targets);
      check(l.overflow <= 0, `${where}: fits without scrolling sideways`);
      check(l.broken.length === 0, `${where}: no word broken` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
      check(l.small.length === 0, `${where}: every target finger-sized` + (l.small.length ? ': ' + l.small.join(', ') : ''));
    }
    await page.setViewportSize(VIEWPORTS[0]);
  };
  const tenders = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/pos/tender')) tenders.push(r.postData() || ''); });

  const words = {
    en: { short: 'Not enough stock of Coffee beans for this sale (in stock: 0)', level: 'in stock: 0, in this sale: 1',
      question: 'Has the customer paid on the card terminal?', amount: '£2.10' },
    ar: { short: 'المخزون من', level: 'في المخزون: ', question: 'هل دفع العميل على جهاز البطاقة؟', amount: '£' },
  };
  for (const lang of ['en', 'ar']) {
    const w = words[lang];
    await page.goto(base + '/?lang=' + lang);
    await page.waitForSelector('[data-testid="scan-code"]');

    // Milk by card with no terminal answering: the cashier is asked once.
    await scan('MILK');
    check(await page.locator('[data-testid="basket-toast"]').count() === 0, `${lang}: milk, whose stock is not counted, warns of nothing`);
    await openDialog();
    const sent = tenders.length;
    const [asked] = await Promise.all([swap('/api/pos/tender'), page.click('.pay-method[data-method="card"]')]);
    check(asked.status() === 409, `${lang}: the card nothing answers for is not booked (${asked.status()})`);
    await page.waitForSelector('[data-testid="card-confirm"][open]');
    check(await text('#card-confirm-title') === w.question, `${lang}: the till asks whether the customer paid`);
    check((await text('[data-testid="card-confirm-amount"]')).includes(w.amount), `${lang}: for the card's amount`);
    await looks('#card-confirm', '#card-confirm button', 'card-confirm', lang);
    await page.click('[data-testid="card-confirm-cancel"]');
    await page.waitForSelector('[data-testid="card-confirm"]:not([open])', { state: 'attached' });
    check(await lines() === 1 && await page.locator('[data-testid="receipt"]').count() === 0,
      `${lang}: Cancel leaves the basket as it was`);
    check(tenders.length === sent + 1, `${lang}: and sends nothing more`);
    check(await page.isVisible('[data-testid="pay-overlay"]'), `${lang}: the payment dialog is still there to choose again`);
    await Promise.all([swap('/api/pos/tender'), page.click('.pay-method[data-method="card"]')]);
    await page.waitForSelector('[data-testid="card-confirm"][open]');
    await Promise.all([swap('/api/pos/tender'), page.click('[data-testid="card-confirm-yes"]')]);
    await page.waitForSelector('[data-testid="receipt"]');
    check(tenders[tenders.length - 1].includes('card_confirmed=1'), `${lang}: Yes sends the same tender, confirmed`);
    await newCustomer();

    // Coffee beans with none on the shelf: warned at once, named at the
    // tender, sold anyway by the administrator.
    await scan('BEANS');
    await page.waitForSelector('[data-testid="basket-toast"][data-level="warn"]');
    if (lang === 'en') check(await text('[data-testid="basket-toast"] span') === w.short, 'the basket warns as the beans are added');
    await looks('#basket', '#basket button', 'stock-warning', lang);
    await openDialog();
    await Promise.all([swap('/api/pos/tender'), page.click('.pay-method[data-method="cash"]')]);
    await page.waitForSelector('[data-testid="stock-short"]');
    check(await page.locator('[data-testid="stock-short-line"]').count() === 1, `${lang}: the refusal names the one item short`);
    const line = await text('[data-testid="stock-short-line"]');
    check(line.includes(w.level), `${lang}: with its level (${line})`);
    check(await lines() === 1, `${lang}: the basket is kept`);
    await looks('#basket', '#basket .stock-short button', 'stock-short', lang);
    await Promise.all([swap('/api/pos/tender'), page.click('[data-testid="stock-sell-anyway"]')]);
    await page.waitForSelector('[data-testid="receipt"]');
    check(tenders[tenders.length - 1].includes('allow_negative_inventory=1'), `${lang}: selling anyway repeats the cash tender`);
    await newCustomer();
  }

  // A cashier, who may not sell beyond stock, is told who may.
  await addCashier(page, base, 'cara', 'Cara', CASHIER_PIN);
  await signIn(page, base, CASHIER_PIN);
  await skipTour(page);
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/?lang=' + lang);
    await page.waitForSelector('[data-testid="scan-code"]');
    if (await lines() === 0) await scan('BEANS');
    await openDialog();
    await Promise.all([swap('/api/pos/tender'), page.click('.pay-method[data-method="cash"]')]);
    await page.waitForSelector('[data-testid="stock-short-ask"]');
    check(await page.locator('[data-testid="stock-sell-anyway"]').count() === 0, `${lang}: the cashier is not offered to sell anyway`);
    const ask = await text('[data-testid="stock-short-ask"]');
    check(ask.includes('Administrator'), `${lang}: but told who may (${ask})`);
    await looks('#basket', '#basket .stock-short button', 'stock-short-ask', lang);
  }
});
