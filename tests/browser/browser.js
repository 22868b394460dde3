// Shared by the browser scripts: Debian's chromium, headless with a fresh
// profile that is removed afterwards, and a check that prints what it proved.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

function check(cond, what) {
  if (!cond) throw new Error('failed: ' + what);
  console.log('ok: ' + what);
}

// Runs body(context, page, problems) in a fresh browser; problems collects
// script errors of the page. Exits the process with the outcome.
function run(body) {
  (async () => {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'cv-chromium-'));
    let context;
    try {
      context = await chromium.launchPersistentContext(profile, {
        executablePath: '/usr/bin/chromium',
        headless: true,
        args: CHROMIUM_FLAGS,
        viewport: { width: 1280, height: 800 },
      });
      const page = context.pages()[0] || await context.newPage();
      const problems = [];
      page.on('pageerror', (e) => problems.push('page error: ' + e.message));
      page.on('console', (m) => {
        if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) problems.push('console: ' + m.text());
      });
      await body(context, page, problems);
      check(problems.length === 0, 'no script errors' + (problems.length ? ': ' + problems.join('; ') : ''));
    } finally {
      if (context) await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    }
  })().then(() => process.exit(0), (e) => { console.error(e.stack || String(e)); process.exit(1); });
}

module.exports = { check, run };
