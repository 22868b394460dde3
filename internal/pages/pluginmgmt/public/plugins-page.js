// The installed plug-ins page: cards from the page's JSON, actions through
// the management API. Texts from the feed are set as text, never as markup.
(function () {
  var root = document.querySelector('[data-testid="plugins-page"]');
  if (!root || root.dataset.ready) return;
  root.dataset.ready = '1';
  var t = root.dataset;
  var data = {};
  try { data = JSON.parse(document.getElementById('plugins-data').textContent || '{}'); } catch (e) { data = {}; }
  var errors = data.errors || {};
  var msg = root.querySelector('.plugins-msg');

  function el(tag, cls, text) {
    var n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined) n.textContent = text;
    return n;
  }
  function chip(text, warn) { return el('span', 'tag' + (warn ? ' tag-warn' : ''), text); }
  function show(text) { msg.textContent = text; }
  function reload(path) {
    if (window.CV && typeof window.CV.reload === 'function') window.CV.reload('plugin-action:' + path);
    else window.location.reload();
  }
  function ask(text) {
    if (window.CV && typeof window.CV.confirm === 'function') return Promise.resolve(window.CV.confirm(text));
    return Promise.resolve(window.confirm(text));
  }
  function failureText(status, body) {
    try {
      var j = JSON.parse(body);
      if (j && j.error) return errors[j.error] || j.error;
    } catch (e) { /* plain text */ }
    return (body || '').trim() || 'HTTP ' + status;
  }
  function call(method, path, body) {
    show('\u23f3 \u2026');
    var opts = { method: method, credentials: 'same-origin', headers: {} };
    if (body instanceof FormData) opts.body = body;
    else if (body) { opts.body = JSON.stringify(body); opts.headers['Content-Type'] = 'application/json'; }
    return fetch(path, opts).then(function (res) {
      if (res.status === 401) { window.location.assign('/login'); return; }
      return res.text().then(function (text) {
        if (res.ok) { reload(path.split('?')[0]); return; }
        show('\u2717 ' + failureText(res.status, text));
      });
    }, function (err) { show('\u2717 ' + err); });
  }
  function button(label, cls, testid, onClick) {
    var b = el('button', 'btn' + (cls ? ' ' + cls : ''), label);
    b.type = 'button';
    b.setAttribute('data-testid', testid);
    b.addEventListener('click', onClick);
    return b;
  }
  function api(p, action) { return '/api/plugins/' + encodeURIComponent(p.id) + '/' + action; }

  // What a person allows of the permissions asked (null when they cancel);
  // nothing to ask, nothing shown. Held-back ones are listed, never allowed here.
  var consent = root.querySelector('[data-plugins-consent]');
  function allowed(asks) {
    if (!asks.length || !consent) return Promise.resolve([]);
    consent.querySelector('h2').textContent = t.tUpdateConsent;
    consent.querySelector('p.muted').textContent = t.tConsentNote;
    consent.querySelector('[data-consent-ok]').textContent = t.tUpdateConsentOk;
    consent.querySelector('[data-consent-cancel]').textContent = t.tCancel;
    var list = consent.querySelector('ul');
    list.textContent = '';
    asks.forEach(function (a) {
      var li = el('li', '');
      li.setAttribute('data-testid', 'plugins-consent-permission');
      var name = el('code', '', a.name);
      name.setAttribute('dir', 'ltr');
      li.appendChild(name);
      li.appendChild(el('p', 'plugin-perm-desc', a.desc || t.tPermissionHint));
      if (a.held) li.appendChild(el('p', 'muted', t.tConsentHeld));
      list.appendChild(li);
    });
    return new Promise(function (resolve) {
      var done = function (v) { consent.close(); resolve(v); };
      consent.querySelector('[data-consent-ok]').onclick = function () {
        done(asks.filter(function (a) { return !a.held; }).map(function (a) { return a.name; }));
      };
      consent.querySelector('[data-consent-cancel]').onclick = function () { done(null); };
      consent.oncancel = function () { resolve(null); };
      consent.showModal();
    });
  }

  function versionsList(p, box) {
    box.hidden = !box.hidden;
    if (box.dataset.loaded) return;
    box.dataset.loaded = '1';
    box.appendChild(el('h4', '', t.tVersionsTitle));
    var cur = el('p', '', 'v' + p.version + ' ');
    cur.appendChild(chip(t.tCurrent));
    box.appendChild(cur);
    fetch(api(p, 'versions'), { credentials: 'same-origin' }).then(function (res) {
      if (res.status === 401) { window.location.assign('/login'); return; }
      return res.text().then(function (text) {
        if (!res.ok) { box.appendChild(el('p', 'muted', failureText(res.status, text))); return; }
        var list = [];
        try { list = (JSON.parse(text).data || {}).versions || []; } catch (e) { list = []; }
        var others = list.filter(function (v) { return v.version && v.version !== p.version; });
        if (!others.length) box.appendChild(el('p', 'muted', t.tNoVersions));
        others.forEach(function (v) {
          var row = el('p', '', 'v' + v.version + ' ');
          row.appendChild(button(t.tRollbackTo, '', 'plugin-rollback', function () {
            ask(t.tConfirmRollback + ' ' + p.name + ' ' + v.version + '?').then(function (ok) {
              if (ok === true) call('POST', api(p, 'rollback'), { version: v.version });
            });
          }));
          box.appendChild(row);
        });
      });
    });
  }

  function card(p) {
    var c = el('article', 'card plugin-card');
    c.setAttribute('data-testid', 'plugin-card');
    c.setAttribute('data-plugin-id', p.id);
    c.id = 'plugin-' + p.id;
    var head = el('h3', 'plugin-card-title');
    head.appendChild(el('bdi', '', p.name));
    head.appendChild(document.createTextNode(' '));
    head.appendChild(chip('v' + p.version));
    c.appendChild(head);
    var id = el('p', 'muted plugin-card-id');
    id.appendChild(el('bdi', '', p.id));
    c.appendChild(id);
    if (p.autoNote) c.appendChild(el('p', 'muted', p.autoNote));
    var chips = el('p', 'plugin-card-chips');
    // A program the till gave up on is not running, whatever its switch says.
    if (p.enabled && p.processState) chips.appendChild(chip(t.tNotRunning + ' \u26a0', true));
    else chips.appendChild(chip(p.enabled ? t.tEnabled : t.tDisabled));
    if (p.state === 'broken') chips.appendChild(chip(t.tBroken + ' \u26a0', true));
    if (p.stopped) chips.appendChild(chip(t.tStopped + ' \u26a0', true));
    if (p.revoked) chips.appendChild(chip(t.tRevoked + ' \u26a0', true));
    chips.appendChild(chip(p.trust));
    if (p.mainControlled) chips.appendChild(chip(t.tMain));
    if (p.hasUpdate) chips.appendChild(chip(t.tUpdate + ' v' + p.latest));
    if (p.versionUnknown) {
      var u = chip(t.tUnknown);
      chips.appendChild(u);
    }
    c.appendChild(chips);
    if (p.state === 'broken') c.appendChild(el('p', 'muted', t.tBrokenHint));
    if (p.versionUnknown) c.appendChild(el('p', 'muted plugin-card-hint', t.tUnknownHint));
    if (p.enabled && p.processNotice) {
      var gave = el('div', 'pos-notice warning plugin-not-running');
      gave.setAttribute('data-testid', 'plugin-not-running');
      gave.appendChild(el('p', '', p.processNotice));
      c.appendChild(gave);
    }
    if (p.stopped) {
      var stop = el('div', 'pos-notice warning plugin-stopped');
      stop.setAttribute('data-testid', 'plugin-stopped');
      stop.appendChild(el('p', '', p.stoppedNotice));
      stop.appendChild(el('p', '', t.tStoppedHint));
      c.appendChild(stop);
    }
    if (p.revoked) {
      var warn = el('div', 'pos-notice warning plugin-revoked');
      warn.setAttribute('data-testid', 'plugin-revoked');
      warn.appendChild(el('p', '', p.revokedNotice));
      warn.appendChild(el('p', '', p.hasUpdate ? t.tRevokedHintUpdate : (p.versionUnknown ? t.tRevokedHint : t.tRevokedHintNoUpdate)));
      c.appendChild(warn);
    }
    if (p.permissions && p.permissions.length) {
      var perms = el('details', 'plugin-perms');
      perms.appendChild(el('summary', '', t.tPermissions + ' (' + p.permissions.length + ')'));
      var ul = el('ul', 'plugin-perm-list');
      p.permissions.forEach(function (perm) {
        var li = el('li', '');
        li.setAttribute('data-testid', 'plugin-permission');
        var name = el('code', '', perm.name);
        name.setAttribute('dir', 'ltr');
        li.appendChild(name);
        li.appendChild(perm.granted ? chip(t.tGranted) : chip(t.tNotGranted, true));
        if (perm.desc) li.appendChild(el('p', 'plugin-perm-desc', perm.desc));
        ul.appendChild(li);
      });
      perms.appendChild(ul);
      c.appendChild(perms);
    }
    if (p.notGranted) {
      var pend = el('div', 'pos-notice warning plugin-not-granted');
      pend.setAttribute('data-testid', 'plugin-not-granted');
      pend.appendChild(el('p', '', p.notGranted));
      var go = el('a', 'btn', t.tGrant);
      go.href = p.settingsHref;
      go.setAttribute('data-testid', 'plugin-grant-link');
      pend.appendChild(go);
      c.appendChild(pend);
    }
    var actions = el('div', 'plugin-card-actions');
    // A stop is this till's own: retried on any till.
    if (p.stopped) actions.appendChild(button(t.tRetry, 'btn-primary', 'plugin-retry', function () { call('POST', api(p, 'retry')); }));
    if (!p.mainControlled) {
      if (p.enabled) actions.appendChild(button(t.tDisable, '', 'plugin-disable', function () { call('POST', api(p, 'disable')); }));
      else actions.appendChild(button(t.tEnable, p.revoked ? '' : 'btn-primary', 'plugin-enable', function () { call('POST', api(p, 'enable')); }));
    }
    if (p.hasUpdate && !p.mainControlled) {
      actions.appendChild(button(t.tUpdateAction, 'btn-primary', 'plugin-update', function () {
        allowed(p.updatePermissions || []).then(function (list) {
          if (list) call('POST', api(p, 'update'), { confirm_permissions: list });
        });
      }));
    }
    var settings = el('a', 'btn', t.tSettings);
    settings.href = p.settingsHref;
    settings.setAttribute('data-testid', 'plugin-settings-link');
    actions.appendChild(settings);
    if (p.docsRoute) {
      var docs = el('a', 'btn', t.tDocs);
      docs.href = p.docsRoute;
      docs.setAttribute('data-testid', 'plugin-docs');
      actions.appendChild(docs);
    }
    var exp = el('a', 'btn', t.tExport);
    exp.href = api(p, 'export') + '?version=' + encodeURIComponent(p.version);
    exp.setAttribute('download', p.id + '-' + p.version + '.tar.gz');
    exp.setAttribute('data-testid', 'plugin-export');
    actions.appendChild(exp);
    var box = el('div', 'plugin-versions');
    box.hidden = true;
    if (!p.bundled) {
      actions.appendChild(button(t.tVersions, '', 'plugin-versions', function () { versionsList(p, box); }));
      actions.appendChild(button(t.tUninstall, 'btn-danger', 'plugin-uninstall', function () {
        ask(p.uninstallConfirm || (t.tConfirmUninstall + ' ' + p.name + '?')).then(function (ok) {
          if (ok === true) call('POST', api(p, 'uninstall'));
        });
      }));
    }
    c.appendChild(actions);
    c.appendChild(box);
    return c;
  }

  var cards = root.querySelector('[data-plugins-cards]');
  var items = data.items || [];
  if (!items.length) cards.appendChild(el('p', 'muted', t.tEmpty));
  var grouped = false;
  items.forEach(function (p) {
    if (p.bundled && !grouped) {
      grouped = true;
      cards.appendChild(el('h2', '', t.tBuiltIn));
      cards.appendChild(el('p', 'muted', t.tBuiltInHint));
    }
    cards.appendChild(card(p));
  });

  var form = root.querySelector('[data-plugins-import]');
  form.addEventListener('submit', function (e) {
    e.preventDefault();
    call('POST', '/api/plugins/import-from-file', new FormData(form));
  });
})();
