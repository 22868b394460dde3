// The stock screen: search and category filter over the table, the
// receive/adjust dialog, and the stock-take (count sheet, review, apply).
// The till sends the table and the sheet a page of items at a time (the next
// when the end comes into view); a list the page holds whole is filtered
// where it stands, any other by the till, which looks through every item.
// Listeners sit on the document once, so the page works the same loaded
// whole or swapped into the items panel.
(function () {
  if (window.cvInventoryReady) return;
  window.cvInventoryReady = true;

  // Typed counts by row key, each with its row's item, variant, name and
  // balance: they survive filtering, pages the till sends again, and failures.
  var counts = {};
  var counting = false;  // a stock-take is open in the table card

  function page() { return document.getElementById('inventory-page'); }
  function msg(name) { var p = page(); return p ? (p.getAttribute('data-msg-' + name) || '') : ''; }
  // A number in the page's language and digits.
  function num(v) {
    var digits = Array.from((page() && page().getAttribute('data-digits')) || '0123456789');
    var text = String(Math.round(v * 1000) / 1000);
    if (digits.length !== 10) return text;
    return text.replace(/[0-9]/g, function (d) { return digits[+d]; });
  }
  function fill(text, values) {
    // One pass, so a value holding "{location}" is never replaced again.
    return text.replace(/\{(\w+)\}/g, function (all, key) {
      if (!(key in values)) return all;
      return typeof values[key] === 'number' ? num(values[key]) : String(values[key]);
    });
  }
  function card() { return document.getElementById('stock-table-card'); }
  function lowCard() { return document.getElementById('low-stock-card'); }
  function result(text) {
    var el = page() && page().querySelector('[data-inventory-result]');
    if (!el) return;
    el.textContent = text || '';
    el.hidden = !text;
  }

  // --- Search and category filter ------------------------------------------
  function descendants(root) {
    var out = {}, nodes = [];
    try { nodes = JSON.parse(document.getElementById('inventory-category-nodes').textContent || '[]'); } catch (e) { nodes = []; }
    out[root] = true;
    var grew = true;
    while (grew) {
      grew = false;
      nodes.forEach(function (n) {
        if (!out[n.id] && out[n.parentId]) { out[n.id] = true; grew = true; }
      });
    }
    return out;
  }
  function searchText() { var p = page(); return p ? (p.querySelector('[data-inventory-search]').value || '').trim() : ''; }
  function categoryChosen() { var p = page(); return p ? p.querySelector('[data-inventory-category]').value : ''; }
  // The list the search and category act on: the sheet while counting, else
  // the stock table; null when it shows neither.
  function shownList() {
    var c = card();
    if (!c) return null;
    return c.querySelector('[data-stock-take-sheet]') || c.querySelector('.stock-table');
  }
  // The whole list, as the till sent it without a filter: nothing is left to
  // ask for.
  function wholeHere(list) {
    return !!list && !list.getAttribute('data-query') && !list.getAttribute('data-category') && !list.querySelector('.list-more-row');
  }
  function applyFilter() {
    var p = page();
    if (!p || !wholeHere(shownList())) return;
    var q = searchText().toLowerCase();
    var cat = categoryChosen();
    var within = cat ? descendants(cat) : null;
    p.querySelectorAll('.stock-row, .stock-take-row').forEach(function (row) {
      var name = (row.getAttribute('data-name') || '').toLowerCase();
      var sku = (row.getAttribute('data-sku') || '').toLowerCase();
      var hit = !q || name.indexOf(q) >= 0 || sku.indexOf(q) >= 0;
      if (within && !within[row.getAttribute('data-category') || '']) hit = false;
      row.hidden = !hit;
    });
  }
  function filterQuery() {
    return 'q=' + encodeURIComponent(searchText()) + '&category=' + encodeURIComponent(categoryChosen());
  }
  function askTill() {
    var list = shownList();
    if (!list || !window.htmx) return;
    if (list.matches('[data-stock-take-sheet]')) {
      window.htmx.ajax('GET', '/ui/inventory/stock-take/rows?location_id=' + encodeURIComponent(sheet().getAttribute('data-location-id')) + '&' + filterQuery(),
        { target: list, swap: 'outerHTML' });
      return;
    }
    window.htmx.ajax('GET', '/ui/inventory/stock-table?' + filterQuery(), { target: '#stock-table-card', swap: 'innerHTML' });
  }
  // A list the page holds whole is filtered at once; any other is asked of
  // the till a moment after the last keystroke (a category at once).
  var FILTER_MS = 300, filterTimer = null;
  function filterChanged(wait) {
    clearTimeout(filterTimer);
    if (wholeHere(shownList())) return applyFilter();
    filterTimer = setTimeout(askTill, wait);
  }
  // An answer for another filter than the page holds now (typing went on
  // while it travelled) is not shown; unless the list shows the filter's own
  // answer already, that is asked for instead.
  document.addEventListener('htmx:beforeSwap', function (e) {
    var t = e.detail && e.detail.target;
    var info = e.detail && e.detail.pathInfo;
    if (!t || !info || e.detail.xhr.status >= 400) return;
    if (t !== card() && !(t.matches && t.matches('[data-stock-take-sheet]'))) return;
    var path = info.finalRequestPath || info.requestPath || '';
    if (path.indexOf('/ui/inventory/stock-table') < 0 && path.indexOf('/ui/inventory/stock-take/rows') < 0) return;
    var asked = new URL(path, location.href).searchParams;
    if ((asked.get('q') || '') === searchText() && (asked.get('category') || '') === categoryChosen()) return;
    e.detail.shouldSwap = false;
    var list = shownList();
    if (!list || list.getAttribute('data-query') !== searchText() || list.getAttribute('data-category') !== categoryChosen()) filterChanged(0);
  });
  document.addEventListener('input', function (e) {
    if (e.target.matches && e.target.matches('[data-inventory-search]')) filterChanged(FILTER_MS);
    if (e.target.matches && e.target.matches('.stock-take-count')) onCountInput(e.target);
    if (e.target.matches && e.target.matches('#receive-dialog [data-item-text]')) suggestItems(e.target.value);
  });
  document.addEventListener('change', function (e) {
    if (e.target.matches && e.target.matches('[data-inventory-category]')) filterChanged(0);
  });

  // --- Receive/adjust dialog -----------------------------------------------
  // The picker offers what the till finds for the typed text; the item of the
  // row tapped is known without asking.
  var picker = null;
  var tapped = null;  // the item of the row that opened the dialog
  function itemPicker() {
    if (!picker) picker = window.cvItemPicker.create('/api/inventory/items', function () { return document.getElementById('inventory-items'); });
    return picker;
  }
  function label(it) { return window.cvItemPicker.label(it); }
  function suggestItems(text) { itemPicker().suggest(text); }
  function openDialog(itemID, locationID, locationName, row) {
    var dlg = document.getElementById('receive-dialog');
    if (!dlg || counting || (page() && page().getAttribute('data-replica'))) return;
    var form = dlg.querySelector('[data-receive-form]');
    form.reset();
    dlg.querySelector('[data-receive-result]').textContent = '';
    var it = row ? { id: itemID, name: row.getAttribute('data-name') || '', sku: row.getAttribute('data-sku') || '' } : null;
    tapped = it;
    form.querySelector('[data-item-text]').value = it ? label(it) : '';
    form.querySelector('[data-item-id]').value = it ? it.id : '';
    syncLocations();
    var loc = form.querySelector('[data-location]');
    if (locationID) loc.value = locationID;
    var ctx = dlg.querySelector('[data-dialog-context]');
    var locName = locationName || (loc.selectedOptions[0] ? loc.selectedOptions[0].textContent : '');
    ctx.textContent = it ? fill(msg('context'), { item: it.name, location: locName }) : '';
    dlg.showModal();
    form.querySelector(it ? '[name=quantity]' : '[data-item-text]').focus();
  }
  document.addEventListener('click', function (e) {
    var t = e.target;
    if (!t.closest) return;
    var close = t.closest('[data-dialog-close]');
    if (close && close.closest('#receive-dialog, #stock-take-location-dialog')) return close.closest('dialog').close();
    var row = t.closest('#stock-table-card .stock-row, #low-stock-card .stock-row');
    if (row && !row.getAttribute('data-variant')) {
      return openDialog(row.getAttribute('data-item'), row.getAttribute('data-location'), row.getAttribute('data-location-name'), row);
    }
    if (t.closest('[data-stock-take-start]')) return startStockTake();
    if (t.closest('[data-stock-take-cancel]')) return cancelStockTake();
    if (t.closest('[data-stock-take-review-btn]')) return review(true);
    if (t.closest('[data-stock-take-back]')) return review(false);
    if (t.closest('[data-stock-take-apply]')) return confirmStrip(true);
    if (t.closest('[data-stock-take-keep]')) return confirmStrip(false);
    if (t.closest('[data-stock-take-confirm-btn]')) return applyCounts();
  });
  document.addEventListener('keydown', function (e) {
    var row = e.target.closest && e.target.closest('#stock-table-card .stock-row');
    if (row && (e.key === 'Enter' || e.key === ' ')) { e.preventDefault(); row.click(); }
    if (e.target.matches && e.target.matches('.stock-take-count') && e.key === 'Enter') {
      e.preventDefault();
      var inputs = Array.prototype.filter.call(page().querySelectorAll('.stock-take-count'), function (i) {
        return !i.closest('tr').hidden;
      });
      var next = inputs[inputs.indexOf(e.target) + 1];
      if (next) next.focus();
    }
  });
  document.addEventListener('htmx:configRequest', function (e) {
    var form = e.detail.elt;
    if (!form.matches || !form.matches('[data-receive-form]')) return;
    var text = form.querySelector('[data-item-text]').value;
    var also = tapped ? [tapped] : [];
    var it = itemPicker().named(text, also);
    if (!it) {
      e.preventDefault();
      // Typed faster than the picker asked: ask for the text itself, then
      // send again if it names an item.
      if (!itemPicker().answered(text)) {
        itemPicker().find(text, also).then(function (found) {
          if (found) form.requestSubmit();
          else form.querySelector('[data-receive-result]').textContent = msg('unknown-item');
        });
        return;
      }
      form.querySelector('[data-receive-result]').textContent = msg('unknown-item');
      return;
    }
    e.detail.parameters.item_id = it.id;
    var decimals = parseInt(page().getAttribute('data-price-decimals') || '2', 10);
    var major = (form.querySelector('[data-cost-major]').value || '').trim().replace(',', '.');
    var cost = /^\d+(\.\d+)?$/.test(major) ? Math.round(parseFloat(major) * Math.pow(10, decimals)) : '';
    e.detail.parameters.cost_price = cost === '' ? '' : String(cost);
  });
  // Refusals come as an error division with a 4xx or 5xx status: show them under the form.
  document.addEventListener('htmx:beforeSwap', function (e) {
    if (e.detail.target && e.detail.target.id === 'receive-result' && e.detail.xhr.status >= 400) {
      e.detail.shouldSwap = true;
      e.detail.isError = false;
    }
  });
  // The typed counts must survive a stock change while counting.
  document.addEventListener('htmx:beforeRequest', function (e) {
    if (counting && sheet() && e.detail.elt === card()) e.preventDefault();
  });
  document.addEventListener('htmx:afterSwap', function (e) {
    // The answer lands under the form, below the fold on a small screen:
    // brought into view above the dialog's buttons, so it is read.
    if (e.detail.target && e.detail.target.id === 'receive-result') e.detail.target.scrollIntoView({ block: 'nearest' });
    if (e.detail.target && e.detail.target.id === 'low-stock-list') {
      var badge = document.getElementById('low-stock-badge');
      var table = e.detail.target.querySelector('[data-total]');
      if (badge) badge.textContent = table ? table.getAttribute('data-total') : String(e.detail.target.querySelectorAll('.stock-row').length);
    }
    if (e.detail.target === card()) { applyFilter(); syncLocations(); }
  });
  // Rows the till sends again (a later page, another filter) show the counts
  // already typed for them.
  document.addEventListener('htmx:afterSettle', function () {
    var s = sheet();
    if (!s) return;
    s.querySelectorAll('.stock-take-row').forEach(function (row) {
      var c = counts[row.getAttribute('data-key')];
      var input = row.querySelector('.stock-take-count');
      if (!c || !input || input.value) return;
      input.value = c.text;
      if (c.value === null) {
        row.classList.add('is-invalid');
        row.querySelector('.stock-take-row-msg').textContent = msg('bad-number');
      }
    });
  });
  // The pickers hold the locations as the table last told them: a rename,
  // a new location or a retired one shows as soon as the table is fresh.
  function syncLocations() {
    var tpl = card() && card().querySelector('template[data-stock-locations]');
    if (!tpl) return;
    document.querySelectorAll('#receive-dialog [data-location], [data-stock-take-location]').forEach(function (select) {
      var was = select.value;
      select.textContent = '';
      select.appendChild(tpl.content.cloneNode(true));
      if (Array.prototype.some.call(select.options, function (o) { return o.value === was; })) select.value = was;
    });
  }
  // A page brought back from the history cache may be older than its
  // locations: ask for the table again.
  document.addEventListener('htmx:historyRestore', function () {
    if (card() && !counting) htmx.trigger(document.body, 'stock-updated');
  });

  // --- Stock-take ----------------------------------------------------------
  function sheet() { return card() && card().querySelector('[data-stock-take]'); }
  function say(text) { var el = sheet() && sheet().querySelector('[data-stock-take-msg]'); if (el) el.textContent = text || ''; }

  function startStockTake() {
    var p = page();
    var select = document.querySelector('[data-stock-take-location]');
    if (select && select.options.length > 1) {
      var dlg = document.getElementById('stock-take-location-dialog');
      var def = p.getAttribute('data-default-location');
      if (def) select.value = def;
      dlg.showModal();
      return;
    }
    loadSheet(select && select.options.length ? select.value : p.getAttribute('data-default-location'));
  }
  document.addEventListener('submit', function (e) {
    if (!e.target.matches('[data-stock-take-location-form]')) return;
    e.preventDefault();
    var select = e.target.querySelector('[data-stock-take-location]');
    e.target.closest('dialog').close();
    loadSheet(select.value);
  });

  function loadSheet(locationID) {
    result('');
    fetch('/ui/inventory/stock-take?location_id=' + encodeURIComponent(locationID || '') + '&' + filterQuery(), {
      headers: { 'HX-Request': 'true' }, credentials: 'same-origin'
    }).then(function (res) {
      return res.text().then(function (body) {
        if (!res.ok) {
          result(res.status === 409 ? msg('replica') : res.status === 403 ? msg('forbidden') : msg('load-failed'));
          return;
        }
        counts = {};
        counting = true;
        card().innerHTML = body;
        if (window.htmx) window.htmx.process(card());
        lowCard().hidden = true;
        page().querySelectorAll('[data-stock-take-start]').forEach(function (b) { b.hidden = true; });
        applyFilter();
        refreshBar();
      });
    }, function () { result(msg('load-failed')); });
  }

  function leaveStockTake() {
    counting = false;
    counts = {};
    lowCard().hidden = false;
    page().querySelectorAll('[data-stock-take-start]').forEach(function (b) { b.hidden = false; });
    if (window.htmx) window.htmx.ajax('GET', '/ui/inventory/stock-table', { target: '#stock-table-card', swap: 'innerHTML' });
  }
  function cancelStockTake() {
    if (Object.keys(counts).length && !window.confirm(msg('discard'))) return;
    leaveStockTake();
  }

  // Latin digits and a point, or null when the text is not a count.
  function normalise(text, sep) {
    var t = (text || '').trim();
    t = t.replace(/[\u06F0-\u06F9]/g, function (d) { return String(d.charCodeAt(0) - 0x06F0); });
    t = t.replace(/[\u0660-\u0669]/g, function (d) { return String(d.charCodeAt(0) - 0x0660); });
    t = t.replace(/\u066B/g, '.');
    // "1,500" could be a thousand and a half or one and a half.
    if (sep !== ',' && /^\d+,\d{3}$/.test(t)) return null;
    t = t.replace(',', '.');
    return /^\d+(\.\d{1,3})?$/.test(t) ? t : null;
  }
  function onCountInput(input) {
    var row = input.closest('tr');
    var key = row.getAttribute('data-key');
    var text = input.value.trim();
    var note = row.querySelector('.stock-take-row-msg');
    row.classList.remove('is-invalid');
    note.textContent = '';
    if (!text) {
      delete counts[key];
    } else {
      var value = normalise(text, page().getAttribute('data-decimal-sep'));
      counts[key] = {
        text: text, value: value, item: row.getAttribute('data-item'), variant: row.getAttribute('data-variant'),
        name: row.getAttribute('data-name'), qty: row.getAttribute('data-qty')
      };
      if (value === null) {
        row.classList.add('is-invalid');
        note.textContent = msg('bad-number');
      }
    }
    refreshBar();
  }
  function refreshBar() {
    var s = sheet();
    if (!s) return;
    var keys = Object.keys(counts);
    var badge = s.querySelector('[data-stock-take-counted]');
    badge.textContent = fill(badge.getAttribute('data-template'), { count: keys.length });
    var max = parseInt(s.getAttribute('data-max-lines') || '500', 10);
    var bad = keys.some(function (k) { return counts[k].value === null; });
    var why = bad ? msg('fix-rows') : !keys.length ? msg('none-counted') : keys.length > max ? msg('too-many') : '';
    s.querySelector('[data-stock-take-review-btn]').disabled = !!why;
    say(why);
  }
  // The counted rows in the order they were typed, shown or not.
  function rowsCounted() {
    return Object.keys(counts).map(function (key) { return { key: key, count: counts[key] }; });
  }
  function review(on) {
    var s = sheet();
    s.querySelector('[data-stock-take-sheet]').hidden = on;
    s.querySelector('[data-stock-take-review]').hidden = !on;
    s.querySelector('[data-stock-take-review-btn]').hidden = on;
    s.querySelector('[data-stock-take-back]').hidden = !on;
    s.querySelector('[data-stock-take-apply]').hidden = !on;
    confirmStrip(false);
    if (!on) return refreshBar();
    say('');
    var body = s.querySelector('[data-review-body]');
    body.innerHTML = '';
    rowsCounted().forEach(function (r) {
      var c = r.count;
      var stock = parseFloat(c.qty || '0');
      var diff = Math.round((parseFloat(c.value) - stock) * 1000) / 1000;
      var tr = document.createElement('tr');
      tr.setAttribute('data-key', r.key);
      tr.setAttribute('data-testid', 'stock-take-review-row');
      [c.name, num(stock), c.text, diff === 0 ? msg('no-change') : (diff > 0 ? '+' : '') + num(diff)]
        .forEach(function (text, i) {
          var td = document.createElement('td');
          if (i) td.className = 'num';
          td.textContent = text;
          tr.appendChild(td);
        });
      var err = document.createElement('div');
      err.className = 'login-error stock-take-line-error';
      tr.firstChild.appendChild(err);
      body.appendChild(tr);
    });
  }
  function confirmStrip(on) {
    var s = sheet();
    if (s) s.querySelector('[data-stock-take-confirm]').hidden = !on;
  }
  function applyCounts() {
    var s = sheet();
    confirmStrip(false);
    var rows = rowsCounted();
    var payload = {
      location_id: s.getAttribute('data-location-id'),
      started_at: s.getAttribute('data-started-at'),
      started_after: s.getAttribute('data-started-after'),
      note: s.querySelector('[data-stock-take-note]').value,
      lines: rows.map(function (r) {
        return { item_id: r.count.item, variant_id: r.count.variant, target: r.count.value };
      })
    };
    fetch('/api/inventory/stock-take', {
      method: 'POST', credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'Accept': 'application/json' },
      body: JSON.stringify(payload)
    }).then(function (res) {
      return res.text().then(function (text) {
        var doc = null;
        try { doc = JSON.parse(text); } catch (e) { doc = null; }
        if (res.ok && doc && doc.data) {
          var d = doc.data;
          leaveStockTake();
          document.body.dispatchEvent(new CustomEvent('stock-updated', { bubbles: true }));
          result(fill(msg('applied'), { counted: d.counted, changed: d.changed, unchanged: d.unchanged }));
          return;
        }
        var err = doc && doc.error;
        var message = err && typeof err === 'object' ? err.message : (typeof err === 'string' ? err : '');
        if (res.status === 400 && err && err.lines) {
          review(true);
          var reviewRows = s.querySelectorAll('[data-review-body] tr');
          err.lines.forEach(function (l) {
            var tr = reviewRows[l.index];
            if (!tr) return;
            tr.classList.add('is-invalid');
            tr.querySelector('.stock-take-line-error').textContent = page().getAttribute('data-code-' + l.code) || msg('invalid-lines');
          });
          window.alert(message || msg('invalid-lines'));
          return;
        }
        if (res.status === 400 && message) return say(message);
        if (res.status === 409) return say(message || msg('replica'));
        if (res.status === 403) return say(msg('forbidden'));
        say(msg('save-failed'));
      });
    }, function () { say(msg('save-failed')); });
  }

  // Links away from typed counts ask first; the status bar, the lock, the
  // keyboard, the issue panel, new windows and in-page links are left alone.
  document.addEventListener('click', function (e) {
    if (!counting || !Object.keys(counts).length) return;
    var a = e.target.closest && e.target.closest('a[href]');
    if (!a || a.target === '_blank' || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey) return;
    if (a.closest('.status-bar, .osk, .bugreport-panel, [data-lock]')) return;
    if ((a.getAttribute('href') || '').charAt(0) === '#') return;
    if (!window.confirm(msg('leave'))) { e.preventDefault(); e.stopPropagation(); }
  }, true);
})();
