// Software updates on screen: the install buttons' confirmation in the
// till's own dialog, the settings card's install answer, and the wait for
// the till to come back on its new version before the page reloads.
(function () {
  'use strict';

  function say(text, kind) {
    var msg = document.getElementById('update-apply-msg');
    if (!msg) return;
    var span = document.createElement('span');
    if (kind === 'error') {
      span.className = 'error';
      span.setAttribute('role', 'alert');
    }
    span.textContent = (kind === 'error' ? '✗ ' : kind === 'ok' ? '✓ ' : '') + text;
    msg.replaceChildren(span);
  }

  function reload(reason) {
    if (window.CV && typeof window.CV.reload === 'function') window.CV.reload(reason);
    else location.reload();
  }

  // Asks every 2 s until done answers true; gives up after 90 polls.
  function poll(ask, done, gaveUp) {
    var polls = 0;
    var timer = setInterval(function () {
      polls += 1;
      ask().then(function (r) { if (done(r)) clearInterval(timer); }).catch(function () {});
      if (polls > 90) {
        clearInterval(timer);
        gaveUp();
      }
    }, 2000);
  }

  function dialog() {
    var dlg = document.getElementById('update-confirm-dialog');
    if (dlg) return dlg;
    dlg = document.createElement('dialog');
    dlg.id = 'update-confirm-dialog';
    dlg.className = 'elevation-dialog confirm-dialog';
    dlg.setAttribute('data-testid', 'update-confirm-dialog');
    dlg.innerHTML = '<div class="elevation-form"><p class="elevation-summary" data-update-confirm-text></p>' +
      '<div class="elevation-actions"><button type="button" class="btn" data-update-confirm-cancel ' +
      'data-testid="update-confirm-cancel"></button><button type="button" class="btn btn-primary" ' +
      'data-update-confirm-ok data-testid="update-confirm-ok"></button></div></div>';
    document.body.appendChild(dlg);
    return dlg;
  }

  document.addEventListener('htmx:confirm', function (e) {
    var elt = e.detail && e.detail.elt;
    if (!elt || !elt.hasAttribute || !elt.hasAttribute('data-confirm-ok') || !e.detail.question) return;
    e.preventDefault();
    var dlg = dialog();
    dlg.querySelector('[data-update-confirm-text]').textContent = e.detail.question;
    var ok = dlg.querySelector('[data-update-confirm-ok]');
    ok.textContent = elt.getAttribute('data-confirm-ok');
    var cancel = dlg.querySelector('[data-update-confirm-cancel]');
    cancel.textContent = elt.getAttribute('data-confirm-cancel') || cancel.textContent || '✕';
    ok.onclick = function () {
      dlg.close();
      e.detail.issueRequest(true);
    };
    cancel.onclick = function () { dlg.close(); };
    dlg.showModal();
    cancel.focus();
  });

  // The settings card's install answers {"data", "error"}; nothing of it is swapped.
  document.addEventListener('htmx:afterRequest', function (e) {
    var d = e.detail;
    var path = d && d.pathInfo && d.pathInfo.requestPath;
    if (!d || !d.xhr || path !== '/api/update/apply') return;
    e.stopPropagation();
    var answer = null;
    try { answer = JSON.parse(d.xhr.responseText); } catch (err) { answer = null; }
    if (!answer) return say(String(d.xhr.status), 'error');
    if (answer.error) return say(answer.error, 'error');
    var data = answer.data || {};
    if (data.already_current) return say(data.message, 'ok');
    say(data.message, 'wait');
    if (d.elt) d.elt.disabled = true;
    var card = document.getElementById('settings-update');
    poll(function () {
      return fetch('/api/update/status', { cache: 'no-store', credentials: 'same-origin' })
        .then(function (r) { return r.ok ? r.json() : null; });
    }, function (j) {
      if (!j || !j.data || j.data.running_version !== data.version) return false;
      reload('update-restarted');
      return true;
    }, function () {
      if (card && card.dataset.restartTimeout) say(card.dataset.restartTimeout, 'error');
    });
  }, true);
  document.addEventListener('htmx:responseError', function (e) {
    var path = e.detail && e.detail.pathInfo && e.detail.pathInfo.requestPath;
    if (path === '/api/update/apply') e.stopImmediatePropagation();
  }, true);

  // The wizard's restarting note: the till is back on its first good answer.
  document.addEventListener('htmx:afterSwap', function () {
    var note = document.querySelector('[data-setup-update-restart]:not([data-polling])');
    if (!note) return;
    note.setAttribute('data-polling', '');
    poll(function () {
      return fetch('/healthz', { cache: 'no-store' }).then(function (r) { return r.ok; });
    }, function (up) {
      if (up) reload('setup-update-restarted');
      return up;
    }, function () {
      note.textContent = note.getAttribute('data-timeout');
      note.style.cursor = 'pointer';
      note.addEventListener('click', function () { reload('setup-update-manual-retry'); });
    });
  });
})();
