// The sale screen's tile grid as a live page: category popup, search,
// category tabs that fit their strip, the change watcher that refreshes the
// grid when the catalogue changed elsewhere, keeping the place across
// refreshes, and the in-place edit mode a long press starts. Inert on pages
// without the sale screen's grid.
(function () {
  'use strict';

  var LONG_PRESS_MS = 500, LONG_PRESS_SLOP = 10, DRAG_START = 3, EDGE_SCROLL = 40, EDGE_STEP = 10;
  var POLL_MS = 5000, POLL_TIMEOUT_MS = 10000, BACKOFF_MS = 15000, OWN_WRITE_LAPSE_MS = 15000, PLACE_MS = 10000;

  function sale() { return document.getElementById('sale-screen'); }
  function root() { var s = sale(); return s ? s.querySelector('.products:not(.products--edit)') : null; }
  function rtl() { return document.documentElement.dir === 'rtl'; }
  function text(key) { var s = sale(); return s ? s.getAttribute('data-' + key) || '' : ''; }

  function alertLine(message) {
    var a = document.getElementById('pos-alert');
    if (!a) return;
    a.textContent = message;
    a.hidden = !message;
  }

  // --- Category popup -------------------------------------------------------

  document.addEventListener('click', function (evt) {
    var tile = evt.target.closest && evt.target.closest('.category-tile');
    if (!tile || !sale()) return;
    var modal = document.getElementById('category-items-modal');
    if (!modal) return;
    var name = tile.querySelector('.category-tile-name');
    document.getElementById('category-items-modal-name').textContent = name ? name.textContent : '';
    modal.setAttribute('data-category-id', tile.getAttribute('data-category-id') || '');
    var body = document.getElementById('category-items-modal-body');
    body.innerHTML = '';
    var p = document.createElement('p');
    p.className = 'muted';
    p.textContent = text('loading');
    body.appendChild(p);
    var filter = modal.querySelector('[data-popup-filter]');
    if (filter) filter.value = '';
    // Not modal: the till's on-screen keyboard stays usable.
    if (!modal.open) modal.show();
  });

  function popupFailed(evt) {
    var t = evt.detail && evt.detail.target;
    if (!t || t.id !== 'category-items-modal-body') return;
    t.innerHTML = '';
    var p = document.createElement('p');
    p.className = 'line-note';
    p.setAttribute('role', 'alert');
    p.textContent = text('error');
    t.appendChild(p);
  }
  document.addEventListener('htmx:responseError', popupFailed);
  document.addEventListener('htmx:sendError', popupFailed);

  // The popup is a step on the way to a sale line: it closes once one of its
  // tiles has answered or the code box has, and on Escape, handing the focus
  // back to the code box for the next scan.
  function closePopup() {
    var modal = document.getElementById('category-items-modal');
    if (!modal || !modal.open) return false;
    modal.close();
    var code = document.getElementById('scan-code');
    if (code) code.focus();
    return true;
  }
  document.addEventListener('htmx:afterRequest', function (evt) {
    var elt = evt.detail && evt.detail.elt;
    if (!elt || !elt.closest || !evt.detail.successful) return;
    if (elt.id === 'scan-form' || (elt.closest('#category-items-modal') && elt.classList.contains('tile'))) closePopup();
  });

  // --- Paged grids ------------------------------------------------------------
  //
  // The all-items grid and a category's popup take their tiles a page at a
  // time, each page in a box of its own with the grid's columns (the browser
  // then lays out a new page alone, not every tile before it again, and
  // leaves the boxes out of view out of its drawing). The tiles run on as in
  // one grid only while every box but the last holds whole rows: the cells
  // past a box's last whole row move on to the front of the next box when a
  // page arrives, and along every box when the number of columns changes or
  // a cell is moved. Cells only ever move on, so the order is kept.

  function pageBoxes(grid) { return grid ? grid.querySelectorAll(':scope > .tile-page') : []; }
  function isPageBox(el) { return !!(el && el.classList && el.classList.contains('tile-page')); }
  // The grid's columns as laid out (its boxes have the same; a box out of
  // view is not laid out); 0 while the grid is not (hidden).
  function columnsOf(grid) {
    var tracks = window.getComputedStyle(grid).gridTemplateColumns;
    return /^\d[\d.]*px( \d[\d.]*px)*$/.test(tracks) ? tracks.split(' ').length : 0;
  }
  function carryOn(box, next, cols) {
    var cells = box.children;
    var extra = cells.length % cols;
    if (!extra) return;
    var moving = Array.prototype.slice.call(cells, cells.length - extra);
    next.prepend.apply(next, moving);
  }
  function evenPages(grid) {
    var boxes = pageBoxes(grid);
    var cols = boxes.length > 1 ? columnsOf(grid) : 0;
    for (var i = 0; cols && i < boxes.length - 1; i++) carryOn(boxes[i], boxes[i + 1], cols);
  }
  // A grid's boxes are evened out again when its width changes, not when it
  // grows taller by a page.
  var gridWidths = new WeakMap();
  var pagedGrids = typeof ResizeObserver === 'function' ? new ResizeObserver(function (entries) {
    entries.forEach(function (e) {
      var width = Math.round(e.contentRect.width);
      if (gridWidths.get(e.target) === width) return;
      gridWidths.set(e.target, width);
      evenPages(e.target);
    });
  }) : null;
  document.addEventListener('htmx:load', function (evt) {
    var box = evt.target;
    var before = isPageBox(box) ? box.previousElementSibling : null;
    if (!isPageBox(before)) return;
    var cols = columnsOf(box.parentNode);
    if (cols) carryOn(before, box, cols);
    if (pagedGrids) pagedGrids.observe(box.parentNode);
  });

  // The popup's filter. A category the popup holds whole on one page is
  // filtered where it stands; one of more pages (loaded or still to come) or
  // that the till filtered already is filtered by the till, which looks
  // through the whole category, a moment after the last keystroke. (Hiding
  // tiles across pages would leave the pages out of view as tall as they
  // were until the browser draws them again.)
  var FILTER_MS = 300, filterTimer = null;
  function popupItems() {
    var body = document.getElementById('category-items-modal-body');
    return body ? body.querySelector('.category-items') : null;
  }
  function popupFilter() { return document.querySelector('#category-items-modal [data-popup-filter]'); }
  function filteredByTill(items) {
    return !!(items.getAttribute('data-query') || items.querySelector('#category-items-more') ||
      pageBoxes(items.querySelector('.tile-grid')).length > 1);
  }
  function askTillToFilter(q) {
    var modal = document.getElementById('category-items-modal');
    if (!modal || !modal.open || !window.htmx) return;
    var url = '/ui/buttons/category?id=' + encodeURIComponent(modal.getAttribute('data-category-id') || '');
    if (q) url += '&q=' + encodeURIComponent(q);
    window.htmx.ajax('GET', url, { target: '#category-items-modal-body', swap: 'innerHTML' });
  }
  function filterPopup(input) {
    var q = input.value.trim();
    var items = popupItems();
    var none = document.getElementById('category-items-modal-none');
    clearTimeout(filterTimer);
    if (!items || filteredByTill(items)) {
      if (none) none.hidden = true;
      filterTimer = setTimeout(function () { askTillToFilter(q); }, FILTER_MS);
      return;
    }
    var lower = q.toLowerCase(), shown = 0;
    items.querySelectorAll('.tile').forEach(function (tile) {
      var hit = !lower || (tile.getAttribute('data-name') || '').toLowerCase().indexOf(lower) !== -1;
      tile.closest('.tile-cell').hidden = !hit;
      if (hit) shown++;
    });
    if (none) none.hidden = shown !== 0;
  }
  // An answer for another text than the box holds now (typing went on while
  // it travelled) is not shown; unless the popup shows the box's own answer
  // already, that is asked for instead.
  document.addEventListener('htmx:beforeSwap', function (evt) {
    var t = evt.detail && evt.detail.target;
    var filter = popupFilter();
    var info = evt.detail && evt.detail.pathInfo;
    if (!t || t.id !== 'category-items-modal-body' || !filter || !info) return;
    var path = info.finalRequestPath || info.requestPath || '';
    var q = filter.value.trim();
    if ((new URL(path, location.href).searchParams.get('q') || '') === q) return;
    evt.detail.shouldSwap = false;
    var items = popupItems();
    if (!items || (items.getAttribute('data-query') || '') !== q) filterPopup(filter);
  });

  document.addEventListener('input', function (evt) {
    var t = evt.target;
    if (t && t.matches && t.matches('[data-popup-filter]')) filterPopup(t);
    if (t && t.id === 'products-search') showSearch();
  });

  // --- Search ---------------------------------------------------------------

  function showSearch() {
    var input = document.getElementById('products-search');
    var results = document.getElementById('search-results');
    var grid = document.getElementById('buttons-grid');
    if (!input || !results) return;
    var on = input.value.trim() !== '';
    results.hidden = !on;
    if (grid) grid.hidden = on;
  }

  // --- Tabs -----------------------------------------------------------------

  function selectTab(tab) {
    var strip = tab.closest('.cat-tabs');
    if (!strip) return;
    strip.querySelectorAll('[role=tab]').forEach(function (t) {
      var on = t === tab;
      t.setAttribute('aria-selected', on ? 'true' : 'false');
      var panel = document.getElementById(t.getAttribute('aria-controls'));
      if (panel) panel.hidden = !on;
    });
  }

  var moreWidth = 0;
  function fitTabs(strip) {
    var tabs = Array.prototype.filter.call(strip.querySelectorAll('[role=tab]'), function (t) { return t.id !== 'cat-tab-more'; });
    var more = document.getElementById('cat-tab-more');
    if (!tabs.length || !more) return;
    tabs.forEach(function (t) { t.hidden = false; });
    var gap = parseFloat(getComputedStyle(strip).columnGap) || 0;
    var widths = tabs.map(function (t) { return t.getBoundingClientRect().width; });
    var room = strip.clientWidth;
    var sum = widths.reduce(function (a, w) { return a + w; }, 0) + gap * (tabs.length - 1);
    if (sum <= room + 0.5) { more.hidden = true; return; }
    if (!moreWidth) { more.hidden = false; moreWidth = more.getBoundingClientRect().width || 56; }
    var used = moreWidth, fit = 0;
    for (var i = 0; i < tabs.length; i++) {
      var need = widths[i] + gap;
      if (used + need > room + 0.5) break;
      used += need;
      fit++;
    }
    var selected = tabs.findIndex(function (t) { return t.getAttribute('aria-selected') === 'true'; });
    if (selected >= fit && fit > 0) {
      strip.insertBefore(tabs[selected], tabs[0]);
      fitTabs(strip);
      return;
    }
    tabs.forEach(function (t, j) { t.hidden = j >= fit; });
    more.hidden = false;
  }

  // The page's one tab strip: the strip that holds the "..." button, found
  // by its id, since a look for it through the grid's tiles would take
  // longer with every page of them.
  function tabStrip() {
    var more = document.getElementById('cat-tab-more');
    return more && more.closest('.products .cat-tabs');
  }
  function fitAll() { var strip = tabStrip(); if (strip) fitTabs(strip); }
  // Whether an answer htmx put in the page holds the tab strip (only then
  // can the tabs it holds have changed; a change of its width alone is the
  // resize observer's).
  function bringsStrip(elt, strip) { return !!(strip && elt && elt.contains && elt.contains(strip)); }

  document.addEventListener('click', function (evt) {
    var t = evt.target.closest && evt.target.closest('.products .cat-tab');
    if (!t || editing) return;
    if (t.id === 'cat-tab-more') {
      var sheet = document.getElementById('category-overflow-dialog');
      if (sheet && !sheet.open) sheet.show();
      var first = sheet && sheet.querySelector('button');
      if (first) first.focus();
      return;
    }
    selectTab(t);
  });
  document.addEventListener('click', function (evt) {
    var c = evt.target.closest && evt.target.closest('#category-overflow-dialog [data-tab]');
    if (!c) return;
    var tab = document.getElementById(c.getAttribute('data-tab'));
    if (tab) {
      var strip = tab.closest('.cat-tabs');
      var firstTab = strip.querySelector('[role=tab]');
      strip.insertBefore(tab, firstTab);
      selectTab(tab);
      fitTabs(strip);
    }
    document.getElementById('category-overflow-dialog').close();
    var more = document.getElementById('cat-tab-more');
    if (more) more.focus();
  });
  document.addEventListener('keydown', function (evt) {
    var t = evt.target;
    if (evt.key === 'Escape') {
      // Escape in the move sheet closes the sheet, not the edit mode.
      var moving = document.getElementById('tile-move-dialog');
      if (moving && moving.open) { moving.close(); evt.preventDefault(); return; }
      var sheet = document.getElementById('category-overflow-dialog');
      if (sheet && sheet.open) { sheet.close(); var more = document.getElementById('cat-tab-more'); if (more) more.focus(); }
      if (closePopup()) { evt.preventDefault(); return; }
      if (editing) stopEdit();
      return;
    }
    if (!t || !t.matches || !t.matches('.products .cat-tab') || (evt.key !== 'ArrowLeft' && evt.key !== 'ArrowRight')) return;
    var tabs = Array.prototype.filter.call(t.parentNode.querySelectorAll('.cat-tab'), function (x) { return !x.hidden; });
    var i = tabs.indexOf(t);
    var step = (evt.key === 'ArrowRight') !== rtl() ? 1 : -1;
    var next = tabs[(i + step + tabs.length) % tabs.length];
    if (next) { next.focus(); evt.preventDefault(); }
  });
  if (typeof ResizeObserver === 'function') {
    var ro = new ResizeObserver(fitAll);
    document.addEventListener('htmx:load', function (evt) {
      var strip = tabStrip();
      if (bringsStrip(evt.target, strip)) ro.observe(strip);
    });
  }

  // --- Keeping the place across refreshes -------------------------------------

  var place = null;
  document.addEventListener('htmx:beforeSwap', function (evt) {
    var t = evt.detail.target;
    if (!t || !t.classList || !t.classList.contains('products') || !sale()) return;
    var tab = t.querySelector('.cat-tab[aria-selected=true]');
    var area = document.getElementById('products-area');
    var search = document.getElementById('products-search');
    place = { tab: tab ? tab.id : '', query: search ? search.value : '', scroll: area ? area.scrollTop : 0, at: Date.now() };
    var v = evt.detail.xhr && evt.detail.xhr.getResponseHeader('X-CV-Sell-Version');
    if (v) { rendered = v; refreshedAt = Date.now(); }
  });
  document.addEventListener('htmx:afterSettle', function (evt) {
    var t = evt.detail.elt;
    if (!place || !t || !t.classList || !t.classList.contains('products')) return;
    var p = place;
    place = null;
    var tab = p.tab && document.getElementById(p.tab);
    if (tab) selectTab(tab);
    var search = document.getElementById('products-search');
    if (search && p.query) {
      search.value = p.query;
      if (window.htmx) window.htmx.trigger(search, 'search');
      showSearch();
    }
    var nowTab = document.querySelector('#sale-screen .cat-tab[aria-selected=true]');
    if ((nowTab ? nowTab.id : '') === p.tab && Date.now() - p.at < PLACE_MS && !p.query) {
      var area = document.getElementById('products-area');
      if (area) area.scrollTop = p.scroll;
    }
    fitAll();
  });

  // --- The change watcher -----------------------------------------------------

  var rendered = null, refreshedAt = 0, askedAt = 0, polling = false, pointerDown = false;
  var ownWrites = [];

  // The designer's copy of the panel moves and saves its tiles the same way.
  window.cvGridPlace = function (cell, x, y) { return placeCell(cell, x, y); };

  window.cvSellWatcher = {
    // Called before a script's own catalogue save; the answer is called with
    // the new version (or nothing) when the save ends.
    ownWrite: function () {
      var mark = { at: Date.now() };
      ownWrites.push(mark);
      return function (version) {
        ownWrites = ownWrites.filter(function (m) { return m !== mark; });
        if (version !== undefined && version !== null) rendered = String(version);
      };
    }
  };

  function busy() {
    var now = Date.now();
    ownWrites = ownWrites.filter(function (m) { return now - m.at < OWN_WRITE_LAPSE_MS; });
    if (pointerDown || ownWrites.length || editing || dragging) return true;
    if (document.querySelector('dialog[open]')) return true;
    var search = document.getElementById('products-search');
    var results = document.getElementById('search-results');
    return !!((search && search.value.trim()) || (results && !results.hidden));
  }

  function poll() {
    var r = root();
    if (!r || polling || document.hidden) return;
    if (rendered === null) rendered = r.getAttribute('data-sell-version');
    if (askedAt && Date.now() - askedAt < BACKOFF_MS && refreshedAt < askedAt) return;
    polling = true;
    var ctrl = new AbortController();
    var timer = setTimeout(function () { ctrl.abort(); }, POLL_TIMEOUT_MS);
    fetch('/ui/buttons/version', { credentials: 'same-origin', signal: ctrl.signal, cache: 'no-store' })
      .then(function (res) { return res.ok ? res.json() : null; })
      .then(function (body) {
        if (body && body.data && typeof body.data.locked === 'boolean') setLocked(body.data.locked);
        var v = body && body.data && body.data.version;
        if (v === undefined || v === null || String(v) === String(rendered) || busy()) return;
        askedAt = Date.now();
        if (window.htmx) window.htmx.trigger(document.body, 'buttons-changed');
      })
      .catch(function () { /* the next tick tries again */ })
      .then(function () { clearTimeout(timer); polling = false; });
  }
  setInterval(poll, POLL_MS);
  document.addEventListener('visibilitychange', function () { if (!document.hidden) poll(); });
  document.addEventListener('pointerdown', function () { pointerDown = true; }, true);
  document.addEventListener('pointerup', function () { pointerDown = false; }, true);
  document.addEventListener('pointercancel', function () { pointerDown = false; }, true);

  // --- In-place edit mode -------------------------------------------------------

  var editing = false, dragging = null, moved = false, press = null, swallowNext = false;

  function grid() { var r = root(); return r ? r.querySelector('#buttons-grid') : null; }

  // A till whose main till is away keeps its grid as it is: the mode does
  // not start, and a lock arriving during the mode ends it unsaved.
  function locked() { var s = sale(); return !!(s && s.hasAttribute('data-sync-locked')); }
  function setLocked(on) {
    var s = sale();
    if (!s || on === locked()) return;
    if (on) s.setAttribute('data-sync-locked', ''); else s.removeAttribute('data-sync-locked');
    if (on && editing) lockArrived();
  }
  function lockArrived() {
    var s = sale();
    if (s) s.setAttribute('data-sync-locked', '');
    moved = false;
    stopEdit();
    alertLine(text('locked'));
    if (window.htmx) window.htmx.trigger(document.body, 'buttons-changed');
  }
  // The main till did not answer a forwarded save.
  function mainTillAway(status) { return status === 502; }

  function startEdit() {
    var r = root();
    var tpl = document.getElementById('tile-badges-tpl');
    if (!r || editing) return;
    if (locked()) { alertLine(text('locked')); return; }
    if (!tpl) {
      var lock = text('locked');
      if (lock) alertLine(lock);
      return;
    }
    editing = true;
    moved = false;
    r.classList.add('products--jiggle');
    r.querySelectorAll('.tile-cell').forEach(function (cell) {
      var tile = cell.querySelector('.tile');
      if (!tile || cell.querySelector('.tile-badges')) return;
      var html = tpl.innerHTML.split('__cv_item_id__').join(encodeURIComponent(tile.getAttribute('data-item-id') || ''))
        .split('__cv_item_label__').join((tile.getAttribute('data-name') || '').replace(/[&<>"']/g, function (c) {
          return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
        }));
      var holder = document.createElement('div');
      holder.innerHTML = html;
      var badges = holder.firstElementChild;
      if (badges) {
        // A hide or remove saves a pending move first; a move to another
        // category does so once the category is chosen.
        badges.addEventListener('click', function (e) {
          if (moved && !(e.target.closest && e.target.closest('[data-tile-move]'))) saveOrder();
        }, true);
        cell.appendChild(badges);
        if (window.htmx) window.htmx.process(badges);
      }
    });
    var done = document.createElement('button');
    done.type = 'button';
    done.className = 'btn btn-primary edit-done';
    done.setAttribute('data-testid', 'edit-done');
    done.textContent = text('done');
    done.addEventListener('click', function (e) { e.stopPropagation(); stopEdit(); });
    r.insertBefore(done, r.firstChild);
    window.dispatchEvent(new CustomEvent('cv-jiggle-change', { detail: { active: true } }));
  }

  function stopEdit() {
    var r = root();
    if (!editing) return;
    editing = false;
    if (r) {
      r.classList.remove('products--jiggle');
      r.querySelectorAll('.tile-badges').forEach(function (b) { b.remove(); });
      var done = r.querySelector('.edit-done');
      if (done) done.remove();
      var sheet = document.getElementById('tile-move-dialog');
      if (sheet && sheet.open) sheet.close();
    }
    window.dispatchEvent(new CustomEvent('cv-jiggle-change', { detail: { active: false } }));
    if (moved) saveOrder();
  }

  // Moves a dragged tile's cell before or after the cell of its own grid
  // under the pointer (reading order follows the page's direction); true
  // when it moved.
  function placeCell(cell, x, y) {
    if (!movable(cell)) return false;
    var paged = isPageBox(cell.parentNode);
    var gridCat = paged ? cell.parentNode.parentNode : cell.parentNode;
    var cells = gridCat.querySelectorAll(paged ? ':scope > .tile-page > .tile-cell' : ':scope > .tile-cell');
    return Array.prototype.some.call(cells, function (other) {
      if (other === cell) return false;
      var r = other.getBoundingClientRect();
      if (y < r.top || y > r.bottom || x < r.left || x > r.right) return false;
      var mid = r.left + r.width / 2;
      var after = rtl() ? x < mid : x > mid;
      other.parentNode.insertBefore(cell, after ? other.nextSibling : other);
      if (paged) evenPages(gridCat);
      return true;
    });
  }

  // The all-items grid, and the chip it shows ("all" for every item).
  function allItemsGrid() { var r = root(); return r ? r.querySelector('#buttons-grid-all') : null; }
  function chipShown() {
    var input = document.getElementById('browsing-chip-input');
    return input ? input.value : 'all';
  }
  // Under "All" the all-items grid is every item by name: a move there would
  // say nothing of the grid's order, so its tiles stay put (the mode's badges
  // still work). Under a category's chip they move within the category.
  function movable(cell) {
    var all = allItemsGrid();
    return !(all && all.contains(cell) && chipShown() === 'all');
  }

  // The codes of the whole grid, each category grid's tiles dealt in their new
  // order into the global positions that grid already held.
  function orderedCodes(g) {
    var slots = [];
    var ok = true;
    g.querySelectorAll('[data-grid-cat]').forEach(function (cat) {
      var tiles = Array.prototype.map.call(cat.querySelectorAll(':scope > .tile-cell > .tile'), function (t) { return t; });
      var positions = tiles.map(function (t) { return parseInt(t.getAttribute('data-pos'), 10); }).sort(function (a, b) { return a - b; });
      tiles.forEach(function (t, i) {
        if (isNaN(positions[i])) ok = false;
        slots.push({ pos: positions[i], code: t.getAttribute('data-code') });
      });
    });
    var seen = {};
    slots.forEach(function (s) { if (seen[s.pos]) ok = false; seen[s.pos] = true; });
    if (!ok) return Array.prototype.map.call(g.querySelectorAll('.tile'), function (t) { return t.getAttribute('data-code'); });
    return slots.sort(function (a, b) { return a.pos - b.pos; }).map(function (s) { return s.code; });
  }

  // One catalogue save of the edit mode through the shared post-with-
  // elevation routine; resolves with true when it was stored. A refusal shows
  // its text in the alert line, a lost answer the network text.
  function editSave(url, fields) {
    var release = window.cvSellWatcher.ownWrite();
    var post = window.cvPostWithElevation ? window.cvPostWithElevation(url, fields)
      : fetch(url, { method: 'POST', credentials: 'same-origin', body: new URLSearchParams(fields) });
    return post.then(function (res) {
      release(res.headers.get('X-CV-Sell-Version'));
      if (res.ok) return true;
      if (mainTillAway(res.status)) { lockArrived(); return false; }
      return res.text().then(function (t) {
        var div = document.createElement('div');
        div.innerHTML = t;
        alertLine(div.textContent.trim());
        return false;
      });
    }, function () {
      release();
      alertLine(text('network'));
      return false;
    });
  }

  function refreshGrid() { if (window.htmx) window.htmx.trigger(document.body, 'buttons-changed'); }

  // Saves a pending move once; resolves when done (at once when nothing moved).
  // Without keepGrid the grid is refreshed afterwards.
  function saveOrder(keepGrid) {
    if (!moved || !grid()) return Promise.resolve(true);
    moved = false;
    // The all-items grid under a chip holds one category's tiles (as far as
    // its pages have come): those alone, in their new order, which the till
    // deals into the places they hold on the whole grid.
    var all = allItemsGrid();
    var fields = all
      ? Array.prototype.map.call(all.querySelectorAll('.tile'), function (t) { return ['codes', t.getAttribute('data-code')]; })
        .concat([['scope', 'subset']])
      : orderedCodes(grid()).map(function (c) { return ['codes', c]; });
    return editSave('/api/buttons/reorder', fields).then(function (ok) {
      if (!keepGrid || !ok) refreshGrid();
      return ok;
    });
  }

  // Moves the tile's item to another category: a pending move is saved
  // first, then the grid is refreshed with the item in its new place.
  function moveToCategory(tile, categoryId) {
    var item = tile.getAttribute('data-item-id') || '';
    saveOrder(true).then(function (ok) {
      if (!ok) return;
      return editSave('/api/buttons/recategorize', [['item_id', item], ['category_id', categoryId]]).then(function () {
        if (!locked()) refreshGrid();
      });
    });
  }

  function categoryOfGrid(tile) {
    var g = tile.closest('[data-grid-cat]');
    return g ? g.getAttribute('data-grid-cat') : null;
  }

  var movingTile = null;
  document.addEventListener('click', function (evt) {
    var badge = evt.target.closest && evt.target.closest('#sale-screen .products [data-tile-move]');
    if (!badge || !editing) return;
    var sheet = document.getElementById('tile-move-dialog');
    var tile = badge.closest('.tile-cell') && badge.closest('.tile-cell').querySelector('.tile');
    if (!sheet || !tile) return;
    movingTile = tile;
    var own = categoryOfGrid(tile);
    sheet.querySelectorAll('[data-category-id]').forEach(function (c) {
      var mine = c.getAttribute('data-category-id') === own;
      c.disabled = mine;
      if (mine) c.setAttribute('aria-current', 'true'); else c.removeAttribute('aria-current');
    });
    // Modal: the choice is about this one tile, nothing else is touched meanwhile.
    if (!sheet.open) sheet.showModal();
    var first = sheet.querySelector('[data-category-id]:not([disabled])');
    if (first) first.focus();
  });
  document.addEventListener('click', function (evt) {
    var sheet = document.getElementById('tile-move-dialog');
    if (!sheet || !evt.target.closest || !sheet.contains(evt.target)) return;
    var choice = evt.target.closest('[data-category-id]');
    var cancel = evt.target.closest('[data-tile-move-cancel]');
    if (!choice && !cancel) return;
    sheet.close();
    var tile = movingTile;
    movingTile = null;
    if (choice && tile && !choice.disabled) moveToCategory(tile, choice.getAttribute('data-category-id'));
  });

  document.addEventListener('pointerdown', function (evt) {
    var tile = evt.target.closest && evt.target.closest('#sale-screen .products .tile');
    if (!tile || evt.button > 0) return;
    if (editing) {
      if (evt.target.closest('.tile-badges')) return;
      dragging = { tile: tile, cell: tile.closest('.tile-cell'), x: evt.clientX, y: evt.clientY, started: false };
      return;
    }
    press = {
      x: evt.clientX, y: evt.clientY, at: evt.timeStamp,
      timer: setTimeout(longPressed, LONG_PRESS_MS)
    };
  });
  document.addEventListener('pointermove', function (evt) {
    if (press && Math.hypot(evt.clientX - press.x, evt.clientY - press.y) > LONG_PRESS_SLOP) {
      clearTimeout(press.timer);
      press = null;
    }
    if (!dragging) return;
    if (!dragging.started) {
      if (Math.hypot(evt.clientX - dragging.x, evt.clientY - dragging.y) < DRAG_START) return;
      dragging.started = true;
      dragging.cell.classList.add('is-dragging');
    }
    evt.preventDefault();
    if (placeCell(dragging.cell, evt.clientX, evt.clientY)) moved = true;
    var area = document.getElementById('products-area');
    if (area) {
      var ar = area.getBoundingClientRect();
      if (evt.clientY - ar.top < EDGE_SCROLL) area.scrollTop -= EDGE_STEP;
      if (ar.bottom - evt.clientY < EDGE_SCROLL) area.scrollTop += EDGE_STEP;
    }
  }, { passive: false });
  // The category of the tab under the pointer, when it is not the tile's own.
  function tabCategoryAt(tile, x, y) {
    var hit = document.elementFromPoint(x, y);
    var tab = hit && hit.closest && hit.closest('.products .cat-tab:not(.cat-tab-more)');
    if (!tab || !tab.id || tab.id.indexOf('cat-tab-') !== 0) return null;
    var id = tab.id.slice('cat-tab-'.length);
    if (id === 'uncategorized') id = '';
    return id === categoryOfGrid(tile) ? null : id;
  }
  function longPressed() {
    if (press) clearTimeout(press.timer);
    press = null;
    swallowNext = true;
    startEdit();
  }
  function endPress(evt) {
    // A busy page can run the press's timer only after the finger has
    // lifted: a press held long enough is a long press all the same.
    if (press && evt && evt.type === 'pointerup' && evt.timeStamp - press.at >= LONG_PRESS_MS) longPressed();
    if (press) { clearTimeout(press.timer); press = null; }
    if (dragging) {
      var d = dragging;
      dragging = null;
      d.cell.classList.remove('is-dragging');
      var target = d.started && evt && evt.type === 'pointerup' ? tabCategoryAt(d.tile, evt.clientX, evt.clientY) : null;
      if (target !== null) moveToCategory(d.tile, target);
    }
  }
  document.addEventListener('pointerup', endPress);
  document.addEventListener('pointercancel', endPress);
  document.addEventListener('contextmenu', function (evt) {
    var tile = evt.target.closest && evt.target.closest('#sale-screen .products .tile');
    if (!tile) return;
    evt.preventDefault();
    startEdit();
  });

  // While the mode is on a tap never sells; a tap outside the grid ends it.
  document.addEventListener('click', function (evt) {
    var inTile = evt.target.closest && evt.target.closest('#sale-screen .products .tile');
    if (swallowNext && inTile) { swallowNext = false; evt.preventDefault(); evt.stopImmediatePropagation(); return; }
    swallowNext = false;
    if (!editing) return;
    if (inTile) { evt.preventDefault(); evt.stopImmediatePropagation(); return; }
    var r = root();
    if (r && !r.contains(evt.target) && !(evt.target.closest && evt.target.closest('#elevation-modal'))) stopEdit();
  }, true);
  // A badge's save the main till did not answer: the lock has arrived.
  document.addEventListener('htmx:responseError', function (evt) {
    var elt = evt.detail && evt.detail.elt;
    var xhr = evt.detail && evt.detail.xhr;
    if (elt && elt.closest && elt.closest('#sale-screen .tile-badges') && xhr && mainTillAway(xhr.status)) lockArrived();
  });
  // htmx listens on the tile itself; a swallowed click must not reach it.
  document.addEventListener('htmx:confirm', function (evt) {
    var elt = evt.detail && evt.detail.elt;
    if (editing && elt && elt.classList && elt.classList.contains('tile')) evt.preventDefault();
  });
  document.addEventListener('keydown', function (evt) {
    if (!editing || (evt.key !== 'ArrowLeft' && evt.key !== 'ArrowRight')) return;
    var tile = evt.target.closest && evt.target.closest('.tile');
    if (!tile) return;
    var cell = tile.closest('.tile-cell');
    if (!cell || !movable(cell)) return;
    var forward = (evt.key === 'ArrowRight') !== rtl();
    var sib = forward ? cell.nextElementSibling : cell.previousElementSibling;
    // In a paged grid the next cell may be the first of the next box.
    var box = cell.parentNode;
    var paged = isPageBox(box);
    if (!sib && paged) {
      var nextBox = forward ? box.nextElementSibling : box.previousElementSibling;
      if (isPageBox(nextBox)) sib = forward ? nextBox.firstElementChild : nextBox.lastElementChild;
    }
    if (!sib) return;
    sib.parentNode.insertBefore(cell, forward ? sib.nextSibling : sib);
    if (paged) evenPages(box.parentNode);
    moved = true;
    tile.focus();
    evt.preventDefault();
  });
  window.addEventListener('pagehide', function () { if (moved) saveOrder(); });
  // A chip tapped is the chip shown: pressed, and the one a refresh of the
  // grid asks for again. A pending move of the chip left is saved first.
  document.addEventListener('htmx:beforeRequest', function (evt) {
    var elt = evt.detail && evt.detail.elt;
    if (!elt || !elt.classList || !elt.classList.contains('chip') || !elt.hasAttribute('data-chip')) return;
    if (moved) saveOrder();
    var row = elt.closest('#browsing-category-chips');
    if (row) row.querySelectorAll('.chip').forEach(function (c) { c.setAttribute('aria-pressed', c === elt ? 'true' : 'false'); });
    var input = document.getElementById('browsing-chip-input');
    if (input) input.value = elt.getAttribute('data-chip');
  });
  // A refreshed grid has no badges: the mode ends with it.
  document.addEventListener('htmx:afterSwap', function (evt) {
    var t = evt.detail.target;
    if (editing && t && t.classList && t.classList.contains('products')) { editing = false; }
  });

  document.addEventListener('htmx:load', function (evt) {
    var strip = tabStrip();
    if (bringsStrip(evt.target, strip)) fitTabs(strip);
    showSearch();
  });
})();
