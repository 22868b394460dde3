// The plug-in store: filtering the grid in the browser, and the listing
// page's download, install and delete actions with their confirmation for
// an unverified publisher. Answers are shown as text, never as markup.
(function () {
  var grid = document.querySelector('[data-testid="plugin-store"]');
  if (grid && !grid.dataset.ready) {
    grid.dataset.ready = '1';
    var search = grid.querySelector('[data-store-search]');
    var none = grid.querySelector('[data-store-none]');
    var active = grid.dataset.activeCat || '';
    var filter = function () {
      var q = search ? search.value.trim().toLowerCase() : '';
      var shown = 0;
      grid.querySelectorAll('[data-store-tile]').forEach(function (t) {
        var ok = (!active || t.dataset.type === active) && (!q || (t.dataset.text || '').toLowerCase().indexOf(q) >= 0);
        t.hidden = !ok;
        if (ok) shown++;
      });
      if (none) none.hidden = shown > 0;
      grid.querySelectorAll('[data-store-cat]').forEach(function (c) {
        c.setAttribute('aria-pressed', c.dataset.storeCat === active ? 'true' : 'false');
      });
    };
    grid.querySelectorAll('[data-store-cat]').forEach(function (c) {
      c.addEventListener('click', function () { active = c.dataset.storeCat; filter(); });
    });
    if (search) search.addEventListener('input', filter);
    filter();
  }

  var card = document.querySelector('[data-store-card]');
  if (!card || card.dataset.ready) return;
  card.dataset.ready = '1';
  var msg = card.querySelector('[data-store-msg]');
  var dialog = document.querySelector('[data-store-confirm]');
  var errors = {};
  try { errors = JSON.parse(document.getElementById('store-errors').textContent || '{}'); } catch (e) { errors = {}; }
  var buttons = card.querySelectorAll('[data-store-action]');
  var busy = function (on) { buttons.forEach(function (b) { b.disabled = on; }); };
  var show = function (text) { msg.textContent = text; };
  var confirmed = function () {
    if (card.dataset.tier !== 'unverified' || !dialog) return Promise.resolve(true);
    return new Promise(function (resolve) {
      var done = function (ok) { dialog.close(); resolve(ok); };
      dialog.querySelector('[data-store-confirm-ok]').onclick = function () { done(true); };
      dialog.querySelector('[data-store-confirm-cancel]').onclick = function () { done(false); };
      dialog.oncancel = function () { resolve(false); };
      dialog.showModal();
    });
  };
  // Before an install: the permissions the downloaded package asks, and
  // what the person allows (null when they cancel); each may be left out
  // but those the plug-in needs. A package that asks none installs at once.
  var consent = document.querySelector('[data-store-consent]');
  var allowed = function () {
    if (!consent) return confirmed().then(function (ok) { return ok ? [] : null; });
    return new Promise(function (resolve) {
      var done = function (list) { consent.close(); resolve(list); };
      // What stays ticked, and what the plug-in cannot work without.
      consent.querySelector('[data-store-consent-ok]').onclick = function () {
        done(Array.prototype.filter.call(consent.querySelectorAll('[data-consent-permission]'),
          function (box) { return box.checked || box.hasAttribute('data-required'); })
          .map(function (box) { return box.value; }));
      };
      consent.querySelector('[data-store-consent-cancel]').onclick = function () { done(null); };
      consent.oncancel = function () { resolve(null); };
      consent.showModal();
    });
  };
  var send = function (action, label, terms, permissions) {
    busy(true);
    show('\u23f3 ' + label);
    var body = new URLSearchParams();
    body.set('listing_id', card.dataset.listing);
    if (terms) body.set('accept_terms', 'on');
    (permissions || []).forEach(function (p) { body.append('permission', p); });
    fetch('/api/plugins/store/' + action, { method: 'POST', credentials: 'same-origin', body: body }).then(function (res) {
      return res.text().then(function (text) {
        if (res.ok) {
          if (window.CV && typeof window.CV.reload === 'function') window.CV.reload('plugin-store:' + action);
          else window.location.reload();
          return;
        }
        var err = '';
        try { err = JSON.parse(text).error || ''; } catch (e) { err = text.trim(); }
        show('\u2717 ' + (errors[err] || err || 'HTTP ' + res.status));
        busy(false);
      });
    }, function (e) { show('\u2717 ' + e); busy(false); });
  };
  buttons.forEach(function (b) {
    b.addEventListener('click', function () {
      var action = b.dataset.storeAction;
      var box = document.getElementById('store-accept-terms');
      if (action === 'download' && box && !box.checked) {
        show('\u2717 ' + (errors['settings.enrol.terms_required'] || ''));
        box.focus();
        return;
      }
      if (action === 'install') {
        allowed().then(function (list) { if (list) send(action, b.textContent, false, list); });
        return;
      }
      var ask = action === 'delete-download' ? Promise.resolve(true) : confirmed();
      ask.then(function (ok) { if (ok) send(action, b.textContent, action === 'download' && box && box.checked); });
    });
  });
})();
