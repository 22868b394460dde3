// An AI plug-in's proposal in a real browser against the real program at
// process.argv[2]: the till's confirmation card on the plug-in's page, looked
// at in Arabic and English at both window sizes; confirmed, it answers with
// the count of changes; a second card is cancelled.
'use strict';

const { check, run, firstRun, pageLooks, HANG_LIMIT_MS } = require('./browser');

const ADMIN_PIN = '1357';
const CARD = { rootId: 'plugin-view', what: 'the confirmation card', shot: 'agent-card', targets: 'button' };
const PAGE = '/plugin/acme/assistant';

async function openCard(page, base, lang) {
  await page.goto(base + PAGE + '?lang=' + lang);
  await page.waitForSelector('[data-testid="agent-confirm"]');
  await page.waitForFunction(() => window.htmx !== undefined);
}

async function decide(page, button, text) {
  await page.click(`[data-testid="${button}"]`);
  await page.waitForFunction((t) => {
    const n = document.querySelector('[data-testid="agent-notice"]');
    return n && n.textContent.includes(t);
  }, text, { timeout: HANG_LIMIT_MS });
  check(await page.$('[data-testid="agent-confirm"]') === null, 'the notice takes the card\'s place');
}

run(async (context, page) => {
  const base = process.argv[2];
  await firstRun(page, base, 'Corner Shop', ADMIN_PIN);

  for (const lang of ['ar', 'en']) {
    await openCard(page, base, lang);
    const card = await page.textContent('[data-testid="agent-confirm"]');
    check(card.includes('Tea'), `the card names the item in ${lang}`);
    check(/[05٠۵]/.test(card), `the card shows the level before and after in ${lang}`);
    await pageLooks(page, CARD, lang, 'card');
  }
  const en = await page.textContent('[data-testid="agent-confirm"]');
  check(en.includes('Adjust stock levels') && en.includes('Stock level') && en.includes('Confirm changes (1)'),
    'the card is the till\'s own wording');

  await decide(page, 'agent-confirm-button', 'Done. Changes applied: 1.');
  await pageLooks(page, CARD, 'en', 'applied');

  await openCard(page, base, 'en');
  await decide(page, 'agent-cancel-button', 'Cancelled. Nothing was changed.');
});
