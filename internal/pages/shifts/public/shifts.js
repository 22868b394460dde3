// The shifts page: typed amounts go to the server in minor units, the
// denomination grid becomes the close's count, answers of the shift forms
// (errors too: the server renders them) land in their target, and a
// successful open or close refreshes the page's region.
(function () {
  'use strict';

  function page() { return document.getElementById('shifts-page'); }
  function decimals() {
    var p = page();
    var d = p ? parseInt(p.getAttribute('data-decimals'), 10) : 2;
    return isNaN(d) ? 2 : d;
  }

  // "12.5", "12,50" or Arabic and Persian digits to minor units; null when unreadable.
  function toMinor(text, signed) {
    var t = String(text || '').trim()
      .replace(/[\u0660-\u0669]/g, function (c) { return String(c.charCodeAt(0) - 0x0660); })
      .replace(/[\u06F0-\u06F9]/g, function (c) { return String(c.charCodeAt(0) - 0x06F0); })
      .replace('\u066B', '.').replace(',', '.');
    if (t === '') return null;
    var neg = false;
    if (signed && (t[0] === '-' || t[0] === '\u2212')) { neg = true; t = t.slice(1); }
    if (!/^\d+(\.\d*)?$/.test(t)) return null;
    var parts = t.split('.');
    var d = decimals();
    var frac = (parts[1] || '');
    if (frac.length > d) return null;
    while (frac.length < d) frac += '0';
    var minor = parseInt(parts[0] + frac, 10);
    return neg ? -minor : minor;
  }

  // An amount written in the page's own digits (the page names them, ten
  // digits and the decimal mark), as the amounts the till draws beside it.
  function localDigits(text) {
    var p = page();
    var digits = p ? Array.from(p.getAttribute('data-digits') || '') : [];
    if (digits.length !== 11) return text;
    return text.replace(/[0-9.]/g, function (c) { return c === '.' ? digits[10] : digits[+c]; });
  }

  function fromMinor(minor) {
    var d = decimals();
    var s = String(Math.abs(minor));
    while (s.length <= d) s = '0' + s;
    var out = d ? s.slice(0, s.length - d) + '.' + s.slice(s.length - d) : s;
    return localDigits((minor < 0 ? '-' : '') + out);
  }

  function syncMoney(form) {
    form.querySelectorAll('[data-money-for]').forEach(function (input) {
      var hidden = form.querySelector('input[type=hidden][name="' + input.getAttribute('data-money-for') + '"]');
      if (!hidden) return;
      var minor = toMinor(input.value, input.hasAttribute('data-signed'));
      var blank = input.value.trim() === '';
      // An amount that cannot be read stops the form: a guess would close
      // the drawer on a wrong count.
      input.setCustomValidity(minor === null && !blank ? (page().getAttribute('data-amount-error') || '?') : '');
      // A payout is cash leaving the drawer, however it was typed.
      var type = form.querySelector('select[name=type]');
      if (minor !== null && minor > 0 && type && type.value === 'payout') minor = -minor;
      hidden.value = minor === null ? '' : String(minor);
      // No opening float typed: the server carries the last one forward.
      hidden.disabled = blank && hidden.name === 'opening_cash';
    });
  }

  function syncDenoms(form) {
    var inputs = form.querySelectorAll('[data-denom]');
    if (!inputs.length) return;
    var protocol = {};
    var total = 0;
    var any = false;
    inputs.forEach(function (input) {
      var n = parseInt(input.value, 10);
      if (!(n > 0)) return;
      var denom = parseInt(input.getAttribute('data-denom'), 10);
      protocol[String(denom)] = n;
      total += denom * n;
      any = true;
    });
    var hidden = form.querySelector('input[name=count_protocol]');
    if (hidden) hidden.value = any ? JSON.stringify(protocol) : '';
    var shown = form.querySelector('[data-denom-total]');
    if (shown) {
      // Shown in the page's own digits; the field keeps ASCII for the server.
      var d = decimals();
      shown.textContent = (total / Math.pow(10, d)).toLocaleString(document.documentElement.lang || undefined,
        { minimumFractionDigits: d, maximumFractionDigits: d });
    }
    if (any) {
      var counted = form.querySelector('[data-money-for=closing_cash]');
      if (counted) counted.value = fromMinor(total);
    }
  }

  document.addEventListener('input', function (e) {
    var form = e.target.closest && e.target.closest('form[data-shift-form]');
    if (!form) return;
    if (e.target.hasAttribute('data-denom')) syncDenoms(form);
    syncMoney(form);
  });

  function prepare(root) {
    if (!root || !root.querySelectorAll) return;
    root.querySelectorAll('form[data-shift-form]').forEach(function (form) {
      syncDenoms(form);
      syncMoney(form);
    });
  }
  document.addEventListener('htmx:load', function (e) { prepare(e.target); });
  document.addEventListener('DOMContentLoaded', function () { prepare(document); });

  // Error answers carry their own message for the form's target.
  document.addEventListener('htmx:beforeSwap', function (e) {
    var p = page();
    if (!p || !e.detail.target || !p.contains(e.detail.target)) return;
    if (e.detail.xhr.status >= 400) {
      e.detail.shouldSwap = true;
      e.detail.isError = false;
    }
  });

  document.addEventListener('htmx:sendError', function (e) {
    var p = page();
    var target = e.detail.target;
    if (!p || !target || !p.contains(target)) return;
    var div = document.createElement('div');
    div.className = 'error';
    div.textContent = p.getAttribute('data-network-error') || '';
    target.replaceChildren(div);
  });

  document.addEventListener('htmx:afterRequest', function (e) {
    var elt = e.detail.elt;
    var form = elt && elt.closest && elt.closest('form[data-shift-form]');
    if (!form || !e.detail.successful) return;
    var kind = form.getAttribute('data-shift-form');
    if (kind !== 'open' && kind !== 'close') return;
    if (!e.detail.xhr || e.detail.xhr.status !== 200) return;
    if (window.htmx) window.htmx.ajax('GET', '/shifts', { target: '#shifts-main', select: '#shifts-main', swap: 'outerHTML' });
  });
})();
