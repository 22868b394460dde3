// The till's link to its main till and the tills page, in every page:
// the status bar's chip tells screen readers only a changed state; the tills
// page's confirmations open as the shell's dialogs; the search for main
// tills lists what it finds, each with its "Request to pair" form.
(function () {
  'use strict';

  var lastState = null;
  document.addEventListener('htmx:afterSwap', function (e) {
    var slot = e.detail && e.detail.target;
    if (!slot || slot.id !== 'main-till-status') return;
    var chip = slot.querySelector('[data-link-state]');
    var state = chip ? chip.getAttribute('data-link-state') : '';
    if (lastState !== null && state !== lastState) {
      var say = document.querySelector('[data-link-announce]');
      if (say) say.textContent = chip ? chip.textContent.trim() : '';
    }
    lastState = state;
  });

  // An hx-confirm question on the tills page, asked in a dialog with
  // touch-sized buttons instead of the browser's own prompt.
  document.addEventListener('htmx:confirm', function (e) {
    var elt = e.detail && e.detail.elt;
    var t = elt && elt.closest && elt.closest('[data-tills-texts]');
    if (!e.detail.question || !t) return;
    e.preventDefault();
    var dlg = document.createElement('dialog');
    dlg.className = 'elevation-dialog confirm-dialog';
    dlg.setAttribute('data-testid', 'tills-confirm');
    var p = document.createElement('p');
    p.className = 'elevation-summary';
    p.textContent = e.detail.question;
    var row = document.createElement('div');
    row.className = 'elevation-actions';
    var no = document.createElement('button');
    no.type = 'button';
    no.className = 'btn';
    no.textContent = t.getAttribute('data-t-cancel');
    no.setAttribute('data-testid', 'tills-confirm-cancel');
    var yes = document.createElement('button');
    yes.type = 'button';
    yes.className = elt.classList.contains('btn-danger') ? 'btn btn-danger' : 'btn btn-primary';
    yes.textContent = t.getAttribute('data-t-ok');
    yes.setAttribute('data-testid', 'tills-confirm-ok');
    row.append(no, yes);
    dlg.append(p, row);
    document.body.appendChild(dlg);
    dlg.addEventListener('close', function () { dlg.remove(); });
    no.addEventListener('click', function () { dlg.close(); });
    yes.addEventListener('click', function () {
      dlg.close();
      e.detail.issueRequest(true);
    });
    dlg.showModal();
    no.focus();
  });

  // The till's name is sent as typed, blanks at either end aside.
  document.addEventListener('htmx:configRequest', function (e) {
    var form = e.detail.elt && e.detail.elt.closest && e.detail.elt.closest('form[data-trim-fields]');
    if (!form) return;
    form.getAttribute('data-trim-fields').split(' ').forEach(function (name) {
      if (typeof e.detail.parameters[name] === 'string') e.detail.parameters[name] = e.detail.parameters[name].trim();
    });
  });

  function field(form, type, name, value) {
    var i = document.createElement('input');
    i.type = type;
    i.name = name;
    if (value !== undefined) i.value = value;
    form.appendChild(i);
    return i;
  }

  function candidate(box, c, n) {
    var li = document.createElement('li');
    li.className = 'tills-found-item';
    li.setAttribute('data-testid', 'tills-found-item');
    var head = document.createElement('p');
    var name = document.createElement('bdi');
    name.textContent = c.name;
    var addr = document.createElement('span');
    addr.className = 'muted small';
    addr.dir = 'ltr';
    addr.textContent = ' ' + c.base_url;
    head.append(name, addr);
    var form = document.createElement('form');
    form.className = 'tills-found-form';
    // The first-run wizard posts to its own route and sends the name and
    // role its join step already asked for (data-include).
    form.setAttribute('hx-post', box.getAttribute('data-pair-start') || '/api/sync/pair-start');
    form.setAttribute('hx-target', box.getAttribute('data-join-status') || '#tills-join-status');
    form.setAttribute('hx-swap', 'innerHTML');
    form.setAttribute('hx-disabled-elt', 'find button');
    form.setAttribute('data-trim-fields', 'name');
    field(form, 'hidden', 'base_url', c.base_url);
    field(form, 'hidden', 'till_id', c.till_id);
    var shared = box.getAttribute('data-include');
    if (shared) {
      form.setAttribute('hx-include', shared);
    } else {
      var label = document.createElement('label');
      label.htmlFor = 'tills-found-name-' + n;
      label.textContent = box.getAttribute('data-t-name');
      form.appendChild(label);
      var input = field(form, 'text', 'name');
      input.id = label.htmlFor;
      input.maxLength = 60;
      input.required = true;
      input.setAttribute('data-testid', 'tills-found-name');
    }
    if (box.getAttribute('data-has-sales')) {
      var warn = document.createElement('p');
      warn.className = 'notice-block-warn';
      warn.textContent = box.getAttribute('data-t-warning');
      var tick = document.createElement('label');
      tick.className = 'check';
      var cb = field(tick, 'checkbox', 'replace_local_data', '1');
      cb.required = true;
      tick.append(' ' + box.getAttribute('data-t-replace'));
      form.append(warn, tick);
    }
    var go = document.createElement('button');
    go.type = 'submit';
    go.className = 'btn btn-primary';
    go.textContent = box.getAttribute('data-t-request');
    go.setAttribute('data-testid', 'tills-found-request');
    form.appendChild(go);
    li.append(head, form);
    return li;
  }

  document.addEventListener('click', function (e) {
    var btn = e.target.closest && e.target.closest('[data-discover-primaries]');
    if (!btn) return;
    var box = btn.closest('[data-t-searching]');
    var status = box.querySelector('[data-discover-status]');
    var list = box.querySelector('[data-discover-results]');
    status.textContent = box.getAttribute('data-t-searching');
    list.replaceChildren();
    btn.disabled = true;
    fetch(btn.getAttribute('data-discover-primaries'), { credentials: 'same-origin', headers: { Accept: 'application/json' } })
      .then(function (res) {
        return res.json().catch(function () { return {}; }).then(function (body) { return { res: res, body: body }; });
      })
      .then(function (a) {
        var err = a.body && a.body.error;
        if (!a.res.ok) {
          status.textContent = box.getAttribute(err && err.code === 'local_network_denied' ? 'data-t-denied' : 'data-t-failed');
          return;
        }
        var found = (a.body.data && a.body.data.primaries) || [];
        status.textContent = found.length ? '' : box.getAttribute('data-t-none');
        found.forEach(function (c, n) { list.appendChild(candidate(box, c, n)); });
        if (window.htmx) window.htmx.process(list);
      })
      .catch(function () { status.textContent = box.getAttribute('data-t-failed'); })
      .finally(function () { btn.disabled = false; });
  });
})();
