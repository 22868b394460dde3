// The back-office record lists: a search box that filters rows in place, a
// new-button and rows that open one shared dialog prefilled from the row, and
// dialog forms posted in the background so a refusal shows inside the dialog
// while a save follows the server's redirect. Installed once; listeners are
// delegated so lists swapped in by boosted navigation work too.
(function () {
  if (window.cvRecordDialog) return;
  window.cvRecordDialog = true;

  function fill(template, id) { return (template || '').replace('{id}', encodeURIComponent(id || '')); }

  function open(list, row) {
    var dialog = document.getElementById(list.dataset.dialog);
    if (!dialog) return;
    var fields = row ? JSON.parse(row.dataset.fields || '{}') : {};
    var id = row ? row.dataset.id : '';
    dialog.dataset.mode = row ? 'edit' : 'new';
    dialog.dataset.recordId = id;
    var title = dialog.querySelector('[data-dialog-title]');
    if (title) title.textContent = row ? dialog.dataset.titleEdit : dialog.dataset.titleNew;
    dialog.querySelectorAll('[data-dialog-msg]').forEach(function (m) { m.textContent = ''; });
    var main = dialog.querySelector('form[data-record-form]');
    if (main) {
      main.reset();
      main.action = row ? fill(dialog.dataset.actionEdit, id) : dialog.dataset.actionNew;
      Array.prototype.forEach.call(main.elements, function (el) {
        if (!el.name || el.type === 'hidden' && el.dataset.keep !== undefined) return;
        var v = fields[el.name];
        if (el.type === 'file') { el.value = ''; return; }
        if (el.type === 'checkbox' || el.type === 'radio') {
          var want = Array.isArray(v) ? v : (v === undefined ? [] : [String(v)]);
          if (v !== undefined || row) el.checked = want.indexOf(el.value) >= 0;
          return;
        }
        if (v !== undefined) el.value = v;
      });
    }
    dialog.querySelectorAll('form[data-record-extra]').forEach(function (f) {
      var show = !!row;
      var when = f.dataset.showWhen;
      if (show && when) {
        var kv = when.split('=');
        show = String(fields[kv[0]]) === kv[1];
      }
      f.hidden = !show;
      f.action = fill(f.dataset.action, id);
    });
    dialog.showModal();
    dialog.dispatchEvent(new CustomEvent('cv:record-dialog-open', { bubbles: true }));
    var first = main && main.querySelector('input:not([type=hidden]), select, textarea');
    if (first) first.focus();
  }

  document.addEventListener('click', function (e) {
    var list = e.target.closest('[data-record-list]');
    if (list) {
      if (e.target.closest('[data-record-new]')) return open(list, null);
      var row = e.target.closest('[data-record-row]');
      if (row && !e.target.closest('[data-no-open]')) return open(list, row);
    }
    var close = e.target.closest('dialog [data-dialog-close]');
    if (close) close.closest('dialog').close();
  });

  document.addEventListener('keydown', function (e) {
    var row = e.target.closest && e.target.closest('[data-record-row]');
    if (!row || (e.key !== 'Enter' && e.key !== ' ')) return;
    e.preventDefault();
    open(row.closest('[data-record-list]'), row);
  });

  document.addEventListener('input', function (e) {
    var box = e.target.closest('[data-list-filter]');
    if (!box) return;
    var list = box.closest('[data-record-list]');
    var q = box.value.trim().toLocaleLowerCase();
    list.querySelectorAll('[data-record-row]').forEach(function (row) {
      row.hidden = q !== '' && row.textContent.toLocaleLowerCase().indexOf(q) < 0;
    });
  });

  // Rows of a list with a reorder address move by drag; the new order is
  // posted as one comma-separated "ids" value. An order the till did not
  // save goes back as it was, with the till's words for why.
  var dragged = null, before = [];
  function rowIDs(body) {
    return Array.prototype.map.call(body.querySelectorAll('[data-record-row]'), function (r) { return r.dataset.id; });
  }
  function putBack(body, ids) {
    ids.forEach(function (id) {
      var row = body.querySelector(':scope > [data-record-row][data-id="' + CSS.escape(id) + '"]');
      if (row) body.appendChild(row);
    });
  }
  document.addEventListener('dragstart', function (e) {
    var row = e.target.closest && e.target.closest('[data-reorder-url] > [data-record-row]');
    if (!row) return;
    dragged = row;
    before = rowIDs(row.parentNode);
    e.dataTransfer.effectAllowed = 'move';
  });
  document.addEventListener('dragover', function (e) {
    var row = dragged && e.target.closest && e.target.closest('[data-reorder-url] > [data-record-row]');
    if (!row || row === dragged || row.parentNode !== dragged.parentNode) return;
    e.preventDefault();
    var box = row.getBoundingClientRect();
    row.parentNode.insertBefore(dragged, e.clientY > box.top + box.height / 2 ? row.nextSibling : row);
  });
  document.addEventListener('drop', function (e) { if (dragged) e.preventDefault(); });
  document.addEventListener('dragend', function () {
    if (!dragged) return;
    var body = dragged.parentNode, was = before;
    dragged = null;
    var ids = rowIDs(body);
    if (ids.join(',') === was.join(',')) return;
    fetch(body.dataset.reorderUrl, { method: 'POST', credentials: 'same-origin', body: new URLSearchParams({ ids: ids.join(',') }) })
      .then(function (res) {
        if (res.ok) return;
        putBack(body, was);
        var type = res.headers.get('Content-Type') || '';
        if (type.indexOf('text/plain') !== 0) return;
        return res.text().then(function (t) { if (window.cvShowNotice) window.cvShowNotice(t.trim(), 'error'); });
      }, function () { putBack(body, was); });
  });

  document.addEventListener('submit', function (e) {
    var form = e.target;
    var dialog = form.closest('dialog');
    if (!dialog || !(form.matches('[data-record-form], [data-record-extra]'))) return;
    e.preventDefault();
    if (form.dataset.confirm && !window.confirm(form.dataset.confirm)) return;
    var body = new FormData(form);
    if (!form.querySelector('input[type=file]')) body = new URLSearchParams(body);
    var msg = dialog.querySelector('[data-dialog-msg]');
    fetch(form.action, { method: 'POST', body: body, headers: { 'HX-Request': 'true' }, credentials: 'same-origin' })
      .then(function (res) {
        var to = res.headers.get('HX-Redirect');
        if (res.ok && to) { window.location.assign(to); return; }
        return res.text().then(function (text) {
          if (msg) msg.textContent = new DOMParser().parseFromString(text, 'text/html').body.textContent.trim();
        });
      })
      .catch(function () { if (msg) msg.textContent = dialog.dataset.offline || ''; });
  });
})();
