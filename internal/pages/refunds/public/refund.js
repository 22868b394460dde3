// The refund screen: the hidden "offline" field follows the browser's
// connection, the manual-payout confirmation shows for methods no payment
// plug-in pays back, a refused refund's text appears under the button, and
// "Refund everything" puts every line's refundable quantity in (the lines
// start at nothing, so no tap refunds a whole sale by itself).
(function () {
  'use strict';

  function page() { return document.getElementById('refund-page'); }

  function syncOffline() {
    var field = document.querySelector('[data-refund-offline]');
    if (field) field.value = navigator.onLine ? '0' : '1';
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

  function showError(text) {
    var out = document.querySelector('[data-refund-error]');
    if (out) out.textContent = text ? '\u2717 ' + text : '';
  }

  function isRefundPost(evt) {
    var form = document.getElementById('refund-form');
    return form && evt.detail && evt.detail.elt === form;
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
  document.body.addEventListener('htmx:beforeRequest', function (evt) {
    if (isRefundPost(evt)) { syncOffline(); showError(''); }
  });
  document.body.addEventListener('htmx:responseError', function (evt) {
    if (isRefundPost(evt)) showError(String(evt.detail.xhr.responseText || '').trim());
  });
  document.body.addEventListener('htmx:sendError', function (evt) {
    if (!isRefundPost(evt)) return;
    var p = page();
    showError(p ? p.getAttribute('data-server-error') : '');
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
