// Drives Debian's chromium (headless, fresh profile) through a new shop on
// the real program at process.argv[2]: the first run, the PIN pad, adding a
// cashier on the staff screen, signing out, the cashier refused the staff
// screen, and the idle lock.
'use strict';

const { check, run } = require('./browser');

const ADMIN_PIN = '1357';
const CASHIER_PIN = '2468';

run(async (context, page) => {
  const base = process.argv[2];
  const at = (path) => page.waitForURL(base + path);

  async function signIn(pin) {
    await page.waitForSelector('[data-testid="pin-pad"]');
    check(await page.isDisabled('[data-testid="pin-submit"]'), 'the pad waits for four digits');
    for (const d of pin) await page.click(`[data-pin-key="${d}"]`);
    check(await page.locator('.pin-dot.filled').count() === pin.length, 'a dot for each digit');
    await Promise.all([at('/'), page.click('[data-testid="pin-submit"]')]);
  }
  async function staffScreen() {
    await page.goto(base + '/users');
    await page.waitForFunction(() => window.htmx !== undefined);
  }
  async function signOut() {
    await page.waitForSelector('[data-testid="chip-lock"]');
    await Promise.all([at('/login'), page.click('[data-testid="chip-lock"]')]);
  }

  // A fresh till: the sign-in page leads to the first run.
  await page.goto(base + '/login');
  await at('/setup');
  await page.fill('[data-testid="setup-store-name"]', 'Corner Shop');
  await page.fill('[data-testid="setup-pin"]', ADMIN_PIN);
  await page.fill('[data-testid="setup-pin-confirm"]', ADMIN_PIN);
  await Promise.all([at('/'), page.click('[data-testid="setup-submit"]')]);
  check(true, 'the first run signs the administrator in');

  await staffScreen();
  await signOut();
  check(await page.isVisible('[data-testid="pin-pad"]'), 'signing out shows the PIN pad');
  await page.goto(base + '/login');
  check(page.url() === base + '/login', 'the first run is over');
  await signIn(ADMIN_PIN);
  check(true, 'the administrator signs in by PIN');

  // A new cashier, then a PIN for them.
  await staffScreen();
  check(await page.isVisible('[data-testid="users-page"]'), 'the administrator opens the staff screen');
  await page.fill('[data-testid="new-user-username"]', 'cara');
  await page.fill('[data-testid="new-user-display"]', 'Cara');
  await page.selectOption('[data-testid="new-user-role"]', 'cashier');
  await page.click('[data-testid="new-user-submit"]');
  await page.waitForSelector('[data-testid="new-user-msg"] >> text=Saved.');
  await page.waitForSelector('tr[data-user="cara"]');
  check(await page.inputValue('[data-testid="new-user-username"]') === '', 'the form is cleared after the account is made');
  const role = await page.textContent('tr[data-user="cara"] [data-testid="user-role"]');
  check(role.trim() === 'cashier', 'the table shows the new cashier');

  await page.fill('tr[data-user="cara"] + tr [data-testid="user-pin-input"]', CASHIER_PIN);
  await page.click('tr[data-user="cara"] + tr [data-testid="user-pin-submit"]');
  await page.waitForSelector('tr[data-user="cara"] + tr [data-testid="user-msg"] >> text=Saved.');
  await page.waitForFunction(() => {
    const cell = document.querySelector('tr[data-user="cara"] [data-testid="user-pin"]');
    return cell && cell.textContent.trim() === 'Set';
  });
  check(true, 'the cashier has a PIN');

  await signOut();
  await signIn(CASHIER_PIN);
  check(true, 'the cashier signs in');
  const refused = await page.goto(base + '/users');
  check(refused.status() === 403, 'the staff screen refuses a cashier');
  check(await page.isVisible('text=Manager or admin required'), 'with the reason');

  // Idle: the page locks the session and goes back to the pad.
  await page.clock.install();
  await page.goto(base + '/pin');
  await page.waitForSelector('[data-testid="pin-page"]');
  const idle = Number(await page.getAttribute('body', 'data-idle-lock'));
  check(idle === 600, 'a new shop locks after ten minutes');
  await Promise.all([at('/login'), page.clock.fastForward('11:00')]);
  check(await page.isVisible('[data-testid="pin-pad"]'), 'the idle lock returns to the PIN pad');
  await page.goto(base + '/pin');
  check(page.url() === base + '/login', 'and the session is over');
});
