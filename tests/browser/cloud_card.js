// What the flows through the Backups card of the settings page share: pages
// opened afresh once htmx has settled, the card brought into view, a
// manager's PIN given to the prompt, and a check that every control in a
// part of the page is big enough to touch.
'use strict';

const { check } = require('./browser');

function cloudCard(page, base, pin) {
  // The page loaded afresh (the same address with a fragment would not load
  // again). The cloud card comes in after the page, and htmx binds its
  // buttons only when the swap has settled (it marks new content until then):
  // a click before that does nothing, so the wait goes on until it has.
  async function open(url, selector) {
    if (page.url() === base + url) {
      await page.reload();
    } else {
      await page.goto(base + url);
    }
    await page.waitForFunction(() => window.htmx !== undefined);
    await page.waitForSelector(selector);
    await page.waitForFunction(() => !document.querySelector('.htmx-request, .htmx-swapping, .htmx-settling, .htmx-added'));
  }
  const settings = (locale) => open('/settings?lang=' + locale + '#settings-backup', '[data-testid="backup-cloud-card"]');
  const cardInView = () => page.evaluate(() => document.querySelector('#backup-cloud-card').scrollIntoView({ block: 'start' }));
  async function approveWithPIN() {
    await page.waitForSelector('[data-testid="elevation-dialog"][open]');
    await page.fill('[data-testid="elevation-pin"]', pin);
    await page.click('[data-testid="elevation-submit"]');
  }
  // Every button and field in scope is big enough to touch.
  async function touchable(scope, name) {
    const small = await page.evaluate((sel) => {
      const out = [];
      for (const el of document.querySelectorAll(`${sel} button, ${sel} .btn, ${sel} input`)) {
        const r = el.getBoundingClientRect();
        if (r.width === 0 || r.height === 0 || el.type === 'hidden') continue;
        if (r.height < 43) out.push(`${el.tagName}.${el.className} ${Math.round(r.height)}px`);
      }
      return out;
    }, scope);
    check(small.length === 0, `${name}: touch-sized targets` + (small.length ? ': ' + small.join(', ') : ''));
  }
  return { open, settings, cardInView, approveWithPIN, touchable };
}

module.exports = { cloudCard };
