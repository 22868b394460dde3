// Tells the till that a person is at the screen: the desktop shell uses it to
// know that the window still takes input. The first touch, click or key of a
// burst is sent at once, then at most one every 5 s. The event itself is never
// held up or cancelled, and a failed send is simply forgotten.
(function () {
  'use strict';

  var EVERY_MS = 5000;
  var ABORT_MS = 4000;
  var lastSent = 0;

  function send() {
    var now = Date.now();
    if (lastSent && now - lastSent < EVERY_MS) return;
    lastSent = now;
    var ctrl = typeof AbortController === 'function' ? new AbortController() : null;
    var timer = ctrl ? setTimeout(function () { ctrl.abort(); }, ABORT_MS) : null;
    try {
      fetch('/api/window/input-heartbeat', {
        method: 'POST',
        credentials: 'same-origin',
        keepalive: true,
        signal: ctrl ? ctrl.signal : undefined
      }).then(function () {
        if (timer) clearTimeout(timer);
      }, function () {
        if (timer) clearTimeout(timer);
      });
    } catch (e) { /* no fetch: nothing to tell */ }
  }

  ['pointerdown', 'touchstart', 'keydown'].forEach(function (type) {
    document.addEventListener(type, send, { capture: true, passive: true });
  });
})();
