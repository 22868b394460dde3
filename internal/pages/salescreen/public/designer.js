// The quick-button designer: tiles of the edit-mode panel picked up by a long
// press and dragged to a new place, the category list's inline forms, and
// categories dragged into a new order. Every change but a category move makes
// the panel render again from the server; a category move re-permutes the
// panel's tabs and sections in place so the panel keeps its scroll place.
(function () {
  'use strict';
  if (window.cvDesignerReady) return;
  window.cvDesignerReady = true;

  var LONG_PRESS_MS = 500, LONG_PRESS_SLOP = 10;

  function page() { return document.querySelector('[data-testid="designer-page"]'); }
  function panel() { var p = page(); return p ? p.querySelector('.products--edit') : null; }
  function refresh() { if (window.htmx) window.htmx.trigger(document.body, 'buttons-changed'); }
  function networkText() { var p = page(); return p ? p.getAttribute('data-network') || '' : ''; }

  // The text of a refusal: the designer's fragment or a plain-text answer.
  function answerText(res) {
    return res.text().then(function (t) {
      var div = document.createElement('div');
      div.innerHTML = t;
      return div.textContent.trim();
    });
  }

  function say(line, text) {
    if (!line) return;
    line.textContent = text;
  }

  function post(url, fields) {
    return fetch(url, { method: 'POST', credentials: 'same-origin', body: new URLSearchParams(fields) });
  }

  // --- Keeping the chosen tab across refreshes ---------------------------------

  var keptTab = '';
  document.addEventListener('htmx:beforeSwap', function (evt) {
    var t = evt.detail.target;
    if (!page() || !t || !t.classList || !t.classList.contains('products--edit')) return;
    var tab = t.querySelector('.cat-tab[aria-selected=true]');
    keptTab = tab ? tab.id : '';
  });
  document.addEventListener('htmx:afterSettle', function () {
    if (!keptTab || !panel()) return;
    var tab = document.getElementById(keptTab);
    keptTab = '';
    if (tab && tab.getAttribute('aria-selected') !== 'true') tab.click();
  });

  // --- Category forms -------------------------------------------------------------

  document.addEventListener('click', function (evt) {
    var btn = evt.target.closest && evt.target.closest('[data-designer-edit]');
    if (!btn || !page()) return;
    var row = btn.closest('.designer-category');
    var form = row && row.querySelector('[data-designer-category-form]');
    if (!form) return;
    form.hidden = !form.hidden;
    btn.setAttribute('aria-expanded', form.hidden ? 'false' : 'true');
    if (!form.hidden) {
      var name = form.querySelector('input[name=name]');
      if (name) name.focus();
    }
  });

  document.addEventListener('submit', function (evt) {
    var form = evt.target.closest && evt.target.closest('[data-designer-category-form]');
    if (!form || !page()) return;
    evt.preventDefault();
    var submitter = evt.submitter;
    var url = (submitter && submitter.getAttribute('formaction')) || form.getAttribute('action');
    var fields = new URLSearchParams(new FormData(form));
    if (submitter && submitter.name) fields.set(submitter.name, submitter.value);
    var row = form.closest('.designer-category');
    var line = (row || form).querySelector('[data-designer-msg]');
    say(line, '');
    form.querySelectorAll('button').forEach(function (b) { b.disabled = true; });
    post(url, fields).then(function (res) {
      if (res.status === 204) { refresh(); return; }
      return answerText(res).then(function (t) { say(line, t); });
    }, function () {
      say(line, networkText());
    }).then(function () {
      form.querySelectorAll('button').forEach(function (b) { b.disabled = false; });
    });
  });

  // --- Category order ---------------------------------------------------------------

  function categoryList() { var p = panel(); return p ? p.querySelector('[data-testid="designer-categories"]') : null; }
  function rowIDs(list) {
    return Array.prototype.map.call(list.querySelectorAll(':scope > .designer-category'), function (li) {
      return li.getAttribute('data-category-id');
    });
  }

  // The panel's tabs and sections follow the list's new order; the
  // uncategorised section and any category the list lacks stay last.
  function permute(ids) {
    var rank = {};
    ids.forEach(function (id, i) { rank[id] = i; });
    function key(el, prefix) {
      var id = el.id.slice(prefix.length);
      return Object.prototype.hasOwnProperty.call(rank, id) ? rank[id] : ids.length;
    }
    function sortInto(parent, els, prefix, before) {
      els.map(function (el, i) { return { el: el, k: key(el, prefix), i: i }; })
        .sort(function (a, b) { return a.k - b.k || a.i - b.i; })
        .forEach(function (x) { parent.insertBefore(x.el, before); });
    }
    var p = panel();
    if (!p) return;
    var strip = p.querySelector('.cat-tabs');
    if (strip) {
      var tabs = Array.prototype.filter.call(strip.querySelectorAll(':scope > .cat-tab'), function (t) { return t.id !== 'cat-tab-more'; });
      sortInto(strip, tabs, 'cat-tab-', document.getElementById('cat-tab-more'));
    }
    var grid = p.querySelector('#buttons-grid');
    if (grid) sortInto(grid, Array.prototype.slice.call(grid.querySelectorAll(':scope > .cat-panel')), 'cat-panel-', null);
  }

  function saveCategoryOrder(list, before, moved) {
    var ids = rowIDs(list);
    if (ids.join(',') === before.join(',')) return;
    var line = moved.querySelector('[data-designer-msg]');
    say(line, '');
    var release = window.cvSellWatcher ? window.cvSellWatcher.ownWrite() : function () {};
    post(list.getAttribute('data-reorder-url'), ids.map(function (id) { return ['ids', id]; })).then(function (res) {
      release();
      if (res.status === 204) { permute(ids); return; }
      putBack(list, before);
      return answerText(res).then(function (t) { say(line, t); });
    }, function () {
      release();
      putBack(list, before);
      say(line, networkText());
    });
  }

  function putBack(list, ids) {
    ids.forEach(function (id) {
      var li = list.querySelector(':scope > .designer-category[data-category-id="' + CSS.escape(id) + '"]');
      if (li) list.appendChild(li);
    });
  }

  var rowDrag = null;
  document.addEventListener('pointerdown', function (evt) {
    var handle = evt.target.closest && evt.target.closest('[data-designer-drag]');
    if (!handle || !page() || evt.button > 0) return;
    var list = categoryList();
    var row = handle.closest('.designer-category');
    if (!list || !row) return;
    evt.preventDefault();
    rowDrag = { list: list, row: row, before: rowIDs(list) };
    row.classList.add('is-dragging');
    if (handle.setPointerCapture) handle.setPointerCapture(evt.pointerId);
  });
  document.addEventListener('pointermove', function (evt) {
    if (!rowDrag) return;
    evt.preventDefault();
    Array.prototype.some.call(rowDrag.list.querySelectorAll(':scope > .designer-category'), function (other) {
      if (other === rowDrag.row) return false;
      var r = other.getBoundingClientRect();
      if (evt.clientY < r.top || evt.clientY > r.bottom) return false;
      var after = evt.clientY > r.top + r.height / 2;
      rowDrag.list.insertBefore(rowDrag.row, after ? other.nextSibling : other);
      return true;
    });
  }, { passive: false });
  function endRowDrag() {
    if (!rowDrag) return;
    var d = rowDrag;
    rowDrag = null;
    d.row.classList.remove('is-dragging');
    saveCategoryOrder(d.list, d.before, d.row);
  }
  document.addEventListener('pointerup', endRowDrag);
  document.addEventListener('pointercancel', endRowDrag);
  document.addEventListener('keydown', function (evt) {
    var handle = evt.target.closest && evt.target.closest('[data-designer-drag]');
    if (!handle || (evt.key !== 'ArrowUp' && evt.key !== 'ArrowDown')) return;
    var list = categoryList();
    var row = handle.closest('.designer-category');
    if (!list || !row) return;
    var before = rowIDs(list);
    var sib = evt.key === 'ArrowUp' ? row.previousElementSibling : row.nextElementSibling;
    if (!sib) return;
    list.insertBefore(row, evt.key === 'ArrowUp' ? sib : sib.nextSibling);
    handle.focus();
    evt.preventDefault();
    saveCategoryOrder(list, before, row);
  });

  // --- Tiles: long press, then drag ---------------------------------------------------

  var press = null, tileDrag = null;

  // The panel holds a category's tiles as far as its pages have come: those
  // alone, in their new order, which the till deals into the places they
  // hold on the whole grid (the tiles not loaded keep theirs).
  function saveTiles(grid) {
    var fields = Array.prototype.map.call(grid.querySelectorAll('.tile'), function (t) { return ['codes', t.getAttribute('data-code')]; })
      .concat([['scope', 'subset']]);
    var line = document.getElementById('buttons-add-error');
    post('/api/buttons/reorder', fields).then(function (res) {
      if (res.ok) { refresh(); return; }
      return answerText(res).then(function (t) { say(line, t); refresh(); });
    }, function () {
      say(line, networkText());
      refresh();
    });
  }

  document.addEventListener('pointerdown', function (evt) {
    var tile = evt.target.closest && evt.target.closest('.products--edit .tile');
    if (!tile || !page() || evt.button > 0 || evt.target.closest('.tile-badges')) return;
    var cell = tile.closest('.tile-cell');
    press = {
      x: evt.clientX, y: evt.clientY,
      timer: setTimeout(function () {
        press = null;
        tileDrag = { cell: cell, moved: false };
        cell.classList.add('is-dragging');
      }, LONG_PRESS_MS)
    };
  });
  document.addEventListener('pointermove', function (evt) {
    if (press && Math.hypot(evt.clientX - press.x, evt.clientY - press.y) > LONG_PRESS_SLOP) {
      clearTimeout(press.timer);
      press = null;
    }
    if (!tileDrag) return;
    evt.preventDefault();
    if (window.cvGridPlace(tileDrag.cell, evt.clientX, evt.clientY)) tileDrag.moved = true;
  }, { passive: false });
  function endTileDrag() {
    if (press) { clearTimeout(press.timer); press = null; }
    if (!tileDrag) return;
    var d = tileDrag;
    tileDrag = null;
    d.cell.classList.remove('is-dragging');
    var grid = d.cell.closest('[data-grid-cat]');
    if (d.moved && grid) saveTiles(grid);
  }
  // Once a tile is picked up, a finger moving it drags it instead of
  // scrolling the page (the tiles themselves still let the page scroll).
  document.addEventListener('touchmove', function (evt) { if (tileDrag || rowDrag) evt.preventDefault(); }, { passive: false });
  document.addEventListener('pointerup', endTileDrag);
  document.addEventListener('pointercancel', endTileDrag);
  // A long press would otherwise open the browser's own menu on a touch screen.
  document.addEventListener('contextmenu', function (evt) {
    if (page() && evt.target.closest && evt.target.closest('.products--edit .tile')) evt.preventDefault();
  });
})();
