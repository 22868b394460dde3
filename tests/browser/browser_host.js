// One chromium for every script a browser test program runs: the program
// starts this once, and each script connects to the browser it serves and
// opens a context of its own (its own cookies, storage and cache, as a fresh
// profile has), instead of starting and stopping a browser of its own.
// Prints "browser at <address>" once the browser is up; closes it on SIGTERM
// or when the program that started it is gone.
'use strict';

const { chromium } = require('playwright-core');
const { CHROMIUM_FLAGS, HANG_LIMIT_MS } = require('./browser');

(async () => {
  const server = await chromium.launchServer({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
    timeout: HANG_LIMIT_MS,
  });
  let stopping = false;
  const stop = () => {
    if (stopping) return;
    stopping = true;
    server.close().then(() => process.exit(0), () => process.exit(1));
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  const parent = process.ppid;
  setInterval(() => { if (process.ppid !== parent) stop(); }, 1000);
  console.log('browser at ' + server.wsEndpoint());
})().catch((e) => { console.error(e.stack || String(e)); process.exit(1); });
