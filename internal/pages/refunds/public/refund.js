// The refund screen: the hidden "offline" field follows the browser's
// connection, the manual-payout confirmation shows for methods no payment
// plug-in pays back, a refused refund's text appears under its button, a
// refund whose outcome is open is asked again, recorded on a person's word
// or settled as not paid back, and
// "Refund everything" puts every line's refundable quantity in (the lines
// start at nothing, so no tap refunds a whole sale by itself).
(function () {
  'use strict';

  function page() { return document.getElementById('refund-page'); }

  function syncOffline() {
    document.querySelectorAll('[data-refund-offline]').forEach(function (field) {
      field.value = navigator.onLine ? '0' : '1';
    });
  }

  function syncManual() {
    var select = document.querySelector('[data-refund-method]');
    var box = document.querySelector('[data-refund-manual]');
    if (!select || !box) return;
    var opt = select.options[select.selectedIndex];
    var manual = !!(opt && opt.getAttribute('data-manual') === '1');
    box.hidden = !manual;
    if (!manual) {
      var input = box.querySelector('input');
      if (input) input.checked = false;
    }
  }

  // Each refund form answers under its own part of the screen.
  function showError(form, text) {
    var scope = form && form.closest ? form.closest('[data-refund-scope]') : null;
    var out = (scope || document).querySelector('[data-refund-error]');
    if (out) out.textContent = text ? '\u2717 ' + text : '';
  }

  function isRefundPost(evt) {
    var elt = evt.detail && evt.detail.elt;
    return !!(elt && elt.matches && (elt.id === 'refund-form' || elt.matches('[data-refund-form]')));
  }

  // "It was not paid back" settles the open refund (a manager's PIN), then
  // the screen reads again: the sale takes refunds once more.
  function notPaidBack(form) {
    showError(form, '');
    var button = form.querySelector('button');
    if (button) button.disabled = true;
    fetch('/api/pay/attempts/attention/resolve', { method: 'POST', body: new URLSearchParams(new FormData(form)),
      credentials: 'same-origin', headers: { 'Accept': 'application/json' } })
      .then(function (res) { return res.json().then(function (body) { return { ok: res.ok, body: body }; }); })
      .then(function (got) {
        if (got.ok) { window.location.reload(); return; }
        if (button) button.disabled = false;
        showError(form, got.body && got.body.error ? got.body.error.message : '');
      })
      .catch(function () {
        if (button) button.disabled = false;
        var p = page();
        showError(form, p ? p.getAttribute('data-server-error') : '');
      });
  }

  function refundEverything() {
    var inputs = document.querySelectorAll('#refund-form .refund-qty');
    if (!inputs.length) return;
    inputs.forEach(function (input) { input.value = input.getAttribute('max') || '0'; });
    // One preview covers the whole form.
    inputs[inputs.length - 1].dispatchEvent(new Event('change', { bubbles: true }));
  }

  document.addEventListener('click', function (evt) {
    var btn = evt.target && evt.target.closest ? evt.target.closest('[data-refund-all]') : null;
    if (btn) { evt.preventDefault(); refundEverything(); }
  });
  document.addEventListener('change', function (evt) {
    if (evt.target && evt.target.matches && evt.target.matches('[data-refund-method]')) syncManual();
  });
  window.addEventListener('online', syncOffline);
  window.addEventListener('offline', syncOffline);
  document.addEventListener('submit', function (evt) {
    var form = evt.target;
    if (form && form.matches && form.matches('[data-refund-not-paid]')) { evt.preventDefault(); notPaidBack(form); }
  });
  document.body.addEventListener('htmx:beforeRequest', function (evt) {
    if (isRefundPost(evt)) { syncOffline(); showError(evt.detail.elt, ''); }
  });
  document.body.addEventListener('htmx:responseError', function (evt) {
    if (isRefundPost(evt)) showError(evt.detail.elt, String(evt.detail.xhr.responseText || '').trim());
  });
  document.body.addEventListener('htmx:sendError', function (evt) {
    if (!isRefundPost(evt)) return;
    var p = page();
    showError(evt.detail.elt, p ? p.getAttribute('data-server-error') : '');
  });
  // A refused preview keeps the last total: its failures are never shown.
  document.body.addEventListener('htmx:beforeSwap', function (evt) {
    if (evt.detail && evt.detail.target && evt.detail.target.id === 'refund-total' && evt.detail.isError) {
      evt.detail.shouldSwap = false;
    }
  });

  syncOffline();
  syncManual();
})();
