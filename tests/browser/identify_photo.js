// Identify-by-photo in a real browser against the real program at
// process.argv[2]: the sale screen's camera overlay (this browser has no
// camera, so the picture comes from the device's own camera app), the
// plug-in's matches with the thumbnail it kept, looked at in Arabic and
// English at both window sizes; a tapped match lands in the basket and the
// overlay closes.
'use strict';

const { check, run, firstRun, skipTour, pageLooks, HANG_LIMIT_MS } = require('./browser');

const ADMIN_PIN = '1357';
const SCAN_ROW = { rootId: 'scan-form', what: 'the scan row with its identify button', shot: 'identify', targets: 'button' };
const OVERLAY = { rootId: 'identify-overlay', what: 'the identify overlay', shot: 'identify', targets: 'button, label.btn' };

async function openOverlay(page, base, lang) {
  await page.goto(base + '/?lang=' + lang);
  await page.waitForFunction(() => window.htmx !== undefined);
  await pageLooks(page, SCAN_ROW, lang, 'sale');
  await page.click('[data-testid="identify-open"]');
  await page.waitForSelector('[data-testid="identify-overlay"][open] label.btn:not([hidden]), ' +
    '[data-testid="identify-overlay"][open] [data-testid="identify-capture"]:not([hidden])');
}

// A small picture, drawn by the browser itself.
async function picture(page) {
  const url = await page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 320;
    c.height = 200;
    const g = c.getContext('2d');
    g.fillStyle = '#6b4a2b';
    g.fillRect(0, 0, 320, 200);
    g.fillStyle = '#d9b98c';
    g.fillRect(110, 40, 100, 120);
    return c.toDataURL('image/png');
  });
  return { name: 'IMG_0001.png', mimeType: 'image/png', buffer: Buffer.from(url.split(',')[1], 'base64') };
}

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);
  await skipTour(page);

  for (const lang of ['ar', 'en']) {
    await openOverlay(page, base, lang);
    await pageLooks(page, OVERLAY, lang, 'open');
    await page.setInputFiles('[data-testid="identify-file"]', await picture(page));
    await page.waitForSelector('[data-testid="identify-match"]', { timeout: HANG_LIMIT_MS });
    const shown = await page.textContent('[data-testid="identify-area"]');
    check(shown.includes('Two items look alike.') && shown.includes('Coffee beans') && shown.includes('500 g bag'),
      `the plug-in's text and matches show in ${lang}`);
    const thumb = await page.getAttribute('[data-testid="identify-match"] img', 'src');
    check(thumb && thumb.startsWith('/api/pos/identify/plugin/thumb?'), `the match shows the plug-in's thumbnail in ${lang}`);
    check(await page.$eval('[data-testid="identify-match"] img', (i) => i.complete && i.naturalWidth > 0),
      `the thumbnail loads in ${lang}`);
    await pageLooks(page, OVERLAY, lang, 'matches');
    if (lang === 'ar') {
      await page.click('[data-testid="identify-overlay"] [data-close-dialog]');
      check(await page.$('[data-testid="identify-overlay"][open]') === null, 'closing leaves the sale untouched');
      // The dialog's close event, which clears the area, comes as a task of its own after the click.
      await page.waitForSelector('[data-testid="identify-match"]', { state: 'detached', timeout: HANG_LIMIT_MS });
      check(true, 'closing clears the matches');
    }
  }

  await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/pos/identify/plugin/pick')),
    page.click('[data-testid="identify-match"] >> nth=0'),
  ]);
  await page.waitForFunction(() => !document.getElementById('identify-overlay').open);
  await page.waitForFunction(() => document.querySelector('#basket').textContent.includes('Coffee beans'));
  check(true, 'the tapped match is in the basket and the overlay closed');
});
