// Plug-in management in a real browser against the real program at
// process.argv[2]: a manager imports the signed package at process.argv[3]
// on the plug-ins page, reads its card and every permission's description,
// turns it off and on. Looked at in English and Arabic at both sizes.
'use strict';

const { check, run, firstRun, importPlugin, pageLooks, HANG_LIMIT_MS } = require('./browser');

const PIN = '1357';
const LOOK = { rootId: 'plugins-page', what: 'the plug-ins page', shot: 'plugins', targets: 'a.btn, button, summary, select' };

function answered(page, path, status) {
  return page.waitForResponse((r) => new URL(r.url()).pathname === path && r.status() === status,
    { timeout: HANG_LIMIT_MS });
}

async function card(page) {
  await page.waitForSelector('[data-plugin-id="com.example.labels"]');
  return '[data-plugin-id="com.example.labels"]';
}

run(async (context, page) => {
  const base = process.argv[2];
  const pkg = process.argv[3];
  await firstRun(page, base, 'Corner Shop', PIN);

  await page.goto(base + '/plugins?lang=en');
  await page.waitForSelector('[data-testid="plugins-import"]');
  check((await page.textContent('[data-testid="plugins-cards"]')).includes('No plugins installed'), 'an empty till says so');
  await importPlugin(page, base, pkg);
  let c = await card(page);
  check((await page.textContent(`${c} h3`)).includes('Shelf Labels'), 'the imported plug-in has its card');
  check((await page.textContent(`${c} .plugin-card-chips`)).includes('verified'), 'with the chosen trust level');
  // Imported from a file, nothing is granted yet: the card says so and
  // leads to the grant controls.
  check((await page.textContent(`${c} [data-testid="plugin-not-granted"]`)).includes('5 permissions it asks are not granted yet'),
    'the card says its permissions wait for a grant');
  check((await page.getAttribute(`${c} [data-testid="plugin-grant-link"]`, 'href')) ===
    '/plugins/com.example.labels/settings#plugin-permissions', 'and leads to the grant controls');

  for (const lang of ['en', 'ar']) {
    await page.goto(base + '/plugins?lang=' + lang);
    c = await card(page);
    await page.click(`${c} .plugin-perms summary`);
    const perms = await page.$$eval(`${c} [data-testid="plugin-permission"]`, (rows) =>
      rows.map((r) => ({ name: r.querySelector('code').textContent, desc: (r.querySelector('.plugin-perm-desc') || {}).textContent || '' })));
    check(perms.length === 5, `${lang}: five declared permissions (got ${perms.length})`);
    for (const p of perms) check(p.desc.trim().length > 10, `${lang}: ${p.name} is described (got "${p.desc}")`);
    if (lang === 'en') {
      const printer = perms.find((p) => p.name === 'devices:printer');
      check(printer && printer.desc === "Print on the till's printers.", 'the printer permission in plain words');
      const host = perms.find((p) => p.name === 'net:labels.example.com');
      check(host && host.desc.includes('labels.example.com'), 'a host permission names its host');
    } else {
      check(!perms.some((p) => /^[A-Za-z ,.'()]+$/.test(p.desc)), 'ar: no description is left in English');
    }
    await pageLooks(page, LOOK, lang, 'card');
  }

  await page.goto(base + '/plugins?lang=en');
  c = await card(page);
  await Promise.all([
    answered(page, '/api/plugins/com.example.labels/disable', 200),
    page.waitForNavigation({ timeout: HANG_LIMIT_MS }),
    page.click(`${c} [data-testid="plugin-disable"]`),
  ]);
  c = await card(page);
  check((await page.textContent(`${c} .plugin-card-chips`)).includes('Disabled'), 'disabled after Disable');
  await Promise.all([
    answered(page, '/api/plugins/com.example.labels/enable', 200),
    page.waitForNavigation({ timeout: HANG_LIMIT_MS }),
    page.click(`${c} [data-testid="plugin-enable"]`),
  ]);
  c = await card(page);
  check((await page.textContent(`${c} .plugin-card-chips`)).includes('Enabled'), 'enabled again after Enable');
});
