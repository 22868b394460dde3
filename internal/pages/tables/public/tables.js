// The tables screen: edit mode, dragging tables on the plan (one pointer per
// drag), moving a focused table with the arrow keys, a tap on empty floor
// adding a table there, the QR dialog and the release confirmation.
(function () {
  var page = document.getElementById('tables-page');
  if (!page) return;
  var size = +page.dataset.canvas || 1000, inset = +page.dataset.inset || 65;
  var editing = false, drag = null, pending = {};
  var status = document.getElementById('tables-status');
  var toggle = document.getElementById('tables-edit-toggle');

  function clamp(v) { return Math.min(size - inset, Math.max(inset, Math.round(v))); }
  function svg() { return page.querySelector('.tables-svg'); }
  function toCanvas(e) {
    var s = svg(), m = s && s.getScreenCTM();
    if (!m) return null;
    var p = s.createSVGPoint(); p.x = e.clientX; p.y = e.clientY;
    p = p.matrixTransform(m.inverse());
    return { x: p.x, y: p.y };
  }
  function place(g, x, y) {
    g.dataset.x = x; g.dataset.y = y;
    g.setAttribute('transform', 'translate(' + x + ' ' + y + ')');
  }
  function save(g) {
    var id = g.dataset.id;
    clearTimeout(pending[id]); delete pending[id];
    var body = new URLSearchParams({ pos_x: g.dataset.x, pos_y: g.dataset.y });
    fetch('/api/tables/' + encodeURIComponent(id) + '/position', { method: 'POST', body: body, credentials: 'same-origin' })
      .then(function (res) {
        if (res.ok) return;
        // A full disk answers with its own words: they say what to do.
        if (res.status === 507) {
          return res.text().then(function (t) { status.textContent = t.trim() || page.dataset.msgSave; });
        }
        status.textContent = res.status === 409 ? page.dataset.msgReplica : page.dataset.msgSave;
      }).catch(function () { status.textContent = page.dataset.msgSave; });
  }
  function tiles() { return page.querySelectorAll('.table-tile'); }
  function applyFocus() {
    tiles().forEach(function (g) {
      if (editing) g.setAttribute('tabindex', '0'); else g.removeAttribute('tabindex');
    });
  }
  function setEditing(on) {
    editing = on;
    document.body.classList.toggle('tables-editing', on);
    if (toggle) toggle.setAttribute('aria-pressed', on ? 'true' : 'false');
    if (!on) {
      Object.keys(pending).forEach(function (id) {
        var g = page.querySelector('.table-tile[data-id="' + CSS.escape(id) + '"]');
        if (g) save(g);
      });
    }
    applyFocus();
  }
  if (toggle) toggle.addEventListener('click', function () { setEditing(!editing); });
  document.body.addEventListener('htmx:afterSwap', function (e) {
    if (e.detail.target.id === 'tables-plan') applyFocus();
    if (e.detail.target.id === 'table-qr-body') document.getElementById('table-qr-dialog').showModal();
  });

  page.addEventListener('pointerdown', function (e) {
    if (!editing || e.button !== 0 || drag) return;
    var g = e.target.closest('.table-tile');
    var p = toCanvas(e);
    if (!p) return;
    if (!g) {
      if (!e.target.closest('.tables-svg')) return;
      var dlg = document.getElementById('table-add-dialog');
      if (!dlg) return;
      dlg.querySelector('[name=pos_x]').value = clamp(p.x);
      dlg.querySelector('[name=pos_y]').value = clamp(p.y);
      dlg.showModal();
      return;
    }
    e.preventDefault();
    g.setPointerCapture(e.pointerId);
    drag = { g: g, id: e.pointerId, dx: p.x - +g.dataset.x, dy: p.y - +g.dataset.y, moved: false };
  });
  page.addEventListener('pointermove', function (e) {
    if (!drag || e.pointerId !== drag.id) return;
    var p = toCanvas(e);
    if (!p) return;
    var x = clamp(p.x - drag.dx), y = clamp(p.y - drag.dy);
    if (x !== +drag.g.dataset.x || y !== +drag.g.dataset.y) { place(drag.g, x, y); drag.moved = true; }
  });
  function endDrag(e) {
    if (!drag || e.pointerId !== drag.id) return;
    var d = drag; drag = null;
    if (d.moved) save(d.g);
  }
  page.addEventListener('pointerup', endDrag);
  page.addEventListener('pointercancel', endDrag);

  page.addEventListener('keydown', function (e) {
    var g = editing && e.target.closest && e.target.closest('.table-tile');
    if (!g) return;
    var step = e.shiftKey ? 40 : 10, x = +g.dataset.x, y = +g.dataset.y;
    if (e.key === 'ArrowLeft') x -= step; else if (e.key === 'ArrowRight') x += step;
    else if (e.key === 'ArrowUp') y -= step; else if (e.key === 'ArrowDown') y += step; else return;
    e.preventDefault();
    place(g, clamp(x), clamp(y));
    clearTimeout(pending[g.dataset.id]);
    pending[g.dataset.id] = setTimeout(function () { save(g); }, 400);
  });

  page.addEventListener('click', function (e) {
    var close = e.target.closest('[data-dialog-close]');
    if (close) close.closest('dialog').close();
  });
  page.addEventListener('submit', function (e) {
    var msg = e.target.dataset.confirm;
    if (msg && !window.confirm(msg)) e.preventDefault();
  });
})();
