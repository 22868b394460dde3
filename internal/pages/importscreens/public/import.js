// The import page: which of the form's two buttons sent it (preview or
// import), the busy line while a file is read, a refusal of the file said
// under the form, the way back to the standard
// import for a file an importer plugin claimed, and the preview's
// corrections, which are needed exactly while their row's "Import anyway"
// box is ticked.
(function () {
  'use strict';
  // The page may be swapped in again (the catalogue's dialog); the listeners
  // below are on the document, so once is enough.
  if (window.cvImportPageReady) return;
  window.cvImportPageReady = true;

  document.addEventListener('click', function (e) {
    var btn = e.target.closest && e.target.closest('[data-import-form] [data-commit]');
    if (!btn) return;
    var field = btn.form && btn.form.querySelector('[data-import-commit]');
    if (field) field.value = btn.getAttribute('data-commit');
  });

  // The answer's own buttons name what they do in "data-action", as
  // space-separated steps: "set-value:ID,VALUE" sets a field of the form
  // before it is sent (the preview's Import button sets "commit"),
  // "ajax-get:URL,TARGET" loads URL into TARGET, "close-closest" closes the
  // dialog around the button.
  document.addEventListener('click', function (e) {
    var btn = e.target.closest && e.target.closest('#import-result [data-action]');
    if (!btn) return;
    (btn.getAttribute('data-action') || '').split(/\s+/).forEach(function (step) {
      var colon = step.indexOf(':');
      var verb = colon < 0 ? step : step.slice(0, colon);
      var args = colon < 0 ? [] : step.slice(colon + 1).split(',');
      if (verb === 'set-value') {
        var field = document.getElementById(args[0]);
        if (field) field.value = args[1] || '';
      } else if (verb === 'ajax-get' && window.htmx && args[0]) {
        window.htmx.ajax('GET', args[0], { target: args[1] || 'body' });
      } else if (verb === 'close-closest') {
        var dialog = btn.closest('dialog');
        if (dialog && dialog.open) dialog.close();
      }
    });
  });

  // A file an importer plugin claimed (or could not read) goes through the
  // standard import on request: the same form, sent again with "importer"
  // set to "core" for this one request.
  document.addEventListener('click', function (e) {
    var btn = e.target.closest && e.target.closest('[data-import-use-standard]');
    var form = btn && document.querySelector('[data-import-form]');
    if (!form) return;
    var importer = form.querySelector('[data-import-importer]');
    var commit = form.querySelector('[data-import-commit]');
    if (importer) importer.value = 'core';
    if (commit) commit.value = '0';
    if (form.requestSubmit) form.requestSubmit(); else window.htmx.trigger(form, 'submit');
  });
  document.addEventListener('htmx:afterRequest', function (e) {
    var form = e.target.closest && e.target.closest('[data-import-form]');
    var importer = form && form.querySelector('[data-import-importer]');
    if (importer) importer.value = '';
  });

  // A refusal of the file (no name column, a workbook it cannot read) is said
  // under the form, where the person who pressed Preview is looking, not as
  // a notice at the foot of this long page.
  document.addEventListener('htmx:beforeSwap', function (e) {
    var d = e.detail;
    var elt = (d.requestConfig && d.requestConfig.elt) || d.elt;
    var form = elt && elt.closest ? elt.closest('[data-import-form]') : null;
    var xhr = d.xhr;
    if (!form || !xhr || xhr.status < 400) return;
    if ((xhr.getResponseHeader('Content-Type') || '').indexOf('text/plain') !== 0) return;
    var area = document.getElementById('import-result');
    if (!area) return;
    d.shouldSwap = false;
    d.isError = false;
    var said = document.createElement('p');
    said.className = 'notice-block-warn';
    said.setAttribute('role', 'alert');
    said.setAttribute('data-testid', 'import-refusal');
    said.textContent = String(xhr.responseText || '').trim();
    area.replaceChildren(said);
    area.scrollIntoView({ block: 'nearest' });
  });

  function busy(form, on) {
    var line = form.querySelector('[data-import-busy]');
    if (line) line.hidden = !on;
  }
  document.addEventListener('htmx:beforeRequest', function (e) {
    var form = e.target.closest && e.target.closest('[data-import-form]');
    if (form) busy(form, true);
  });
  document.addEventListener('htmx:afterRequest', function (e) {
    var form = e.target.closest && e.target.closest('[data-import-form]');
    if (form) busy(form, false);
  });

  // The inputs a checkbox names in "data-fix-target" (ids, space-separated).
  function fixRequired(box) {
    (box.getAttribute('data-fix-target') || '').split(/\s+/).forEach(function (id) {
      var input = id && document.getElementById(id);
      if (input) input.required = box.checked;
    });
  }
  document.addEventListener('change', function (e) {
    if (e.target.matches && e.target.matches('input[type="checkbox"][data-fix-target]')) fixRequired(e.target);
  });
  // Typing a correction is asking for the row: its "Import anyway" is ticked
  // with the first character (and can be unticked again).
  document.addEventListener('input', function (e) {
    var input = e.target;
    if (!input.id || !input.value || !input.value.trim()) return;
    var box = document.querySelector('input[type="checkbox"][data-fix-target~="' + input.id + '"]');
    if (!box || box.checked || box.dataset.untickedByHand) return;
    box.checked = true;
    fixRequired(box);
  });
  document.addEventListener('click', function (e) {
    var box = e.target;
    if (box.matches && box.matches('input[type="checkbox"][data-fix-target]') && !box.checked) {
      box.dataset.untickedByHand = '1';
    }
  });
  document.addEventListener('htmx:afterSwap', function (e) {
    if (!e.target.querySelectorAll) return;
    e.target.querySelectorAll('input[type="checkbox"][data-fix-target]').forEach(fixRequired);
  });
})();
