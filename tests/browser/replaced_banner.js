// Drives Debian's chromium (headless, a fresh context) over the sale screen of
// a till the shop's owner replaced, on the real program at process.argv[2]:
// the banner's icon is the size of a banner icon, the banner leaves the sale
// screen in view and usable, and the cloud chip's title says when the till
// was replaced and which till to use instead. Saved as
// "replaced-<lang>-<size>.png" when CV_SCREENSHOT_DIR names a folder.
'use strict';

const { check, run, firstRun, skipTour, saleScreen, VIEWPORTS, atViewport } = require('./browser');

const HINT = {
  en: 'This till was replaced on \u20682026-12-01\u2069. Its sales no longer reach the cloud or the main till. Use \u2068Front 2\u2069 instead.',
  ar: 'استُبدلت نقطة البيع هذه في \u2068\u20682026-12-01\u2069\u2069. لم تعد مبيعاتها تصل إلى السحابة ولا إلى نقطة البيع الرئيسية. استخدم \u2068\u2068Front 2\u2069\u2069 بدلًا منها.',
};

run(async (context, page) => {
  const base = process.argv[2];
  const shots = process.env.CV_SCREENSHOT_DIR;
  await firstRun(page, base, 'Corner Shop', '2468');
  await skipTour(page);
  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/?lang=' + lang);
    await page.waitForSelector('[data-testid="replaced-banner"] svg');
    await page.waitForSelector('[data-testid="cloud-auth-chip"][data-cloud-auth="replaced"]');
    const title = await page.getAttribute('[data-testid="cloud-auth-chip"]', 'title');
    check(title === HINT[lang], `the chip's title says when and which till to use instead, ${lang}: ${title}`);
    for (const vp of VIEWPORTS) {
      await atViewport(page, vp);
      if (shots) await page.screenshot({ path: `${shots}/replaced-${lang}-${vp.width}x${vp.height}.png` });
      const where = `${lang} at ${vp.width}x${vp.height}`;
      const look = await page.evaluate(() => {
        const banner = document.querySelector('[data-testid="replaced-banner"]');
        const icon = banner.querySelector('svg').getBoundingClientRect();
        const scan = document.querySelector('[data-testid="scan-code"]').getBoundingClientRect();
        return { icon: [icon.width, icon.height], banner: banner.getBoundingClientRect().height,
                 scanVisible: scan.bottom <= window.innerHeight && scan.height > 0,
                 overflow: document.documentElement.scrollWidth - window.innerWidth };
      });
      check(look.icon[0] <= 32 && look.icon[1] <= 32 && look.icon[0] >= 16,
        `the banner's icon is a banner icon's size, ${where}: ${look.icon}`);
      check(look.banner <= 120, `the banner takes a strip of the screen, ${where}: ${look.banner}px`);
      check(look.scanVisible, `the sale screen's scan field stays in view, ${where}`);
      check(look.overflow <= 0, `nothing scrolls sideways, ${where}`);
    }
    await page.setViewportSize(VIEWPORTS[0]);
  }
  // The sale screen under the banner still sells.
  await page.goto(base + '/?lang=en');
  const sale = saleScreen(page);
  await sale.scan('BEANS');
  check(await page.isVisible('text=Coffee beans'), 'a scanned item lands in the basket under the banner');
});
