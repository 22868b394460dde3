// The modifiers and option-sets screens and the item editor's modifiers
// panel: a refused change answers its fragment with the notice and a 4xx
// status, which is swapped in like a success; a plain-text refusal is shown
// above the list it came from.
(function () {
  if (window.cvCatalogListsReady) return;
  window.cvCatalogListsReady = true;
  var FRAGMENTS = ['modifiers-list', 'item-modifiers-list', 'option-sets-list'];

  function plainNotice(target, text) {
    if (!target || !target.parentNode) return;
    var box = target.parentNode.querySelector('.catalog-list-refusal');
    if (!box) {
      box = document.createElement('p');
      box.className = 'banner catalog-list-refusal';
      box.setAttribute('role', 'alert');
      box.setAttribute('data-testid', 'catalog-list-refusal');
      target.parentNode.insertBefore(box, target);
    }
    box.textContent = text;
    box.hidden = !text;
  }

  document.addEventListener('htmx:beforeSwap', function (e) {
    var target = e.detail.target;
    if (!target || FRAGMENTS.indexOf(target.id) < 0) return;
    var xhr = e.detail.xhr;
    var html = (xhr.getResponseHeader('Content-Type') || '').indexOf('text/html') === 0;
    if (xhr.status >= 400 && html && xhr.responseText.indexOf('id="' + target.id + '"') >= 0) {
      e.detail.shouldSwap = true;
      e.detail.isError = false;
      plainNotice(target, '');
      return;
    }
    if (xhr.status >= 400) {
      e.detail.shouldSwap = false;
      e.detail.isError = false;
      plainNotice(target, (xhr.responseText || '').trim());
      return;
    }
    plainNotice(target, '');
  });

  // The item picker: the till offers the items it finds for the typed text
  // (a label "Name (SKU)", or a bare name that one item has), so the list
  // carries none of the catalogue.
  var pickers = {};
  function pickerFor(form) {
    var dl = form.querySelector('[data-modifier-items]');
    if (!pickers[dl.id]) pickers[dl.id] = window.cvItemPicker.create('/api/catalog/item-picker', function () { return document.getElementById(dl.id); });
    return pickers[dl.id];
  }
  document.addEventListener('input', function (e) {
    var input = e.target.closest && e.target.closest('[data-modifier-item-input]');
    if (input && input.form) pickerFor(input.form).suggest(input.value);
  });
  document.addEventListener('htmx:configRequest', function (e) {
    var form = e.detail.elt;
    if (!form.matches || !form.matches('[data-modifier-link-item]')) return;
    var list = form.closest('#modifiers-list');
    var typed = form.elements.itemLabel.value;
    var picker = pickerFor(form);
    var it = picker.named(typed);
    if (!it) {
      e.preventDefault();
      // Typed faster than the picker asked: ask for the text itself, then
      // send again if it names an item.
      if (typed.trim() && !picker.answered(typed)) {
        picker.find(typed).then(function (found) {
          if (found) form.requestSubmit();
          else plainNotice(list, list.dataset.pickItem);
        });
        return;
      }
      plainNotice(list, list.dataset.pickItem);
      return;
    }
    if (e.detail.parameters.set) { e.detail.parameters.set('itemId', it.id); e.detail.parameters.delete('itemLabel'); }
    else { e.detail.parameters.itemId = it.id; delete e.detail.parameters.itemLabel; }
  });

  // One category box posts its own link or unlink.
  document.addEventListener('change', function (e) {
    var box = e.target;
    if (box.matches('[data-modifier-category]')) {
      var path = box.checked ? '/api/catalog/modifier-group/attach-category' : '/api/catalog/modifier-group/detach-category';
      htmx.ajax('POST', path, { target: '#modifiers-list', swap: 'outerHTML',
        values: { groupId: box.dataset.groupId, categoryId: box.value } });
      return;
    }
    if (box.matches('[data-modifiers-filter-unassigned]')) {
      document.querySelectorAll('#modifiers-list .modifier-card').forEach(function (card) {
        card.hidden = box.checked && !card.hasAttribute('data-unassigned');
      });
    }
  });

  // The item editor's modifiers panel, for an item that exists: opened on
  // demand below the form, emptied whenever the editor opens on another item.
  function editorForm() { return document.getElementById('catalog-item-form'); }
  document.addEventListener('click', function (e) {
    var opener = e.target.closest && e.target.closest('[data-catalog-modifiers]');
    var slot = document.getElementById('catalog-modifiers-slot');
    if (opener && slot) {
      var id = editorForm().elements.id.value;
      slot.hidden = false;
      slot.innerHTML = '<div id="item-modifiers-list"></div>';
      htmx.ajax('GET', '/api/catalog/modifier-groups-panel?item_id=' + encodeURIComponent(id),
        { target: '#item-modifiers-list', swap: 'outerHTML' });
      return;
    }
    if (!slot || !(e.target.closest && e.target.closest('.catalog-card, [data-catalog-add]'))) return;
    slot.hidden = true;
    slot.textContent = '';
    // The editor fills its form in the same click; read it afterwards.
    setTimeout(function () {
      var btn = document.querySelector('[data-catalog-modifiers]');
      if (btn) btn.hidden = !editorForm().elements.id.value;
    }, 0);
  });

  // Option-set values save on change or Enter.
  document.addEventListener('keydown', function (e) {
    if (e.key !== 'Enter' || !e.target.matches('[data-option-value-edit]')) return;
    e.preventDefault();
    e.target.blur();
  });
})();
