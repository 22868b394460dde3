// The catalogue page: search and category filter, and the item editor
// dialog. The till sends the cards a page at a time (the next when the end of
// the list comes into view); a list the page holds whole is filtered where it
// stands, any other by the till, which looks through every item. The server
// answers saves with out-of-band card fragments, so the grid is never
// re-rendered here.
(function () {
  if (window.cvCatalogReady) return;
  window.cvCatalogReady = true;

  function page() { return document.querySelector('.catalog-page'); }
  function dialog() { return document.getElementById('catalog-item-dialog'); }
  function form() { return document.getElementById('catalog-item-form'); }
  var chosen = '';
  var closeTimer = null;

  function decimals() { return parseInt((page() || {}).dataset ? page().dataset.priceDecimals : '2', 10) || 0; }

  // "2,40" or "2.40" in major units to minor units; "" when unreadable.
  function toMinor(text) {
    var t = String(text || '').trim().replace(',', '.');
    if (!/^\d+(\.\d*)?$|^\.\d+$/.test(t)) return '';
    var d = decimals();
    var frac = (t.split('.')[1] || '');
    if (frac.length > d) return '';
    return String(Math.round(parseFloat(t) * Math.pow(10, d)));
  }
  function toMajor(minor) {
    var d = decimals();
    var n = parseInt(minor || '0', 10);
    if (!d) return String(n);
    var neg = n < 0; n = Math.abs(n);
    var s = String(n).padStart(d + 1, '0');
    return (neg ? '-' : '') + s.slice(0, -d) + '.' + s.slice(-d);
  }

  function descendants(id) {
    var nodes = [];
    try { nodes = JSON.parse(document.getElementById('catalog-category-nodes').textContent || '[]'); } catch (e) { nodes = []; }
    var out = new Set([id]);
    var grew = true;
    while (grew) {
      grew = false;
      nodes.forEach(function (n) { if (n.parentId && out.has(n.parentId) && !out.has(n.id)) { out.add(n.id); grew = true; } });
    }
    return out;
  }

  var FILTER_MS = 300, filterTimer = null;
  function list() { return document.getElementById('catalog-list'); }
  function searchText() {
    var box = document.querySelector('[data-catalog-search]');
    return box ? box.value.trim() : '';
  }
  // The whole list, as the till sent it without a filter: nothing is left to
  // ask for.
  function wholeHere(l) {
    return !!l && !l.getAttribute('data-query') && !l.getAttribute('data-category') && !document.getElementById('catalog-more');
  }
  function applyFilter() {
    var l = list();
    if (!wholeHere(l)) return;
    var q = searchText().toLowerCase();
    var cats = chosen ? descendants(chosen) : null;
    var cards = document.querySelectorAll('#catalog-tbody .catalog-card[data-id]');
    var shown = 0;
    cards.forEach(function (c) {
      var text = (c.dataset.name + ' ' + c.dataset.sku).toLowerCase();
      var ok = text.indexOf(q) !== -1 && (!cats || cats.has(c.dataset.category));
      c.hidden = !ok;
      if (ok) shown++;
    });
    var none = document.getElementById('catalog-no-matches');
    if (none) none.hidden = !(cards.length > 0 && shown === 0);
  }
  function cardsURL() {
    var url = '/ui/catalog/cards?q=' + encodeURIComponent(searchText()) + '&category=' + encodeURIComponent(chosen);
    var missing = page() && page().dataset.missing;
    return missing ? url + '&missing=' + encodeURIComponent(missing) : url;
  }
  function askTill() {
    if (!window.htmx || !list()) return;
    window.htmx.ajax('GET', cardsURL(), { target: '#catalog-list', swap: 'outerHTML' });
  }
  // A list the page holds whole is filtered at once; any other is asked of
  // the till a moment after the last keystroke (a chip at once).
  function filterChanged(wait) {
    clearTimeout(filterTimer);
    if (wholeHere(list())) return applyFilter();
    filterTimer = setTimeout(askTill, wait);
  }
  // An answer for another filter than the page holds now (typing went on
  // while it travelled) is not shown; unless the list shows the filter's own
  // answer already, that is asked for instead.
  document.addEventListener('htmx:beforeSwap', function (e) {
    var t = e.detail && e.detail.target;
    var info = e.detail && e.detail.pathInfo;
    if (!t || t.id !== 'catalog-list' || !info || e.detail.xhr.status >= 400) return;
    var asked = new URL(info.finalRequestPath || info.requestPath || '', location.href).searchParams;
    if ((asked.get('q') || '') === searchText() && (asked.get('category') || '') === chosen) return;
    e.detail.shouldSwap = false;
    var l = list();
    if (!l || l.getAttribute('data-query') !== searchText() || l.getAttribute('data-category') !== chosen) filterChanged(0);
  });

  function setMsg(text, error) {
    var m = form().querySelector('.catalog-form-msg');
    m.textContent = text || '';
    m.classList.toggle('is-error', !!error);
  }

  function fill(card) {
    var f = form();
    f.reset();
    setMsg('');
    var d = card ? card.dataset : {};
    f.elements.id.value = d.id || '';
    f.elements.base_updated_at.value = d.updatedAt || '';
    f.elements.name.value = d.name || '';
    f.elements.priceMajor.value = card ? toMajor(d.price) : '';
    f.elements.sku.value = d.sku || '';
    f.elements.description.value = d.description || '';
    f.elements.unit.value = d.unit || '';
    f.elements.categoryId.value = d.category || '';
    f.elements.brandId.value = d.brand || '';
    f.elements.taxCode.value = d.taxCode || '';
    f.elements.color.value = d.color || '';
    f.elements.itemType.value = d.itemType || 'standard';
    f.elements.netQuantityValue.value = d.netValue || '';
    if (d.netUnit) f.elements.netQuantityUnit.value = d.netUnit;
    f.elements.isWeighed.checked = d.weighed === '1';
    f.elements.stockUntracked.checked = d.stockUntracked === '1';
    f.elements.ageRestricted.checked = d.ageRestricted === '1';
    f.querySelector('input[type=checkbox][name=isActive]').checked = true;
    f.querySelectorAll('[data-new-only]').forEach(function (el) { el.closest('label').hidden = !!card; });
    f.elements.imageUrl.value = '';
    f.querySelector('[data-catalog-retire]').hidden = !card;
    f.querySelector('[data-catalog-variants]').hidden = !card;
    var slot = document.getElementById('catalog-variants-slot');
    slot.hidden = true;
    slot.textContent = '';
    fillPhoto(card);
    var title = document.getElementById('catalog-item-dialog-title');
    title.textContent = card ? title.dataset.titleEdit : title.dataset.titleNew;
  }

  // The photo has a form of its own: it travels as a file, and only an item
  // that exists can have one.
  function photoForm() { return document.getElementById('catalog-photo-form'); }
  function photoMsg(text, error) {
    var m = photoForm().querySelector('[data-catalog-photo-msg]');
    m.textContent = text || '';
    m.classList.toggle('is-error', !!error);
  }
  function showPhoto(url) {
    var img = photoForm().querySelector('[data-catalog-photo-img]');
    if (url) img.src = url; else img.removeAttribute('src');
    img.hidden = !url;
  }
  function fillPhoto(card) {
    var p = photoForm();
    if (!p) return;
    p.reset();
    p.hidden = !card;
    p.elements.item_id.value = card ? card.dataset.id : '';
    p.querySelector('[data-catalog-photo-save]').disabled = true;
    photoMsg('');
    showPhoto(card ? card.dataset.image : '');
    if (window.cvPhotoCutoutReset) window.cvPhotoCutoutReset(p);
  }
  document.addEventListener('change', function (e) {
    if (!e.target.matches || !e.target.matches('[data-catalog-photo-input]')) return;
    var file = e.target.files && e.target.files[0];
    photoForm().querySelector('[data-catalog-photo-save]').disabled = !file;
    photoMsg('');
    if (file) showPhoto(URL.createObjectURL(file));
  });
  document.addEventListener('click', function (e) {
    var remove = e.target.closest && e.target.closest('[data-catalog-photo-remove]');
    if (!remove) return;
    htmx.ajax('POST', '/api/catalog/item/icon', { source: remove, swap: 'none', values: { item_id: photoForm().elements.item_id.value, icon: 'none' } });
  });
  function photoElt(elt) { return elt && (elt === photoForm() || (elt.matches && elt.matches('[data-catalog-photo-remove]'))); }
  document.addEventListener('htmx:beforeSwap', function (e) {
    if (!photoElt(e.detail.elt) || e.detail.xhr.status < 400) return;
    e.detail.shouldSwap = false;
    e.detail.isError = false;
  });
  document.addEventListener('htmx:afterRequest', function (e) {
    if (!photoElt(e.detail.elt)) return;
    var p = photoForm();
    var xhr = e.detail.xhr;
    if (!xhr || xhr.status < 200 || xhr.status >= 300) { photoMsg(xhr ? xhr.responseText : '', true); return; }
    var card = document.getElementById('catalog-row-' + p.elements.item_id.value);
    var removed = e.detail.elt !== p;
    p.reset();
    p.querySelector('[data-catalog-photo-save]').disabled = true;
    showPhoto(card ? card.dataset.image : '');
    photoMsg(removed ? p.dataset.removedText : p.dataset.savedText, false);
  });

  // The icon picker: what the item shows now and what its name suggests come
  // from the till; a tap stores the icon, under the photo when it has one.
  function iconDialog() { return document.getElementById('catalog-icon-dialog'); }
  function iconMsg(text, error) {
    var m = iconDialog().querySelector('[data-icon-msg]');
    m.textContent = text || '';
    m.classList.toggle('is-error', !!error);
  }
  function markIcons(state) {
    var d = iconDialog();
    d.querySelectorAll('[data-icon-group] [data-icon-choice]').forEach(function (b) {
      var key = b.getAttribute('data-icon-choice');
      b.setAttribute('aria-pressed', String(key === state.selected_key));
      b.classList.toggle('is-under-photo', key === state.fallback_key);
    });
    var slot = d.querySelector('[data-icon-suggested-slot]');
    slot.textContent = '';
    var tip = state.suggested_key && d.querySelector('[data-icon-group] [data-icon-choice="' + CSS.escape(state.suggested_key) + '"]');
    if (tip) {
      var copy = tip.cloneNode(true);
      copy.hidden = false;
      copy.setAttribute('data-testid', 'icon-suggested-choice');
      slot.appendChild(copy);
    }
    d.querySelector('[data-icon-suggested]').hidden = !tip;
    d.querySelector('[data-icon-photo-note]').hidden = !state.is_custom;
  }
  // The picker's tiles come from the till the first time it opens.
  function iconChoices(d) {
    var slot = d.querySelector('[data-icon-choices]');
    if (slot.hasAttribute('data-loaded')) return Promise.resolve();
    return fetch('/ui/catalog/icon-choices', { credentials: 'same-origin' })
      .then(function (res) { if (!res.ok) throw res.status; return res.text(); })
      .then(function (html) { slot.innerHTML = html; slot.setAttribute('data-loaded', ''); });
  }
  function openIcons() {
    var d = iconDialog();
    var id = photoForm().elements.item_id.value;
    if (!d || !id) return;
    d.dataset.item = id;
    iconMsg('');
    d.showModal();
    iconChoices(d)
      .then(function () {
        if (window.cvIconFilterReset) window.cvIconFilterReset(d);
        markIcons({});
        return fetch('/api/catalog/item/icon-state?item_id=' + encodeURIComponent(id), { headers: { Accept: 'application/json' }, credentials: 'same-origin' });
      })
      .then(function (res) { return res.json().then(function (body) { if (!res.ok || !body.data) throw res.status; return body.data; }); })
      .then(markIcons)
      .catch(function () { iconMsg(d.dataset.loadFailed, true); });
  }
  document.addEventListener('click', function (e) {
    if (!e.target.closest) return;
    if (e.target.closest('[data-catalog-icon-open]')) return openIcons();
    var d = iconDialog();
    if (!d || !d.contains(e.target)) return;
    if (e.target.closest('[data-dialog-close]')) return d.close();
    var pick = e.target.closest('[data-icon-choice], [data-icon-none]');
    if (!pick || pick.disabled) return;
    var key = pick.hasAttribute('data-icon-none') ? 'none' : pick.getAttribute('data-icon-choice');
    d.querySelectorAll('[data-icon-choice], [data-icon-none]').forEach(function (b) { b.disabled = true; });
    htmx.ajax('POST', '/api/catalog/item/icon', { source: pick, swap: 'none', values: { item_id: d.dataset.item, icon: key } });
  });
  function iconElt(elt) { var d = iconDialog(); return elt && d && d.contains(elt); }
  document.addEventListener('htmx:beforeSwap', function (e) {
    if (!iconElt(e.detail.elt) || e.detail.xhr.status < 400) return;
    e.detail.shouldSwap = false;
    e.detail.isError = false;
  });
  document.addEventListener('htmx:afterRequest', function (e) {
    if (!iconElt(e.detail.elt)) return;
    var d = iconDialog();
    d.querySelectorAll('[data-icon-choice], [data-icon-none]').forEach(function (b) { b.disabled = false; });
    var xhr = e.detail.xhr;
    if (!xhr || xhr.status < 200 || xhr.status >= 300) { iconMsg(xhr ? xhr.responseText : '', true); return; }
    var kept = /item-icon-photo-kept/.test(xhr.getResponseHeader('HX-Trigger') || '');
    var card = document.getElementById('catalog-row-' + d.dataset.item);
    showPhoto(card ? card.dataset.image : '');
    d.close();
    photoMsg(kept ? d.dataset.keptText : d.dataset.savedText, false);
  });

  function open(card) {
    clearTimeout(closeTimer);
    fill(card);
    dialog().showModal();
    form().elements.name.focus();
  }

  document.addEventListener('click', function (e) {
    if (!page()) return;
    var add = e.target.closest('[data-catalog-add]');
    if (add) return open(null);
    var card = e.target.closest('#catalog-tbody .catalog-card[data-id]');
    if (card) return open(card);
    var chip = e.target.closest('[data-catalog-chip]');
    if (chip) {
      chosen = chip.dataset.catalogChip;
      document.querySelectorAll('[data-catalog-chip]').forEach(function (c) { c.classList.toggle('is-on', c === chip); });
      return filterChanged(0);
    }
    if (e.target.closest('#catalog-item-dialog [data-dialog-close]')) { clearTimeout(closeTimer); return dialog().close(); }
    if (e.target.closest('[data-catalog-variants]')) {
      var slot = document.getElementById('catalog-variants-slot');
      slot.hidden = false;
      htmx.ajax('GET', '/api/catalog/item-variants?item_id=' + encodeURIComponent(form().elements.id.value),
        { target: slot, swap: 'innerHTML' });
      return;
    }
    var retire = e.target.closest('[data-catalog-retire]');
    if (retire && confirm(page().dataset.confirmRetire)) {
      htmx.ajax('POST', '/api/catalog/item/deactivate', { source: retire, swap: 'none', values: { id: form().elements.id.value } });
    }
  });
  document.addEventListener('input', function (e) { if (e.target.matches('[data-catalog-search]')) filterChanged(FILTER_MS); });

  // The product look-up: what the open product databases know of the barcode
  // fills the form; the picture they name is fetched when the item is saved.
  function applyProduct(d) {
    var f = form();
    var p = page().dataset;
    f.elements.name.value = d.name || '';
    var parts = [];
    if (d.description && d.description.toLowerCase() !== (d.name || '').toLowerCase()) parts.push(d.description);
    if (d.brand) parts.push(d.brand);
    if (d.quantity) parts.push(d.quantity);
    f.elements.description.value = parts.join(' · ');
    if (d.brand) {
      var want = d.brand.toLowerCase();
      Array.prototype.forEach.call(f.elements.brandId.options, function (o) {
        if (o.value && o.textContent.trim().toLowerCase() === want) f.elements.brandId.value = o.value;
      });
    }
    f.elements.imageUrl.value = d.image_url || '';
    setMsg(p.lookupFound.replace('%s', d.source || ''));
  }
  function lookup() {
    var f = form();
    var p = page().dataset;
    var code = f.elements.barcode.value.trim();
    f.elements.imageUrl.value = '';
    setMsg(p.lookupSearching);
    fetch('/api/catalog/lookup?barcode=' + encodeURIComponent(code), { headers: { Accept: 'application/json' }, credentials: 'same-origin' })
      .then(function (res) {
        return res.json().catch(function () { return {}; }).then(function (body) { return { status: res.status, body: body || {} }; });
      })
      .then(function (a) {
        if (a.status === 200 && a.body.data) return applyProduct(a.body.data);
        if (a.status === 404) return setMsg(p.lookupNotFound);
        setMsg(a.status === 400 ? p.lookupInvalid : p.lookupUnreachable, true);
      })
      .catch(function () { setMsg(p.lookupUnreachable, true); });
  }
  document.addEventListener('click', function (e) {
    if (page() && e.target.closest('[data-catalog-lookup]')) { e.preventDefault(); lookup(); }
  });
  // A scanner ends its code with Enter: that asks the databases, it does not save.
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Enter' && e.target.matches && e.target.matches('[data-catalog-barcode]')) { e.preventDefault(); lookup(); }
  });

  // The price travels in minor units; the path follows the hidden id.
  document.addEventListener('htmx:configRequest', function (e) {
    if (e.detail.elt !== form()) return;
    var f = form();
    var minor = toMinor(f.elements.priceMajor.value);
    e.detail.parameters.set ? e.detail.parameters.set('price', minor) : (e.detail.parameters.price = minor);
    e.detail.parameters.delete ? e.detail.parameters.delete('priceMajor') : delete e.detail.parameters.priceMajor;
    e.detail.path = f.elements.id.value ? '/api/catalog/item/update' : '/api/catalog/item';
  });
  document.addEventListener('htmx:beforeRequest', function (e) {
    if (e.detail.elt === form()) form().querySelector('[type=submit]').disabled = true;
  });
  function ours(elt) { return elt && (elt === form() || (elt.matches && elt.matches('[data-catalog-retire]'))); }
  // A refusal is shown in the dialog itself, not as a failed swap.
  document.addEventListener('htmx:beforeSwap', function (e) {
    if (!ours(e.detail.elt) || e.detail.xhr.status < 400) return;
    e.detail.shouldSwap = false;
    e.detail.isError = false;
  });
  document.addEventListener('htmx:afterRequest', function (e) {
    var f = form();
    if (!f) return;
    var mine = e.detail.elt === f;
    var retiring = e.detail.elt && e.detail.elt.matches && e.detail.elt.matches('[data-catalog-retire]');
    if (!mine && !retiring) return;
    f.querySelector('[type=submit]').disabled = false;
    var xhr = e.detail.xhr;
    if (!xhr || xhr.status < 200 || xhr.status >= 300) { setMsg(xhr ? xhr.responseText : '', true); return; }
    applyFilter();
    if (retiring) { dialog().close(); return; }
    var id = f.elements.id.value;
    if (id) {
      var card = document.getElementById('catalog-row-' + id);
      if (card) f.elements.base_updated_at.value = card.dataset.updatedAt || '';
    } else {
      fill(null);
    }
    setMsg(page().dataset.savedText, false);
    clearTimeout(closeTimer);
    closeTimer = setTimeout(function () { if (dialog().open) dialog().close(); }, 1500);
  });
  document.addEventListener('htmx:afterSettle', applyFilter);

  // The variant grid shows major units; the server takes minor units. An
  // empty cost sends nothing, which clears the variant's cost.
  document.addEventListener('htmx:configRequest', function (e) {
    if (!e.detail.elt.matches || !e.detail.elt.matches('[data-variant-form]')) return;
    var p = e.detail.parameters;
    var get = function (k) { return p.get ? p.get(k) : p[k]; };
    var set = function (k, v) { if (p.set) p.set(k, v); else p[k] = v; };
    var del = function (k) { if (p.delete) p.delete(k); else delete p[k]; };
    var price = get('priceMajor');
    set('price', toMinor(price) || price || '');
    var cost = get('costMajor');
    if (cost) set('costPrice', toMinor(cost) || cost);
    del('priceMajor');
    del('costMajor');
  });
  // A refused panel write shows its text above the grid; the panel stays.
  document.addEventListener('htmx:beforeSwap', function (e) {
    if (e.detail.target.id !== 'catalog-variants' || e.detail.xhr.status < 400) return;
    e.detail.shouldSwap = false;
    e.detail.isError = false;
    var m = document.querySelector('#catalog-variants [data-variants-msg]');
    if (m) m.textContent = e.detail.xhr.responseText;
  });

  // The bulk fill-ins: each answer lands in their dialog, a refusal as plain text.
  function backfillBody() { return document.getElementById('catalog-backfill-body'); }
  document.addEventListener('htmx:beforeSwap', function (e) {
    var body = backfillBody();
    if (!body || e.detail.target !== body || e.detail.xhr.status < 400) return;
    e.detail.shouldSwap = false;
    e.detail.isError = false;
    var p = document.createElement('p');
    p.className = 'login-error';
    p.setAttribute('role', 'alert');
    p.textContent = e.detail.xhr.responseText;
    body.prepend(p);
  });
  document.addEventListener('htmx:afterSwap', function (e) {
    var body = backfillBody();
    if (!body || e.detail.target !== body) return;
    var d = document.getElementById('catalog-backfill-dialog');
    if (!d.open) d.showModal();
  });
  document.addEventListener('click', function (e) {
    var close = e.target.closest('#catalog-backfill-dialog [data-dialog-close]');
    if (!close) return;
    document.getElementById('catalog-backfill-dialog').close();
    if (close.hasAttribute('data-remove-sku-btn')) {
      var btn = document.getElementById('catalog-sku-backfill-btn');
      if (btn) btn.remove();
    }
    if (close.hasAttribute('data-backfill-refresh')) window.location.reload();
  });
})();
