// The promotions screen: the list's search, and one record dialog that
// creates a code or edits the row it was opened from, with its customer
// picker and the switch-off / switch-on form.
(function () {
  if (window.cvPromotionsReady) return;
  window.cvPromotionsReady = true;
  function page() { return document.querySelector('.promotions-page'); }
  function dialog() { return document.getElementById('promotion-dialog'); }
  function form() { return document.getElementById('promotion-form'); }
  function activeForm() { return document.getElementById('promotion-active-form'); }
  var editing = null;
  var searchTimer = null;

  function showType(type) {
    var f = form();
    f.querySelectorAll('[data-value-field]').forEach(function (label) {
      var on = label.dataset.valueField === type;
      label.hidden = !on;
      label.querySelector('input').disabled = !on;
    });
  }
  function setCustomer(id, label) {
    var f = form();
    f.elements.customer_id.value = id || '';
    f.querySelector('[data-promotion-customer-search]').value = label || '';
    f.querySelector('[data-promotion-customer-results]').replaceChildren();
    syncClear();
  }
  function syncClear() {
    var f = form();
    var typed = f.querySelector('[data-promotion-customer-search]').value;
    f.querySelector('[data-promotion-customer-clear]').hidden = !(typed || f.elements.customer_id.value);
  }
  function open(row) {
    var f = form();
    var p = page();
    editing = row;
    f.reset();
    document.getElementById('promotion-dialog-msg').replaceChildren();
    document.getElementById('promotion-dialog-title').textContent = row ? p.dataset.titleEdit : p.dataset.titleNew;
    f.elements.code.readOnly = !!row;
    var d = row ? row.dataset : {};
    f.elements.code.value = d.code || '';
    f.elements.type.value = d.type || 'amount';
    f.elements.value_amount.value = d.valueAmount || '';
    f.elements.value_percent.value = d.valuePercent || '';
    f.elements.description.value = d.description || '';
    f.elements.starts_at.value = d.startsAt || '';
    f.elements.ends_at.value = d.endsAt || '';
    showType(f.elements.type.value);
    setCustomer(d.customerId || '', d.customerLabel || '');
    var af = activeForm();
    af.hidden = !row;
    if (row) {
      var active = d.active === '1';
      af.elements.active.value = active ? '0' : '1';
      var btn = af.querySelector('button');
      btn.textContent = active ? p.dataset.deactivateLabel : p.dataset.activateLabel;
      btn.className = active ? 'btn btn-danger' : 'btn';
    }
    dialog().showModal();
  }

  document.addEventListener('click', function (e) {
    if (!page()) return;
    if (e.target.closest('[data-promotion-new]')) return open(null);
    var row = e.target.closest('[data-promotion-row]');
    if (row) return open(row);
    if (e.target.closest('#promotion-dialog [data-dialog-close]')) return dialog().close();
    if (e.target.closest('[data-promotion-customer-clear]')) return setCustomer('', '');
    var pick = e.target.closest('[data-customer-pick]');
    if (pick) return setCustomer(pick.dataset.customerPick, pick.dataset.customerName);
  });
  document.addEventListener('keydown', function (e) {
    var row = e.target.closest && e.target.closest('[data-promotion-row]');
    if (row && (e.key === 'Enter' || e.key === ' ')) { e.preventDefault(); open(row); }
  });
  document.addEventListener('change', function (e) {
    if (e.target === (form() && form().elements.type)) showType(e.target.value);
  });
  document.addEventListener('input', function (e) {
    if (e.target.matches('[data-promotions-search]')) {
      var q = e.target.value.trim().toLowerCase();
      var shown = 0;
      document.querySelectorAll('[data-promotion-row]').forEach(function (row) {
        var on = !q || row.textContent.toLowerCase().indexOf(q) >= 0;
        row.hidden = !on;
        if (on) shown++;
      });
      var none = document.querySelector('[data-promotions-no-matches]');
      if (none) none.hidden = shown > 0;
      return;
    }
    if (!e.target.matches('[data-promotion-customer-search]')) return;
    form().elements.customer_id.value = '';
    syncClear();
    clearTimeout(searchTimer);
    var text = e.target.value.trim();
    searchTimer = setTimeout(function () { searchCustomers(text); }, 250);
  });

  function notice(text) {
    var msg = document.getElementById('promotion-dialog-msg');
    var p = document.createElement('p');
    p.className = 'login-error';
    p.setAttribute('role', 'alert');
    p.textContent = text;
    msg.replaceChildren(p);
  }
  function searchCustomers(text) {
    var box = form().querySelector('[data-promotion-customer-results]');
    if (!text) { box.replaceChildren(); return; }
    fetch('/api/promotions/customers?q=' + encodeURIComponent(text), { headers: { Accept: 'application/json' } })
      .then(function (res) {
        if (res.status === 401) { window.location.assign('/login'); return null; }
        return res.json();
      })
      .then(function (body) {
        if (!body) return;
        if (body.error) { notice(typeof body.error === 'string' ? body.error : body.error.message || ''); return; }
        box.replaceChildren();
        (body.data.customers || []).forEach(function (c) {
          var b = document.createElement('button');
          b.type = 'button';
          b.className = 'btn promotion-customer';
          b.dataset.customerPick = c.id;
          b.dataset.customerName = c.name;
          b.textContent = c.phone ? c.name + ' · ' + c.phone : c.name;
          box.appendChild(b);
        });
      })
      .catch(function () {});
  }

  document.addEventListener('htmx:configRequest', function (e) {
    if (e.detail.elt === form()) {
      var typed = form().querySelector('[data-promotion-customer-search]').value.trim();
      if (typed && !form().elements.customer_id.value) {
        e.preventDefault();
        notice(page().dataset.unpicked);
        return;
      }
      e.detail.path = editing ? '/api/promotions/' + editing.dataset.pathCode + '/edit' : '/api/promotions';
    } else if (e.detail.elt === activeForm() && editing) {
      if (activeForm().elements.active.value === '0' && !window.confirm(page().dataset.deactivateConfirm)) {
        e.preventDefault();
        return;
      }
      e.detail.path = '/api/promotions/' + editing.dataset.pathCode + '/active';
    }
  });
  // A refusal is shown in the dialog rather than dropped as a failed swap.
  document.addEventListener('htmx:beforeSwap', function (e) {
    if (!e.detail.target || e.detail.target.id !== 'promotion-dialog-msg') return;
    if (e.detail.xhr.status >= 400 && e.detail.xhr.status < 500) {
      e.detail.shouldSwap = true;
      e.detail.isError = false;
    }
  });
})();
