// Drives Debian's chromium (headless, a fresh context) through the page shell of
// the server at process.argv[2]: a boosted link swaps only #cv-page, and a
// page whose shell signature differs is loaded as a whole document.
'use strict';

const { check, run } = require('./browser');

run(async (context, page) => {
  const base = process.argv[2];
  const requests = [];
  page.on('request', (r) => { if (!r.url().includes('/public/')) requests.push(r); });

  await page.goto(base + '/', { waitUntil: 'load' });
  await page.waitForFunction(() => window.htmx !== undefined && window.Alpine !== undefined);
  check(await page.isVisible('[data-testid="home-content"]'), 'the home page shows');
  check(await page.isVisible('[data-testid="nav-till"]'), 'the rail shows');
  if (process.env.CV_SCREENSHOT) await page.screenshot({ path: process.env.CV_SCREENSHOT });

  await page.evaluate(() => {
    window.__kept = 'still here';
    window.__oldPage = document.getElementById('cv-page');
    document.getElementById('bugreport-panel').dataset.mark = 'outside';
    document.head.dataset.mark = 'head';
  });

  requests.length = 0;
  await page.click('[data-testid="to-second"]');
  await page.waitForSelector('[data-testid="second-content"]');
  const after = await page.evaluate(() => ({
    path: location.pathname,
    kept: window.__kept,
    oldGone: !document.contains(window.__oldPage),
    outside: document.getElementById('bugreport-panel').dataset.mark,
    head: document.head.dataset.mark,
    pages: document.querySelectorAll('#cv-page').length,
    header: document.querySelector('[data-testid="shell-nav-header"]').textContent,
    title: document.title,
  }));
  check(after.path === '/second', 'the address follows the link');
  check(after.kept === 'still here', 'the document was not reloaded');
  check(after.oldGone && after.pages === 1, '#cv-page was replaced, once');
  check(after.outside === 'outside' && after.head === 'head', 'everything outside #cv-page stayed');
  check(after.header === '1', 'the request was marked as a shell navigation');
  check(after.title.startsWith('Second'), 'the document title follows the page');
  const nav = requests.find((r) => r.url().endsWith('/second'));
  check(nav && nav.headers()['hx-boosted'] === 'true', 'htmx boosted the link');

  // Back on the home page by a whole load, not by the browser's back button:
  // what htmx restores from its history (at once, or from the server when its
  // copy is gone) is not what this check is about.
  await page.goto(base + '/', { waitUntil: 'load' });
  await page.waitForFunction(() => window.htmx !== undefined && window.Alpine !== undefined);
  await page.waitForSelector('[data-testid="home-content"]');
  await page.evaluate(() => { window.__kept = 'still here'; });
  await page.click('[data-testid="form-link"]');
  await page.waitForSelector('[data-testid="second-content"]');
  check(await page.evaluate(() => window.__kept) === 'still here', 'a link inside a form navigates inside the shell');
  check(await page.textContent('[data-testid="shell-nav-header"]') === '1', 'and counts as the shell\'s own');

  await Promise.all([
    page.waitForURL(base + '/other-shell'),
    page.click('[data-testid="to-other-shell"]'),
  ]);
  await page.waitForSelector('[data-testid="second-content"]');
  await page.waitForFunction(() => document.title.startsWith('Other shell'));
  const other = await page.evaluate(() => ({
    kept: window.__kept,
    reason: sessionStorage.getItem('cv-shell-reload'),
    header: document.querySelector('[data-testid="shell-nav-header"]').textContent,
  }));
  check(other.kept === undefined, 'a page of another shell loads as a whole document');
  check(other.reason === 'signature', 'because its signature differs');
  check(other.header === '', 'the whole load is an ordinary request');
});
