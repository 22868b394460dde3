// The sale screen in a real browser against the real program at
// process.argv[2]: the first run lands on it with the tour, the tour is
// recorded once skipped and comes back with "?tour=1", a typed code answers
// in the basket, and the screen holds together in English and Arabic at both
// window sizes (finger-sized targets, whole words, no sideways scrolling).
'use strict';

const { check, run, VIEWPORTS } = require('./browser');

const ADMIN_PIN = '1357';

// Every word of the screen's own texts on one line, every target finger-sized.
async function layout(page) {
  return page.evaluate(() => {
    const root = document.getElementById('sale-screen');
    const broken = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    let node;
    while ((node = walker.nextNode())) {
      const el = node.parentElement;
      if (!el || !el.getClientRects().length || getComputedStyle(el).visibility === 'hidden') continue;
      const re = /\S+/g;
      let m;
      while ((m = re.exec(node.data))) {
        const range = document.createRange();
        range.setStart(node, m.index);
        range.setEnd(node, m.index + m[0].length);
        const lines = new Set(Array.from(range.getClientRects(), (r) => Math.round(r.top)));
        if (lines.size > 1) broken.push(m[0]);
      }
    }
    const small = Array.from(root.querySelectorAll('button, input, summary, a'))
      .filter((el) => el.getClientRects().length && !el.closest('[hidden]') && el.type !== 'hidden')
      .filter((el) => { const r = el.getBoundingClientRect(); return r.height < 44 || r.width < 44; })
      .map((el) => el.getAttribute('aria-label') || el.textContent.trim() || el.name);
    return { broken, small, overflow: document.documentElement.scrollWidth - window.innerWidth };
  });
}

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;
  const at = (path) => page.waitForURL(base + path);

  await page.goto(base + '/login');
  await at('/setup');
  await page.fill('[data-testid="setup-store-name"]', 'Corner Shop');
  await page.fill('[data-testid="setup-pin"]', ADMIN_PIN);
  await page.fill('[data-testid="setup-pin-confirm"]', ADMIN_PIN);
  await Promise.all([at('/'), page.click('[data-testid="setup-submit"]')]);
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

  await page.goto(base + '/');
  await page.waitForSelector('[data-testid="sale-screen"]');
  await page.waitForTimeout(600);
  check(!(await page.isVisible('[data-testid="tour-balloon"]')), 'the tour is not offered again');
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

  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/?lang=' + lang);
    await page.waitForSelector('[data-testid="sale-screen"]');
    const dir = await page.evaluate(() => document.documentElement.dir);
    check(dir === (lang === 'ar' ? 'rtl' : 'ltr'), `the sale screen reads ${dir} in ${lang}`);
    for (const vp of VIEWPORTS) {
      await page.setViewportSize(vp);
      await page.waitForTimeout(100);
      const where = `${lang} at ${vp.width}x${vp.height}`;
      if (shots) await page.screenshot({ path: `${shots}/sale-${lang}-${vp.width}x${vp.height}.png` });
      const l = await layout(page);
      check(l.overflow <= 0, `the sale screen fits without scrolling sideways, ${where}`);
      check(l.broken.length === 0, `no word broken on the sale screen, ${where}` + (l.broken.length ? ': ' + l.broken.join(', ') : ''));
      check(l.small.length === 0, `every sale-screen target is finger-sized, ${where}` + (l.small.length ? ': ' + l.small.join(', ') : ''));
    }
    await page.setViewportSize(VIEWPORTS[0]);
  }
});
