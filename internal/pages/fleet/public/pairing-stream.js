// The main till's live pairing view: one event stream per visible page that
// carries the pairing notice's marker, each "pairing" event raising
// "tills-changed" so the pending list and the notice fetch themselves again;
// the pending list's refresh held back while a manager is busy in it; the
// notice's dismissal by the fingerprint of the requests it counted. On a
// joining till: the restart that applies a staged join, and the wait until
// the till answers again.
(function () {
  'use strict';

  var RETRY_MS = 30000;
  var source = null;
  var retryAt = 0;
  var openedBefore = false;
  var missed = false;

  function marker() { return document.querySelector('[data-pairing-stream]'); }
  function boardPage() {
    var p = window.location.pathname;
    return p === '/orders' || /^\/kitchen-display\/[^/]+\/?$/.test(p);
  }
  function wanted() {
    return !!marker() && typeof window.EventSource === 'function' && document.visibilityState === 'visible' && !boardPage();
  }
  function changed() {
    if (document.body) document.body.dispatchEvent(new CustomEvent('tills-changed', { bubbles: true }));
  }

  function evaluate() {
    if (!wanted()) {
      if (source) {
        source.close();
        source = null;
        missed = true;
      }
      return;
    }
    if (source || Date.now() < retryAt) return;
    var es = new EventSource(marker().getAttribute('data-pairing-stream'));
    source = es;
    es.addEventListener('open', function () {
      if (openedBefore || missed) changed();
      openedBefore = true;
      missed = false;
    });
    es.addEventListener('pairing', changed);
    es.addEventListener('error', function () {
      // A refusal (403, 204, 503) closes the stream for good; a dropped one
      // the browser opens again by itself.
      if (es.readyState !== EventSource.CLOSED) return;
      if (source === es) source = null;
      retryAt = Date.now() + RETRY_MS;
      window.setTimeout(evaluate, RETRY_MS + 100);
    });
  }

  // A manager is busy in the list: focus inside it, a typed PIN, or a role
  // moved from the one the device asked for.
  function busy(list) {
    if (list.contains(document.activeElement)) return true;
    var pins = list.querySelectorAll('input[name="manager_pin"]');
    for (var i = 0; i < pins.length; i++) if (pins[i].value !== '') return true;
    var roles = list.querySelectorAll('select[data-preselected]');
    for (var j = 0; j < roles.length; j++) if (roles[j].value !== roles[j].getAttribute('data-preselected')) return true;
    return false;
  }
  window.cvPairingListBusy = busy;

  document.addEventListener('htmx:beforeRequest', function (e) {
    var elt = e.detail && e.detail.elt;
    if (!elt || !elt.hasAttribute || !elt.hasAttribute('data-pairing-list')) return;
    if (elt.hasAttribute('data-refresh-now')) {
      elt.removeAttribute('data-refresh-now');
      return;
    }
    if (busy(elt)) e.preventDefault();
  });

  // An approval or denial answered: the list comes back fresh on the
  // "tills-changed" it raises; a refusal shows the row's PIN line.
  document.addEventListener('htmx:beforeOnLoad', function (e) {
    var elt = e.detail && e.detail.elt;
    var row = elt && elt.closest ? elt.closest('[data-pairing-row]') : null;
    if (!row) return;
    var status = e.detail.xhr ? e.detail.xhr.status : 0;
    var list = row.closest('[data-pairing-list]');
    if (status >= 200 && status < 300) {
      if (list) list.setAttribute('data-refresh-now', '');
      return;
    }
    var err = row.querySelector('[data-pin-error]');
    if (err) err.hidden = false;
    var pin = row.querySelector('input[name="manager_pin"]');
    if (pin) pin.value = '';
  });

  // The row says it itself: no error notice, nothing swapped.
  document.addEventListener('htmx:beforeSwap', function (e) {
    var d = e.detail;
    var elt = d && d.requestConfig && d.requestConfig.elt;
    if (!elt || !elt.closest || !elt.closest('[data-pairing-row]') || !d.xhr || d.xhr.status < 400) return;
    d.isError = false;
    d.shouldSwap = false;
  });

  var DISMISSED = 'cv-pairing-notice-dismissed';
  function applyDismissal(root) {
    var wraps = (root || document).querySelectorAll ? (root || document).querySelectorAll('[data-pairing-fingerprint]') : [];
    var stored = null;
    try { stored = sessionStorage.getItem(DISMISSED); } catch (e) { /* private mode */ }
    Array.prototype.forEach.call(wraps, function (w) {
      var notice = w.querySelector('.pairing-notice');
      if (notice) notice.hidden = stored !== null && stored === w.getAttribute('data-pairing-fingerprint');
    });
  }
  document.addEventListener('click', function (e) {
    var btn = e.target && e.target.closest ? e.target.closest('[data-action="dismiss-pairing-notice"]') : null;
    if (!btn) return;
    var wrap = btn.closest('[data-pairing-fingerprint]');
    try { sessionStorage.setItem(DISMISSED, wrap ? wrap.getAttribute('data-pairing-fingerprint') : ''); } catch (err) { /* private mode */ }
    applyDismissal(document);
  });

  var HEALTH_EVERY_MS = 500;
  var FIRST_WAIT_MS = 2500;
  var SLOW_AFTER = 56;

  function waitForRestart(progress) {
    var tries = 0;
    if (progress) {
      progress.hidden = false;
      progress.textContent = progress.getAttribute('data-restarting');
    }
    var poll = function () {
      tries++;
      if (tries === SLOW_AFTER && progress) progress.textContent = progress.getAttribute('data-restarting-slow');
      fetch('/healthz', { cache: 'no-store', credentials: 'same-origin' }).then(function (res) {
        window.location.assign(res.status === 200 ? '/login' : '/');
      }).catch(function () { window.setTimeout(poll, HEALTH_EVERY_MS); });
    };
    window.setTimeout(poll, FIRST_WAIT_MS);
  }

  function startRestart(btn) {
    if (btn.hasAttribute('data-started')) return;
    btn.setAttribute('data-started', '');
    btn.disabled = true;
    var progress = btn.parentNode.querySelector('[data-restart-progress]');
    var waitAlways = btn.hasAttribute('data-wait-always');
    fetch(btn.getAttribute('data-pairing-restart'), { method: 'POST', credentials: 'same-origin' }).then(function (res) {
      return res.text().then(function (text) {
        var ok = false;
        var msg = '';
        try {
          var j = JSON.parse(text);
          ok = res.ok && j && j.data && j.data.restarting === true;
          msg = j && typeof j.error === 'string' ? j.error : '';
        } catch (e) {
          msg = text.trim();
        }
        if (ok || waitAlways) return waitForRestart(progress);
        if (progress) {
          progress.hidden = false;
          progress.textContent = '\u2717 ' + (msg || progress.getAttribute('data-server-error'));
        }
        btn.disabled = false;
        btn.removeAttribute('data-started');
      });
    }).catch(function () { waitForRestart(progress); });
  }

  document.addEventListener('click', function (e) {
    var btn = e.target && e.target.closest ? e.target.closest('[data-pairing-restart]') : null;
    if (btn) startRestart(btn);
  });

  function autoRestart(root) {
    var found = (root && root.querySelectorAll ? root : document).querySelectorAll('[data-pairing-restart][data-auto-restart]');
    Array.prototype.forEach.call(found, startRestart);
  }

  function refresh(e) {
    var root = e && e.target && e.target.querySelectorAll ? e.target : document;
    applyDismissal(root);
    autoRestart(document);
    evaluate();
  }
  document.addEventListener('DOMContentLoaded', refresh);
  document.addEventListener('htmx:afterSwap', refresh);
  document.addEventListener('htmx:afterSettle', function () { evaluate(); });
  document.addEventListener('visibilitychange', function () { evaluate(); });
  if (document.readyState !== 'loading') refresh();
})();
