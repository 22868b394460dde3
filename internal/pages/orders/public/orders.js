// The order screens. On the board, each status change announced by the till's event stream
// makes the list fetch itself again ("orders-push" on the body). The browser's
// event source reconnects by itself; without one, the list's own 15-second
// refresh is all there is. The stream is open only while a board is on the
// page, also across the shell's in-place navigation.
(function () {
  'use strict';
  if (window.cvOrdersScript) return;
  window.cvOrdersScript = true;

  // A status change answers for the board and for the page of one order at
  // once: the pieces meant for the other page are dropped before the swap.
  document.addEventListener('htmx:beforeSwap', function (e) {
    var d = e.detail;
    var path = (d.requestConfig && d.requestConfig.path) || '';
    if (!/^\/api\/orders\/[^/]+\/status$/.test(path) || typeof d.serverResponse !== 'string') return;
    var tpl = document.createElement('template');
    tpl.innerHTML = d.serverResponse;
    var dropped = false;
    var deleted = [];  // a row the answer removes takes its buttons with it
    Array.prototype.slice.call(tpl.content.children).forEach(function (el) {
      if (!el.hasAttribute('hx-swap-oob') || !el.id) return;
      var target = document.getElementById(el.id);
      if (!target || deleted.some(function (d) { return d.contains(target); })) {
        el.remove();
        dropped = true;
      } else if (el.getAttribute('hx-swap-oob') === 'delete') {
        deleted.push(target);
      }
    });
    if (dropped) d.serverResponse = tpl.innerHTML;
  });

  if (typeof window.EventSource !== 'function') return;

  function onBoard() { return !!document.querySelector('[data-display-board]'); }

  function open() {
    if (window.cvOrdersStream || !onBoard()) return;
    var source = new EventSource('/api/orders/stream');
    window.cvOrdersStream = source;
    source.addEventListener('order-status', function () {
      document.body.dispatchEvent(new CustomEvent('orders-push'));
    });
  }

  function close() {
    if (!window.cvOrdersStream) return;
    window.cvOrdersStream.close();
    window.cvOrdersStream = null;
  }

  document.addEventListener('htmx:afterSettle', function () {
    if (!onBoard()) close();
    open();
  });
  window.addEventListener('pagehide', close);
  open();
})();
