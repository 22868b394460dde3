// Two real tills in one browser: the main till at process.argv[2], a till in
// its first run at process.argv[3] that asks to pair (the main till's LAN
// till id is process.argv[4]). The main till's pending list shows the request
// as it arrives, both screens show the same code, a manager approves with a
// PIN and the joining till says it joined. Screenshots in English and Arabic
// at 1280x800 and 1024x768 (CV_SCREENSHOT_DIR=<folder> keeps them).
'use strict';

const { check, run, firstRun, skipTour, pageLooks, HANG_LIMIT_MS } = require('./browser');

// A section of the page's main column holding markup the test puts there.
// The first-run wizard is a page of its own without htmx: the page scripts
// are loaded into it first.
async function host(page, id, html) {
  await page.evaluate(async () => {
    for (const src of ['/public/vendor/htmx.min.js', '/public/pairing-stream.js']) {
      if (src.includes('htmx') && window.htmx) continue;
      if (!src.includes('htmx') && window.cvPairingListBusy) continue;
      await new Promise((resolve, reject) => {
        const s = document.createElement('script');
        s.src = src;
        s.onload = resolve;
        s.onerror = () => reject(new Error('cannot load ' + src));
        document.head.appendChild(s);
      });
    }
  });
  await page.evaluate(({ id, html }) => {
    const el = document.createElement('section');
    el.id = id;
    el.className = 'card';
    el.innerHTML = html;
    (document.querySelector('main') || document.body).prepend(el);
    window.htmx.process(el);
    el.scrollIntoView();
  }, { id, html });
}

const pendingList = '<div hx-get="/ui/tills/pending-pairings" hx-trigger="load" hx-swap="outerHTML"></div>';

run(async (context, page) => {
  const [main, joining, mainTillID] = process.argv.slice(2);
  await firstRun(page, main, 'Corner Shop', '1357');
  await skipTour(page);
  await page.goto(main + '/settings?lang=en');
  await host(page, 'pairing-host', pendingList);
  await page.waitForSelector('[data-testid="pending-pairings-none"]');
  // The page has opened its pairing stream before anyone asks.
  await page.waitForFunction(() => !!document.querySelector('[data-pairing-stream]'));

  const till = await context.newPage();
  await till.goto(joining + '/setup?lang=en');
  await host(till, 'join-host', `
    <form hx-post="/api/setup/pair-start" hx-target="#join-result" hx-swap="innerHTML">
      <input type="hidden" name="base_url" value="${main}">
      <input type="hidden" name="till_id" value="${mainTillID}">
      <input type="hidden" name="name" value="Terrace">
      <button type="submit" class="btn btn-primary" data-testid="ask-to-pair">Ask</button>
    </form>
    <div id="join-result"></div>`);
  await till.click('[data-testid="ask-to-pair"]');
  const shown = (await till.textContent('[data-testid="pairing-wait-code"]', { timeout: HANG_LIMIT_MS })).trim();
  check(/^[0-9]{6}$/.test(shown), 'the joining till shows a six-digit code: ' + shown);
  await pageLooks(till, { rootId: 'join-host', what: 'the waiting code', shot: 'pairing-join', targets: 'button' },
    'en', 'waiting');

  // No reload on the main till: the stream brings the request into the list.
  await page.waitForSelector('[data-testid="pending-pairing-code"]', { timeout: HANG_LIMIT_MS });
  const listed = (await page.textContent('[data-testid="pending-pairing-code"]')).trim();
  check(listed === shown, `both screens show one code: ${listed} and ${shown}`);
  await page.waitForSelector('[data-testid="pairing-notice"]', { timeout: HANG_LIMIT_MS });
  await pageLooks(page, { rootId: 'pairing-host', what: 'the pending list', shot: 'pairing-main', targets: 'button' },
    'en', 'pending');
  await page.goto(main + '/settings?lang=ar');
  await host(page, 'pairing-host', pendingList);
  await page.waitForSelector('[data-testid="pending-pairing-code"]');
  check((await page.textContent('[data-testid="pending-pairing-code"]')).trim() === shown, 'the code stays as digits in Arabic');
  await pageLooks(page, { rootId: 'pairing-host', what: 'the pending list', shot: 'pairing-main', targets: 'button' },
    'ar', 'pending');

  await page.fill('[data-testid="pending-pairing-pin"]', '0000');
  await page.click('[data-testid="pending-pairing-approve"]');
  await page.waitForSelector('[data-testid="pending-pairing-error"]:not([hidden])');
  await page.fill('[data-testid="pending-pairing-pin"]', '1357');
  await page.click('[data-testid="pending-pairing-approve"]');
  await page.waitForSelector('[data-testid="pending-pairings-none"]', { timeout: HANG_LIMIT_MS });

  // The joining till's status poll (every 15 s) finds the approval and joins.
  await till.waitForSelector('[data-testid="pairing-joined"]', { timeout: HANG_LIMIT_MS });
  check((await till.textContent('[data-testid="pairing-joined"]')).includes('Corner Shop'), 'joined the shop');
  await pageLooks(till, { rootId: 'join-host', what: 'the joined till', shot: 'pairing-join', targets: 'button' },
    'en', 'joined');
  await till.goto(joining + '/setup?lang=ar');
  await host(till, 'join-host', '<div hx-get="/api/setup/pair-status" hx-trigger="load" hx-swap="outerHTML"></div>');
  await till.waitForSelector('[data-testid="pairing-joined"]');
  await pageLooks(till, { rootId: 'join-host', what: 'the joined till', shot: 'pairing-join', targets: 'button' },
    'ar', 'joined');
});
