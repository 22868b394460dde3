// The tax codes screen: the form beside the table creates a code, or edits
// the row whose edit button was pressed; a save answers the table, a refusal
// plain text, shown under the form with a cross (a tick on success).
(function () {
  if (window.cvTaxCodesReady) return;
  window.cvTaxCodesReady = true;

  function form() { return document.querySelector('[data-tax-code-form]'); }
  function field(f, name) { return f.querySelector('input[name="' + name + '"]:not([type=hidden])') || f.querySelector('input[name="' + name + '"]'); }
  function say(f, ok, text) {
    var msg = f.querySelector('[data-tax-code-msg]');
    msg.textContent = text ? (ok ? '✓ ' : '✗ ') + text : '';
    msg.className = 'tax-code-msg ' + (ok ? 'is-ok' : 'is-error');
  }
  function fill(f, row) {
    var editing = !!row;
    field(f, 'id').value = editing ? row.id : '';
    field(f, 'name').value = editing ? row.name : '';
    field(f, 'rate').value = editing ? row.rate : '';
    field(f, 'takeawayRate').value = editing ? row.takeaway : '';
    f.querySelector('[data-testid="tax-code-active"]').checked = !editing || row.active === '1';
    f.querySelector('[data-tax-code-active]').hidden = !editing;
    f.querySelector('[data-tax-code-cancel]').hidden = !editing;
    f.querySelector('[data-tax-code-title]').textContent = editing ? f.dataset.titleEdit : f.dataset.titleNew;
  }

  document.addEventListener('click', function (e) {
    var f = form();
    if (!f) return;
    var edit = e.target.closest('[data-tax-code-edit]');
    if (edit) {
      fill(f, edit.dataset);
      say(f, true, '');
      field(f, 'name').focus();
    } else if (e.target.closest('[data-tax-code-cancel]')) {
      fill(f, null);
      say(f, true, '');
    }
  });

  // An edit goes to the update route; the form's own route creates.
  document.addEventListener('htmx:configRequest', function (e) {
    var f = form();
    if (f && e.detail.elt === f && field(f, 'id').value) e.detail.path = '/api/catalog/tax-codes/update';
  });

  document.addEventListener('htmx:beforeSwap', function (e) {
    var f = form();
    if (!f || !e.detail.target || e.detail.target.id !== 'tax-codes-table') return;
    var xhr = e.detail.xhr;
    var fromForm = e.detail.requestConfig && e.detail.requestConfig.elt === f;
    if (xhr.status >= 400) {
      e.detail.shouldSwap = false;
      e.detail.isError = false;
      say(f, false, (xhr.responseText || '').trim());
      return;
    }
    if (!fromForm) return;
    var created = !field(f, 'id').value;
    say(f, true, f.dataset.saved || '');
    if (created) fill(f, null);
  });
})();
