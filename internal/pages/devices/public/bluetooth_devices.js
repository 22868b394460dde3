// The Bluetooth devices page: scan, pair and forget through the JSON routes.
// The paired card is always re-read from the server after a change, never
// patched here. Texts come from the page's data-t-* attributes.
(function () {
  'use strict';
  if (window.cvBluetoothDevices) return;
  window.cvBluetoothDevices = true;

  function root() { return document.getElementById('bluetooth-devices'); }
  function text(name) { var r = root(); return (r && r.getAttribute('data-t-' + name)) || ''; }
  // The message of an error code, or the action's own fallback.
  function codeText(code, fallback) { return (code && text(code)) || text(fallback); }

  function native() {
    var host = window.RudivorIdove;
    try { return host && typeof host.hasBluetoothControls === 'function' && host.hasBluetoothControls() ? host : null; } catch (e) { return null; }
  }

  function post(url, body) {
    return fetch(url, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'Accept': 'application/json' },
      body: body ? JSON.stringify(body) : '{}'
    }).then(function (res) {
      if (res.status === 401) { window.location.assign('/login'); return new Promise(function () {}); }
      return res.json().catch(function () { return { data: null, error: { code: '' } }; });
    });
  }

  function say(el, msg) { if (el) el.textContent = msg || ''; }

  function refreshPaired(msg) {
    return window.CV.refreshRegion('#bt-paired', { url: '/bluetooth-devices', messages: { 'bt-paired-msg': msg } });
  }

  function candidateRow(d) {
    var li = document.createElement('li');
    li.className = 'bt-candidate';
    li.setAttribute('data-testid', 'bt-candidate');
    var name = document.createElement('bdi');
    name.className = 'bt-candidate-name' + (d.name ? '' : ' muted');
    name.textContent = d.name || text('generic-name');
    li.appendChild(name);
    if ((d.icon || '').indexOf('input-') === 0) {
      var tag = document.createElement('span');
      tag.className = 'tag';
      tag.textContent = text('input-device');
      li.appendChild(tag);
    }
    var addr = document.createElement('span');
    addr.className = 'bt-address';
    addr.dir = 'ltr';
    addr.textContent = d.address;
    li.appendChild(addr);
    var btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'btn btn-primary';
    btn.textContent = text('pair-button');
    btn.setAttribute('data-bt-pair', d.address);
    btn.setAttribute('data-testid', 'bt-pair');
    li.appendChild(btn);
    return li;
  }

  function scan(btn) {
    var msg = document.getElementById('bt-scan-msg');
    var list = document.getElementById('bt-candidate-list');
    btn.disabled = true;
    say(msg, text('scanning'));
    post('/api/bluetooth-devices/scan').then(function (res) {
      btn.disabled = false;
      if (res.error) return say(msg, codeText(res.error.code, 'scan-error'));
      var found = (res.data && res.data.devices) || [];
      list.textContent = '';
      if (!found.length) return say(msg, text('none-found'));
      say(msg, '');
      found.forEach(function (d) { list.appendChild(candidateRow(d)); });
    }, function () {
      btn.disabled = false;
      say(msg, text('scan-error'));
    });
  }

  function pair(btn) {
    var msg = document.getElementById('bt-scan-msg');
    btn.disabled = true;
    say(msg, text('pairing'));
    post('/api/bluetooth-devices/pair', { address: btn.getAttribute('data-bt-pair') }).then(function (res) {
      if (res.error) {
        btn.disabled = false;
        return say(msg, codeText(res.error.code, 'pair-error'));
      }
      say(msg, text('paired'));
      var row = btn.closest('li');
      if (row) row.remove();
      say(document.getElementById('bt-paired-msg'), '');
      refreshPaired('');
    }, function () {
      btn.disabled = false;
      say(msg, text('pair-error'));
    });
  }

  function forget(btn) {
    var msg = document.getElementById('bt-paired-msg');
    btn.disabled = true;
    say(msg, text('forgetting'));
    post('/api/bluetooth-devices/forget', { address: btn.getAttribute('data-bt-forget') }).then(function (res) {
      if (res.error) {
        btn.disabled = false;
        say(msg, codeText(res.error.code, 'forget-error'));
        var host = native();
        if (res.error.code === 'bluetooth_forget_unsupported' && host) {
          var open = document.createElement('button');
          open.type = 'button';
          open.className = 'btn';
          open.textContent = text('settings-action');
          open.addEventListener('click', function () { host.openBluetoothSettings(); });
          msg.appendChild(document.createTextNode(' '));
          msg.appendChild(open);
        }
        return;
      }
      refreshPaired(text('forgotten'));
    }, function () {
      btn.disabled = false;
      say(msg, text('forget-error'));
    });
  }

  // Inside the mobile host's web view the notices' own buttons show; elsewhere their hint.
  function showNativeActions() {
    var r = root();
    var host = native();
    if (!r || !host) return;
    Array.prototype.forEach.call(r.querySelectorAll('[data-bt-native]'), function (b) { b.hidden = false; });
    Array.prototype.forEach.call(r.querySelectorAll('[data-bt-native-hint]'), function (p) { p.hidden = true; });
  }

  // One listener for the whole document, so the buttons of a refreshed card
  // and of a page swapped in later answer too.
  document.addEventListener('click', function (ev) {
    var b = ev.target.closest && ev.target.closest('#bluetooth-devices button');
    if (!b || b.disabled) return;
    if (b.id === 'bt-scan') scan(b);
    else if (b.hasAttribute('data-bt-pair')) pair(b);
    else if (b.hasAttribute('data-bt-forget')) forget(b);
    else if (b.hasAttribute('data-bt-native') && native()) native()[b.getAttribute('data-bt-native')]();
  });
  showNativeActions();
  document.addEventListener('htmx:afterSettle', showNativeActions);
})();
