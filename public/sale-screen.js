// The sale screen's own behaviour: keeps the pay button, the fee hints and
// the voucher button in step with the basket fragment, turns the typed sale
// discount into minor units, and opens and closes the picker and payment
// dialogs. Everything is delegated from the document, so it works on a page
// that arrived by boosted navigation as on a fresh load.
(function () {
  'use strict';

  function screen() { return document.getElementById('sale-screen'); }
  function basket() { return document.getElementById('basket'); }

  function lang() { return document.documentElement.lang || 'en'; }

  function formatMoney(minor) {
    var s = screen();
    var code = s ? s.getAttribute('data-currency') : '';
    var decimals = 2;
    try {
      var f = new Intl.NumberFormat(lang(), { style: 'currency', currency: code || 'GBP' });
      decimals = f.resolvedOptions().maximumFractionDigits;
      return f.format(minor / Math.pow(10, decimals));
    } catch (e) {
      return (minor / 100).toFixed(2);
    }
  }

  function fees() {
    var el = document.getElementById('cv-pay-fees');
    if (!el) return {};
    try { return JSON.parse(el.textContent || '{}') || {}; } catch (e) { return {}; }
  }

  // The pay button, fee hints and voucher button follow the basket's data.
  function sync() {
    var b = basket();
    var pay = document.getElementById('pay-button');
    if (!b || !pay) return;
    var count = parseInt(b.getAttribute('data-item-count') || '0', 10) || 0;
    var totalMinor = parseInt(b.getAttribute('data-total-minor') || '0', 10) || 0;
    var totalText = b.getAttribute('data-total-text') || '';
    if (count === 0) {
      pay.disabled = true;
      pay.textContent = pay.getAttribute('data-label-empty');
    } else {
      pay.disabled = false;
      pay.textContent = (pay.getAttribute('data-label-total') || '').replace('{total}', totalText);
    }
    var table = fees();
    document.querySelectorAll('.pay-method[data-method]').forEach(function (btn) {
      var hint = btn.querySelector('[data-fee-hint]');
      if (!hint) return;
      var fee = table[btn.getAttribute('data-method')];
      if (!fee || totalMinor === 0) { hint.textContent = ''; return; }
      var amount = Math.round(totalMinor * (fee.bp || 0) / 10000) + (fee.fixed || 0);
      hint.textContent = ' \u2248 \u2212' + formatMoney(amount);
    });
    var vbtn = document.querySelector('[data-pay-voucher]');
    if (vbtn) {
      var vid = b.getAttribute('data-voucher-id') || '';
      var bal = parseInt(b.getAttribute('data-voucher-balance') || '0', 10) || 0;
      if (!vid) {
        vbtn.hidden = true;
      } else {
        vbtn.hidden = false;
        var label = vbtn.getAttribute('data-label') || '%s %s';
        vbtn.textContent = label.replace('%s', vid).replace('%s', formatMoney(bal));
        var amount = Math.max(0, Math.min(bal, totalMinor));
        vbtn.setAttribute('hx-vals', JSON.stringify({ method: 'voucher', voucher_id: vid, amount: amount }));
      }
    }
  }

  // "12.34" (or "12,34") in major units to minor units; NaN when not a number.
  function toMinor(text, decimals) {
    var t = String(text || '').trim()
      .replace(/[\u0660-\u0669]/g, function (d) { return String(d.charCodeAt(0) - 0x660); })
      .replace(/[\u06F0-\u06F9]/g, function (d) { return String(d.charCodeAt(0) - 0x6F0); })
      .replace('\u066B', '.').replace(',', '.');
    if (t === '') return 0;
    if (!/^\d+(\.\d+)?$/.test(t)) return NaN;
    return Math.round(parseFloat(t) * Math.pow(10, decimals));
  }

  document.addEventListener('htmx:configRequest', function (evt) {
    var form = evt.detail.elt && evt.detail.elt.closest ? evt.detail.elt.closest('form[data-major-money]') : null;
    if (!form) return;
    var decimals = parseInt(form.getAttribute('data-decimals') || '2', 10);
    var minor = toMinor(evt.detail.parameters['discount_major'], decimals);
    delete evt.detail.parameters['discount_major'];
    if (isNaN(minor)) { evt.preventDefault(); return; }
    evt.detail.parameters['discount'] = String(minor);
  });

  document.addEventListener('click', function (evt) {
    var t = evt.target;
    if (!t || !t.closest) return;
    var dismiss = t.closest('[data-toast-dismiss]');
    if (dismiss) { var toast = dismiss.closest('.toast'); if (toast) toast.remove(); return; }
    var closeModal = t.closest('button[data-close-modal]');
    if (closeModal) {
      var m = document.getElementById(closeModal.getAttribute('data-close-modal'));
      if (m && m.close) m.close();
      return;
    }
    var closeDialog = t.closest('[data-close-dialog]');
    if (closeDialog) { var d = closeDialog.closest('dialog'); if (d) d.close(); return; }
    if (t.closest('#pay-button')) {
      var overlay = document.getElementById('pay-overlay');
      if (overlay && overlay.showModal && !overlay.open) overlay.showModal();
    }
  });

  // The gift-voucher popup: the value is typed in major units and posted in
  // minor units; the add button waits for a value the till accepts.
  function gvSync(form) {
    var major = form.querySelector('[data-gv-major]');
    var minor = form.querySelector('[data-gv-minor]');
    var add = form.querySelector('[data-gv-add]');
    if (!major || !minor) return;
    var decimals = parseInt(form.getAttribute('data-gv-decimals') || '2', 10);
    var max = parseInt(form.getAttribute('data-gv-max') || '0', 10);
    var v = toMinor(major.value, decimals);
    var ok = !isNaN(v) && v > 0 && v <= max;
    minor.value = ok ? String(v) : '';
    if (add) add.disabled = !ok;
  }
  function gvInit(root) {
    var form = root && root.querySelector ? root.querySelector('form.gv-form') : null;
    if (!form) return;
    var major = form.querySelector('[data-gv-major]');
    var minor = form.querySelector('[data-gv-minor]');
    var decimals = parseInt(form.getAttribute('data-gv-decimals') || '2', 10);
    var pre = parseInt(minor && minor.value || '', 10);
    if (major && !isNaN(pre) && pre > 0) major.value = (pre / Math.pow(10, decimals)).toFixed(decimals);
    gvSync(form);
    var number = form.querySelector('[name="gv_code"]');
    if (number) number.focus();
  }
  document.addEventListener('input', function (evt) {
    var form = evt.target && evt.target.closest ? evt.target.closest('form.gv-form') : null;
    if (form) gvSync(form);
  });
  document.addEventListener('htmx:afterSwap', function (evt) {
    if (evt.detail && evt.detail.target && evt.detail.target.id === 'modifier-modal') gvInit(evt.detail.target);
  });
  document.addEventListener('htmx:afterRequest', function (evt) {
    var elt = evt.detail.elt;
    var xhr = evt.detail.xhr;
    var closes = elt && elt.getAttribute && elt.getAttribute('data-close-modal-ok');
    if (!closes || !xhr || xhr.getResponseHeader('X-CV-Response') !== 'ok') return;
    var m = document.getElementById(closes);
    if (m && m.close) m.close();
  });

  document.addEventListener('open-modifier-modal', function () {
    var m = document.getElementById('modifier-modal');
    if (m && m.showModal && !m.open) m.showModal();
  });

  document.addEventListener('cv-basket-resync', function () {
    if (window.htmx && basket()) window.htmx.ajax('GET', '/ui/basket', { target: '#basket', swap: 'outerHTML' });
  });

  document.addEventListener('htmx:afterRequest', function (evt) {
    var elt = evt.detail.elt;
    if (!elt || !evt.detail.successful) return;
    if (elt.id === 'scan-form') {
      var code = document.getElementById('scan-code');
      var qty = document.getElementById('scan-qty');
      if (code) { code.value = ''; code.focus(); }
      if (qty) qty.value = '1';
    }
    // A held sale's name is typed for that sale only.
    if (elt.classList && elt.classList.contains('hold-row')) {
      var label = document.getElementById('hold-label');
      if (label) label.value = '';
    }
    var closes = elt.getAttribute && elt.getAttribute('data-close-modal');
    if (closes && elt.tagName === 'FORM') {
      var m = document.getElementById(closes);
      if (m && m.close) m.close();
    }
  });

  // A receipt gives way to a new basket a minute after it is shown; the
  // cashier touching it restarts the minute, and any other request for the
  // basket panel makes the timer moot.
  var receiptTimer = null;
  function stopReceiptReset() {
    if (receiptTimer) { clearTimeout(receiptTimer); receiptTimer = null; }
  }
  function armReceiptReset() {
    stopReceiptReset();
    var marker = document.querySelector('#basket [data-receipt-auto-reset]');
    if (!marker) return;
    var seconds = parseInt(marker.getAttribute('data-receipt-auto-reset') || '60', 10) || 60;
    receiptTimer = setTimeout(function () {
      receiptTimer = null;
      if (window.htmx && document.querySelector('#basket [data-receipt-auto-reset]')) {
        window.htmx.ajax('GET', '/ui/basket', { target: '#basket', swap: 'outerHTML' });
      }
    }, seconds * 1000);
  }
  document.addEventListener('htmx:beforeRequest', function (evt) {
    var target = evt.detail.target;
    if (target && target.id === 'basket') stopReceiptReset();
  });
  document.addEventListener('pointerdown', function (evt) {
    if (receiptTimer && evt.target && evt.target.closest && evt.target.closest('#basket .receipt')) armReceiptReset();
  });
  document.addEventListener('click', function (evt) {
    var t = evt.target;
    if (t && t.closest && t.closest('[data-receipt-ask-dismiss]')) {
      var ask = t.closest('[data-receipt-ask]');
      if (ask) ask.hidden = true;
    }
    // Without a receipt printer the browser's own print dialog prints the
    // receipt on the screen.
    if (t && t.closest && t.closest('#basket .receipt [data-action="print"]')) window.print();
  });
  // A reprint's answer is a line for the receipt, also when the printer
  // failed (502) or the country withholds customer documents (451).
  document.addEventListener('htmx:beforeSwap', function (evt) {
    var elt = evt.detail.elt;
    if (!elt || !elt.hasAttribute || !elt.hasAttribute('data-receipt-print')) return;
    var status = evt.detail.xhr.status;
    if (status === 451 || status === 502) {
      evt.detail.shouldSwap = true;
      evt.detail.isError = false;
    }
  });
  // The payment dialog closes once the tender has answered with a receipt.
  document.addEventListener('htmx:afterSwap', function () {
    var b = basket();
    if (b && b.classList.contains('receipt-view')) {
      var overlay = document.getElementById('pay-overlay');
      if (overlay && overlay.open) overlay.close();
      armReceiptReset();
    }
  });

  document.addEventListener('htmx:afterSettle', sync);
  document.addEventListener('htmx:load', sync);
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', sync);
  } else {
    sync();
  }
})();
