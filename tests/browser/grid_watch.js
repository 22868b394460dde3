// The sale screen's change watcher against the real program at
// process.argv[2]: an item renamed in the database behind the server shows
// its new name on the open grid within a few polls, without reloading the
// page. The script and the test meet through two files in the folder
// process.argv[3]: "ready" (the screen is open) and "renamed".
'use strict';

const fs = require('fs');
const path = require('path');
const { check, run, firstRun, skipTour, HANG_LIMIT_MS } = require('./browser');

run(async (context, page) => {
  const base = process.argv[2];
  const meet = process.argv[3];
  await firstRun(page, base, 'Corner Shop', '1357');
  await skipTour(page);
  await page.click('#cat-tab-cat-coffee');
  await page.waitForSelector('#cat-panel-cat-coffee [data-testid="tile"][data-name="Coffee beans"]');
  await page.evaluate(() => { window.cvSamePage = true; });

  fs.writeFileSync(path.join(meet, 'ready'), '');
  for (const until = Date.now() + HANG_LIMIT_MS; Date.now() < until && !fs.existsSync(path.join(meet, 'renamed'));) {
    await page.waitForTimeout(100);
  }
  check(fs.existsSync(path.join(meet, 'renamed')), 'the item was renamed behind the server');

  await page.waitForSelector('[data-testid="tile"][data-name="Dark roast beans"]');
  check(await page.evaluate(() => window.cvSamePage === true), 'the grid shows the new name without a reload');
  check(await page.locator('[data-testid="tile"][data-name="Coffee beans"]').count() === 0, 'and the old name is gone');
});
