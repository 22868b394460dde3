// The register dialog opens a row read-only: an entry is only ever created
// and then decommissioned, never edited. A till that is no longer offered
// still shows under its stored name.
(function () {
  if (window.cvFiscalRegister) return;
  window.cvFiscalRegister = true;
  document.addEventListener('cv:record-dialog-open', function (e) {
    var dialog = e.target;
    if (!dialog || dialog.id !== 'fiscal-register-dialog') return;
    var viewing = dialog.dataset.mode === 'edit';
    var picker = dialog.querySelector('[data-register-picker]');
    picker.querySelectorAll('option[data-stored]').forEach(function (o) { o.remove(); });
    if (viewing) {
      var row = document.querySelector('[data-record-row][data-id="' + CSS.escape(dialog.dataset.recordId || '') + '"]');
      var data = row ? JSON.parse(row.dataset.fields || '{}') : {};
      if (data.register_id && !picker.querySelector('option[value="' + CSS.escape(data.register_id) + '"]')) {
        var o = document.createElement('option');
        o.value = data.register_id;
        o.textContent = data.register_name || data.register_id;
        o.dataset.stored = '';
        picker.appendChild(o);
      }
      picker.value = data.register_id || '';
    }
    dialog.querySelector('[data-fiscal-fields]').disabled = viewing;
    dialog.querySelector('[data-view-only]').hidden = !viewing;
    dialog.querySelector('[data-new-only]').hidden = viewing;
  });
})();
