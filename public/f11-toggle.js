// F11 on a till whose window belongs to the desktop shell: the till switches
// between a normal window and full screen (the server decides; a kiosk stays a
// kiosk and says so in the alert strip). Pages that do not offer it leave F11
// to the browser.
(function () {
  'use strict';

  var DEBOUNCE_MS = 400;
  var lastAccepted = 0;

  function offered() {
    return document.body && document.body.getAttribute('data-window-toggle') === '1';
  }

  function showKioskLocked() {
    var text = document.body.getAttribute('data-f11-kiosk-locked') || '';
    var alert = document.getElementById('pos-alert');
    if (!alert || !text) return;
    var slot = alert.querySelector('.notice-text');
    if (!slot) {
      slot = document.createElement('span');
      slot.className = 'notice-text';
      alert.appendChild(slot);
    }
    alert.hidden = false;
    slot.textContent = text;
    if (alert.scrollIntoView) alert.scrollIntoView({ block: 'nearest' });
  }

  document.addEventListener('keydown', function (e) {
    if (e.key !== 'F11' || e.ctrlKey || e.altKey || e.shiftKey || e.metaKey || e.isComposing) return;
    if (!offered()) return;
    e.preventDefault();
    if (e.repeat) return;
    var now = Date.now();
    if (now - lastAccepted < DEBOUNCE_MS) return;
    lastAccepted = now;
    fetch('/api/settings/window-mode/toggle', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'HX-Request': 'true' }
    }).then(function (res) {
      if (!res.ok) return null;
      return res.json();
    }).then(function (body) {
      if (body && body.data && body.data.reason === 'kiosk_locked') showKioskLocked();
    }, function () { /* the till did not answer: F11 does nothing */ });
  });
})();
