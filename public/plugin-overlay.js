// The overlay a plug-in's sale-screen button opens: beside the sale, which
// stays usable underneath. It is hidden, never removed, so a running job of
// its view keeps polling; only answers of the view last opened are drawn.
(function () {
  'use strict';
  var opener = null;
  var route = '';

  function el(id) { return document.getElementById(id); }
  function pathOf(url) { return String(url || '').split('?')[0].split('#')[0]; }

  function close() {
    var overlay = el('plugin-overlay');
    if (!overlay || overlay.hidden) return;
    overlay.hidden = true;
    if (opener) {
      opener.setAttribute('aria-expanded', 'false');
      if (document.body.contains(opener)) opener.focus();
    }
  }

  // Before htmx sends the opener's request.
  document.addEventListener('click', function (e) {
    var button = e.target.closest && e.target.closest('[data-cv-plugin-overlay]');
    var overlay = el('plugin-overlay');
    if (!button || !overlay) return;
    if (opener && opener !== button) opener.setAttribute('aria-expanded', 'false');
    opener = button;
    button.setAttribute('aria-expanded', 'true');
    route = pathOf(button.getAttribute('hx-get'));
    el('plugin-overlay-title').textContent = button.getAttribute('data-cv-overlay-title') || '';
    el('plugin-overlay-view').innerHTML = '';
    el('plugin-overlay-view-alert').innerHTML = '';
    overlay.hidden = false;
    el('plugin-overlay-close').focus();
  }, true);

  document.addEventListener('click', function (e) {
    if (e.target.closest && e.target.closest('#plugin-overlay-close')) close();
  });
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape' && e.target.closest && e.target.closest('#plugin-overlay')) close();
  });

  function forOverlay(d) {
    var t = d && (d.target || d.elt);
    return !!(t && (t.id === 'plugin-overlay-view' || (t.closest && t.closest('#plugin-overlay')) || t === opener));
  }

  // A late answer of another view (a slow load, a job poll of the view
  // shown before) is not drawn, its out-of-band parts neither.
  document.addEventListener('htmx:beforeSwap', function (e) {
    var d = e.detail;
    if (!d || !d.target || d.target.id !== 'plugin-overlay-view') return;
    var path = pathOf(d.pathInfo && (d.pathInfo.requestPath || d.pathInfo.finalRequestPath));
    if (path !== route) d.shouldSwap = false;
  });

  function failed(e) {
    if (!forOverlay(e.detail)) return;
    var box = el('plugin-overlay-view-alert');
    if (!box || box.querySelector('.plugin-view-notice')) return;
    var p = document.createElement('p');
    p.className = 'plugin-view-notice warn';
    p.textContent = el('plugin-overlay-view').getAttribute('data-unavailable') || '';
    box.appendChild(p);
  }
  document.addEventListener('htmx:responseError', failed);
  document.addEventListener('htmx:sendError', failed);
})();
