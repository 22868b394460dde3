// The sale screen's own behaviour: keeps the pay button, the fee hints and
// the voucher button in step with the basket fragment, and opens and closes
// the picker and payment dialogs. Everything is delegated from the document, so it works on a page
// that arrived by boosted navigation as on a fresh load.
(function () {
  'use strict';

  function screen() { return document.getElementById('sale-screen'); }
  function basket() { return document.getElementById('basket'); }

  function lang() { return document.documentElement.lang || 'en'; }

  // Amounts are written as the till writes the basket's total (its digits,
  // separators and symbol), so what the screen works out reads like what the
  // server rendered beside it.
  var DIGIT = '0-9\u0660-\u0669\u06F0-\u06F9';
  var NUMBER_RUN = new RegExp('[' + DIGIT + '](?:[' + DIGIT + '.,\u066B\u066C\u00A0\u202F\']*[' + DIGIT + '])?');
  var GROUP_DEFAULT = { ar: '\u066C', fa: '\u066C', tr: '.' };
  function formatLikeTotal(minor) {
    var b = basket();
    var pattern = b ? b.getAttribute('data-total-text') || '' : '';
    var m = NUMBER_RUN.exec(pattern);
    if (!m) return null;
    var run = m[0];
    var d = decimals();
    var first = run.charCodeAt(0);
    var zero = first >= 0x6F0 ? 0x6F0 : first >= 0x660 ? 0x660 : 48;
    var isDigit = function (c) { var k = c.charCodeAt(0); return k >= zero && k <= zero + 9; };
    var decimalSep = d > 0 && run.length > d ? run.charAt(run.length - d - 1) : '';
    if (d > 0 && isDigit(decimalSep)) return null;
    var group = GROUP_DEFAULT[lang().split('-')[0]] || ',';
    for (var i = 0; i < run.length - (d > 0 ? d + 1 : 0); i++) {
      if (!isDigit(run.charAt(i))) { group = run.charAt(i); break; }
    }
    var abs = Math.abs(minor);
    var scale = Math.pow(10, d);
    var whole = String(Math.floor(abs / scale)).replace(/\B(?=(\d{3})+(?!\d))/g, '\u0000');
    var text = whole.split('\u0000').join(group);
    if (d > 0) text += decimalSep + String(abs % scale).padStart(d, '0');
    text = text.replace(/[0-9]/g, function (c) { return String.fromCharCode(zero + (c.charCodeAt(0) - 48)); });
    return (minor < 0 ? '-' : '') + pattern.slice(0, m.index) + text + pattern.slice(m.index + run.length);
  }

  function formatMoney(minor) {
    var like = formatLikeTotal(minor);
    if (like !== null) return like;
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
    var totalText = b.getAttribute('data-total-text') || '';
    if (count === 0) {
      pay.disabled = true;
      pay.textContent = pay.getAttribute('data-label-empty');
    } else {
      pay.disabled = false;
      pay.textContent = (pay.getAttribute('data-label-total') || '').replace('{total}', totalText);
    }
    paySync();
  }

  // Each "%s" of a catalogue text in turn, taken literally.
  function fill(text) {
    var values = Array.prototype.slice.call(arguments, 1);
    values.forEach(function (v) { text = text.replace('%s', function () { return v; }); });
    return text;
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
    var noticeDismiss = t.closest('[data-dismiss-notice]');
    if (noticeDismiss) { var n = noticeDismiss.closest('.pos-notice'); if (n) n.remove(); return; }
    if (t.closest('[data-open-parked]')) {
      var parked = document.getElementById('parked-orders');
      if (parked && parked.showModal && !parked.open) parked.showModal();
    }
    var closeDialog = t.closest('[data-close-dialog]');
    if (closeDialog) { var d = closeDialog.closest('dialog'); if (d) d.close(); return; }
    if (t.closest('#pay-button')) {
      var overlay = document.getElementById('pay-overlay');
      if (overlay && overlay.showModal && !overlay.open) { payReset(); overlay.showModal(); }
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
    // A resumed parked order closes the popup; a refusal leaves it open.
    if (elt && elt.hasAttribute && elt.hasAttribute('data-close-parked') && xhr &&
        (xhr.getResponseHeader('HX-Trigger') || '').indexOf('held-changed') >= 0) {
      var p = document.getElementById('parked-orders');
      if (p && p.close) p.close();
      return;
    }
    var closes = elt && elt.getAttribute && elt.getAttribute('data-close-modal-ok');
    if (!closes || !xhr || xhr.getResponseHeader('X-CV-Response') !== 'ok') return;
    var m = document.getElementById(closes);
    if (m && m.close) m.close();
  });

  // A line's remove menu (void, comp, waste) opens where it fits whole in
  // the window: above its button as it always did, else below it, else as
  // near as the window allows. It is placed on the window itself, so the
  // scrolling list of lines cannot cut it off, and it follows its button
  // while the list scrolls or the window changes size (and closes once the
  // list scrolls its button out of sight). One menu is open at a time.
  var MENU_EDGE = 4;
  function placeRemoveMenu(sheet) {
    var menu = sheet.querySelector('.remove-reasons');
    var button = sheet.querySelector('summary');
    if (!menu || !button || !sheet.open) return;
    var b = button.getBoundingClientRect();
    // A button the list scrolled out of sight takes its menu with it.
    var list = sheet.closest('.basket-lines');
    var l = list ? list.getBoundingClientRect() : null;
    if (l && (b.bottom <= l.top || b.top >= l.bottom)) { sheet.open = false; return; }
    menu.classList.add('remove-reasons-placed');
    var w = menu.offsetWidth;
    var h = menu.offsetHeight;
    var vw = document.documentElement.clientWidth;
    var vh = document.documentElement.clientHeight;
    var top;
    if (b.top - MENU_EDGE - h >= MENU_EDGE) top = b.top - MENU_EDGE - h;
    else if (b.bottom + MENU_EDGE + h <= vh - MENU_EDGE) top = b.bottom + MENU_EDGE;
    else top = Math.max(MENU_EDGE, vh - MENU_EDGE - h);
    // Its end meets the button's end, in either direction of writing.
    var rtl = getComputedStyle(sheet).direction === 'rtl';
    var left = rtl ? b.left : b.right - w;
    left = Math.max(MENU_EDGE, Math.min(left, vw - MENU_EDGE - w));
    menu.style.top = top + 'px';
    menu.style.left = left + 'px';
  }
  function openRemoveMenus() { return document.querySelectorAll('details.remove-sheet[open]'); }
  // A closed menu forgets where it stood, so it never opens where its button
  // was before the window changed.
  function unplaceRemoveMenu(sheet) {
    var menu = sheet.querySelector('.remove-reasons');
    if (!menu) return;
    menu.classList.remove('remove-reasons-placed');
    menu.style.top = '';
    menu.style.left = '';
  }
  document.addEventListener('toggle', function (evt) {
    var sheet = evt.target;
    if (!sheet || !sheet.matches || !sheet.matches('details.remove-sheet')) return;
    if (!sheet.open) { unplaceRemoveMenu(sheet); return; }
    Array.prototype.forEach.call(openRemoveMenus(), function (d) { if (d !== sheet) d.open = false; });
    placeRemoveMenu(sheet);
  }, true);
  // Placed before the frame that first shows it, not a frame later where the
  // toggle event lands.
  document.addEventListener('click', function (evt) {
    var summary = evt.target && evt.target.closest ? evt.target.closest('details.remove-sheet > summary') : null;
    if (!summary) return;
    window.requestAnimationFrame(function () { placeRemoveMenu(summary.parentElement); });
  });
  function placeOpenRemoveMenus() { Array.prototype.forEach.call(openRemoveMenus(), placeRemoveMenu); }
  document.addEventListener('scroll', placeOpenRemoveMenus, true);
  window.addEventListener('resize', placeOpenRemoveMenus);

  // The held-sales watch polls only while the screen is seen.
  document.addEventListener('htmx:beforeRequest', function (evt) {
    var elt = evt.detail && evt.detail.elt;
    if (elt && elt.id === 'open-orders-watch' && document.visibilityState !== 'visible') evt.preventDefault();
  });

  document.addEventListener('open-modifier-modal', function () {
    var m = document.getElementById('modifier-modal');
    if (m && m.showModal && !m.open) m.showModal();
  });

  // A request for the basket names the render the screen shows, so that the
  // till may answer a change of one line with that line, the top, the foot
  // and the panel's data alone, swapped out of band.
  document.addEventListener('htmx:configRequest', function (evt) {
    var b = basket();
    if (b && evt.detail.target === b && b.hasAttribute('data-rev')) {
      evt.detail.headers['X-CV-Basket-Rev'] = b.getAttribute('data-rev');
    }
  });
  // The panel's data comes as a copy of its opening tag: the panel takes
  // exactly its attributes, as a whole new panel would.
  document.addEventListener('htmx:oobBeforeSwap', function (evt) {
    var b = evt.detail.target;
    var from = evt.detail.fragment;
    var src = b && b.id === 'basket' && from && from.querySelector ? from.querySelector('#basket') : null;
    if (!src) return;
    Array.prototype.slice.call(b.attributes).forEach(function (a) {
      if (!src.hasAttribute(a.name)) b.removeAttribute(a.name);
    });
    Array.prototype.forEach.call(src.attributes, function (a) {
      if (b.getAttribute(a.name) !== a.value) b.setAttribute(a.name, a.value);
    });
  });

  document.addEventListener('cv-basket-resync', function () {
    if (window.htmx && basket()) window.htmx.ajax('GET', '/ui/basket', { target: '#basket', swap: 'outerHTML' });
  });

  // The scan field empties the moment a code is sent, so the next code a
  // scanner types while the answer is on its way is kept whole. A scan that
  // never got its answer puts its code back, unless something new was typed.
  document.addEventListener('htmx:beforeSend', function (evt) {
    var elt = evt.detail.elt;
    if (!elt || elt.id !== 'scan-form') return;
    var code = document.getElementById('scan-code');
    var qty = document.getElementById('scan-qty');
    elt._cvSent = { code: code ? code.value : '', qty: qty ? qty.value : '1' };
    if (code) code.value = '';
    // Back to one, in the page's own digits as the server drew it.
    if (qty) qty.value = qty.defaultValue || '1';
  });
  document.addEventListener('htmx:afterRequest', function (evt) {
    var elt = evt.detail.elt;
    if (!elt) return;
    if (elt.id === 'scan-form') {
      var sent = elt._cvSent;
      elt._cvSent = null;
      var code = document.getElementById('scan-code');
      var qty = document.getElementById('scan-qty');
      if (!evt.detail.successful && sent && code && code.value === '') {
        code.value = sent.code;
        if (qty) qty.value = sent.qty;
      }
      if (code) code.focus();
    }
    if (!evt.detail.successful) return;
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
  // The payment dialog closes once the tender has answered with the basket
  // panel: the receipt, or the basket with what stopped the sale (its toast,
  // a card panel) where the cashier can see it.
  document.addEventListener('htmx:afterSwap', function (evt) {
    var b = basket();
    var tender = isTender(evt.detail.requestConfig);
    var overlay = document.getElementById('pay-overlay');
    if (b && (tender || b.classList.contains('receipt-view')) && overlay && overlay.open) overlay.close();
    if (b && b.classList.contains('receipt-view')) {
      lastTender = null;
      tenderExtra = {};
      armReceiptReset();
    }
  });

  // ---- The payment dialog: what is due, the cash handed over and its
  // change, and a payment split over several methods.
  function overlay() { return document.getElementById('pay-overlay'); }
  // The dialog's parts are looked for within the dialog: the basket's sync
  // runs for every answer htmx puts in the page, and a look through the
  // whole document takes longer with every page of tiles the grid holds.
  function payPart(sel) { var o = overlay(); return o ? o.querySelector(sel) : null; }
  function payParts(sel) { var o = overlay(); return o ? o.querySelectorAll(sel) : []; }
  function decimals() {
    var o = overlay();
    return parseInt((o && o.getAttribute('data-decimals')) || '2', 10);
  }
  function dueMinor() {
    var b = basket();
    return b ? (parseInt(b.getAttribute('data-total-minor') || '0', 10) || 0) : 0;
  }
  // A scanned voucher whose balance is below what is due pays its balance as
  // the first leg of the tender. The till stores a sale only once its legs
  // cover it, so the leg waits here until the cashier chooses how the rest is
  // paid, and the dialog works with what the voucher leaves.
  var heldVoucher = null;
  function restMinor() { return Math.max(0, dueMinor() - (heldVoucher ? heldVoucher.amount : 0)); }
  function voucherSync() {
    var b = basket();
    var vid = b ? b.getAttribute('data-voucher-id') || '' : '';
    var bal = b ? parseInt(b.getAttribute('data-voucher-balance') || '0', 10) || 0 : 0;
    if (heldVoucher && heldVoucher.voucher_id !== vid) heldVoucher = null;
    var btn = payPart('[data-pay-voucher]');
    if (btn) {
      btn.hidden = !vid || heldVoucher !== null;
      if (vid) {
        btn.textContent = fill(btn.getAttribute('data-label') || '%s %s', vid, formatMoney(bal));
        btn.setAttribute('hx-vals', JSON.stringify({ method: 'voucher', voucher_id: vid,
                                                     amount: Math.max(0, Math.min(bal, dueMinor())) }));
      }
    }
    var held = payPart('[data-pay-voucher-held]');
    if (held) {
      held.hidden = heldVoucher === null;
      if (heldVoucher) {
        var span = held.querySelector('span');
        span.textContent = fill(span.getAttribute('data-label') || '%s', vid);
        held.querySelector('strong').textContent = formatMoney(heldVoucher.amount);
      }
    }
  }
  // The fee of each method on what is left to pay.
  function feeSync() {
    var table = fees();
    var rest = restMinor();
    payParts('.pay-method[data-method]').forEach(function (btn) {
      var hint = btn.querySelector('[data-fee-hint]');
      if (!hint) return;
      var fee = table[btn.getAttribute('data-method')];
      if (!fee || rest === 0) { hint.textContent = ''; return; }
      var amount = Math.round(rest * (fee.bp || 0) / 10000) + (fee.fixed || 0);
      hint.textContent = ' \u2248 \u2212' + formatMoney(amount);
    });
  }
  function payError(text) {
    var line = payPart('[data-pay-error]');
    if (!line) return;
    line.textContent = text || '';
    line.hidden = !text;
  }
  function showFigure(el, label, minor) {
    if (!el) return;
    var span = el.querySelector('span');
    var strong = el.querySelector('strong');
    if (label === null) { el.hidden = true; return; }
    el.hidden = false;
    if (span) span.textContent = label;
    if (strong) strong.textContent = formatMoney(minor);
  }
  function cashSync() {
    var form = payPart('form[data-pay-cash]');
    if (!form) return;
    var given = toMinor(form.querySelector('[name="given_major"]').value, decimals());
    var line = form.querySelector('[data-pay-change]');
    var span = line ? line.querySelector('span') : null;
    var due = restMinor();
    if (!span || isNaN(given) || given === 0) { showFigure(line, null); return; }
    if (given >= due) showFigure(line, span.getAttribute('data-change-label'), given - due);
    else showFigure(line, span.getAttribute('data-short-label'), due - given);
  }
  // The amounts typed into the split, in order; a blank row is null.
  function splitRows() {
    return Array.prototype.map.call(payParts('form[data-pay-split] .split-row'), function (row) {
      var text = row.querySelector('[data-split-amount]').value;
      return { method: row.querySelector('[data-split-method]').value,
               amount: String(text).trim() === '' ? null : toMinor(text, decimals()) };
    });
  }
  // What the parts typed so far leave to pay, or the change they give: as
  // the till settles them, only drawer cash gives change, of what it holds
  // above what the other parts leave, whichever row it was typed in.
  function splitSync() {
    var form = payPart('form[data-pay-split]');
    if (!form) return;
    var cash = 0;
    var other = 0;
    splitRows().forEach(function (r) {
      if (!r.amount || isNaN(r.amount)) return;
      var option = form.querySelector('template[data-split-row]').content
        .querySelector('[data-split-method] option[value="' + CSS.escape(r.method) + '"]');
      if (option && option.hasAttribute('data-cash')) cash += r.amount; else other += r.amount;
    });
    var line = form.querySelector('[data-split-left]');
    var span = line.querySelector('span');
    var forCash = Math.max(0, restMinor() - other);
    if (cash > forCash) showFigure(line, span.getAttribute('data-change-label'), cash - forCash);
    else showFigure(line, span.getAttribute('data-short-label'), forCash - cash);
  }
  function splitAddRow(method) {
    var form = payPart('form[data-pay-split]');
    var tpl = form ? form.querySelector('template[data-split-row]') : null;
    if (!tpl) return;
    var row = tpl.content.firstElementChild.cloneNode(true);
    if (method) row.querySelector('[data-split-method]').value = method;
    form.querySelector('[data-split-rows]').appendChild(row);
  }
  // A fresh dialog each time it opens: two parts, the default method first
  // and the next one second.
  function payReset() {
    heldVoucher = null;
    lastTender = null;
    tenderExtra = {};
    sendingAgain = false;
    payError('');
    var cash = payPart('form[data-pay-cash] [name="given_major"]');
    if (cash) cash.value = '';
    var form = payPart('form[data-pay-split]');
    if (form) {
      form.querySelector('[data-split-rows]').innerHTML = '';
      var select = form.querySelector('template[data-split-row]').content.querySelector('[data-split-method]');
      var first = select.value;
      var second = '';
      Array.prototype.forEach.call(select.options, function (o) { if (!second && o.value !== first) second = o.value; });
      splitAddRow(first);
      splitAddRow(second);
      var details = form.closest('details');
      if (details) details.open = false;
    }
    paySync();
  }
  function paySync() {
    voucherSync();
    var due = payPart('[data-pay-due]');
    var b = basket();
    if (due && b) due.textContent = heldVoucher ? formatMoney(restMinor()) : b.getAttribute('data-total-text') || '';
    feeSync();
    cashSync();
    splitSync();
  }

  // The split's parts, one leg each; a part left blank takes what the others
  // leave of the amount due.
  function splitLegs() {
    var rows = splitRows();
    var typed = 0;
    var bad = false;
    rows.forEach(function (r) {
      if (r.amount === null) return;
      if (isNaN(r.amount) || r.amount < 0) bad = true; else typed += r.amount;
    });
    if (bad) return null;
    var rest = Math.max(0, restMinor() - typed);
    var legs = [];
    rows.forEach(function (r) {
      var amount = r.amount;
      if (amount === null) { amount = rest; rest = 0; }
      if (amount > 0) legs.push({ method: r.method, amount: amount });
    });
    return legs;
  }
  // A tender of the dialog with more than one leg goes out as the JSON
  // tender body: the split, and whatever pays the rest of a held voucher
  // (the voucher's leg first, so it never exceeds what the sale still needs).
  function jsonTender(elt) {
    if (!elt || !elt.matches || elt.getAttribute('hx-post') !== '/api/pos/tender') return false;
    return elt.matches('form[data-pay-split]') || (heldVoucher !== null && !elt.matches('[data-pay-voucher]'));
  }
  // ---- A tender sent again with the cashier's answer: the customer paid
  // the card on a terminal the till does not hear from, or the goods are
  // sold beyond stock by someone who may. The second try repeats what the
  // first asked; a new choice in the dialog starts afresh.
  var lastTender = null;
  var tenderExtra = {};
  var sendingAgain = false;
  function isTenderElt(elt) { return elt && elt.getAttribute && elt.getAttribute('hx-post') === '/api/pos/tender'; }
  function tenderAgain(extra) {
    Object.keys(extra).forEach(function (k) { tenderExtra[k] = extra[k]; });
    if (!window.htmx || !lastTender || !document.body.contains(lastTender)) {
      // Nothing to repeat: the cashier's next choice carries the answer.
      var o = overlay();
      if (o && o.showModal && !o.open) {
        var keep = tenderExtra;
        payReset();
        tenderExtra = keep;
        sendingAgain = true;
        o.showModal();
      }
      return;
    }
    sendingAgain = true;
    window.htmx.trigger(lastTender, lastTender.tagName === 'FORM' ? 'submit' : 'click');
  }
  document.addEventListener('htmx:configRequest', function (evt) {
    var elt = evt.detail.elt;
    if (!isTenderElt(elt)) return;
    if (!sendingAgain) tenderExtra = {};
    sendingAgain = false;
    lastTender = elt;
    if (tenderExtra.cardConfirmed) evt.detail.parameters['card_confirmed'] = '1';
    if (tenderExtra.allowNegativeInventory) evt.detail.parameters['allow_negative_inventory'] = '1';
  });
  function cardConfirm() { return document.getElementById('card-confirm'); }
  document.addEventListener('card-confirm-needed', function (evt) {
    var d = cardConfirm();
    if (!d || !d.showModal) return;
    var amount = d.querySelector('[data-card-confirm-amount]');
    if (amount) amount.textContent = formatMoney(parseInt((evt.detail && evt.detail.amount) || '0', 10) || 0);
    if (!d.open) d.showModal();
    var yes = d.querySelector('[data-card-confirm-yes]');
    if (yes) yes.focus();
  });
  document.addEventListener('click', function (evt) {
    var t = evt.target;
    if (!t || !t.closest) return;
    if (t.closest('[data-card-confirm-yes]')) {
      var d = cardConfirm();
      if (d && d.open) d.close();
      tenderAgain({ cardConfirmed: true });
    } else if (t.closest('[data-tender-again="allowNegativeInventory"]')) {
      tenderAgain({ allowNegativeInventory: true });
    }
  });

  function tenderLegs(elt, parameters) {
    var legs = heldVoucher ? [heldVoucher] : [];
    if (elt.matches('form[data-pay-split]')) return legs.concat(splitLegs() || []);
    var rest = restMinor();
    var given = parseInt(parameters.get('amount') || '0', 10) || 0;
    var leg = { method: parameters.get('method'), amount: Math.max(given, rest) };
    // What the customer hands over above the rest is change, as the form
    // tender books it; the reader the picker chose takes the card.
    if (given > rest) leg.change = given - rest;
    var reader = parameters.get('reader');
    if (reader) leg.reader = String(reader);
    return legs.concat([leg]);
  }
  if (window.htmx) {
    window.htmx.defineExtension('cv-tender-json', {
      onEvent: function (name, evt) {
        if (name === 'htmx:configRequest' && jsonTender(evt.detail.elt)) evt.detail.headers['Content-Type'] = 'application/json';
      },
      encodeParameters: function (xhr, parameters, elt) {
        if (!jsonTender(elt)) return null;
        xhr.overrideMimeType('text/html');
        var body = { payments: tenderLegs(elt, parameters) };
        if (tenderExtra.cardConfirmed) body.cardConfirmed = true;
        if (tenderExtra.allowNegativeInventory) body.allowNegativeInventory = true;
        return JSON.stringify(body);
      },
    });
  }
  document.addEventListener('htmx:configRequest', function (evt) {
    var elt = evt.detail.elt;
    if (!elt || !elt.matches) return;
    var o = overlay();
    if (elt.matches('form[data-pay-cash]')) {
      var given = toMinor(evt.detail.parameters['given_major'], decimals());
      delete evt.detail.parameters['given_major'];
      if (isNaN(given)) { evt.preventDefault(); payError(o.getAttribute('data-invalid')); return; }
      if (given > 0 && given < restMinor()) { evt.preventDefault(); payError(o.getAttribute('data-short')); return; }
      evt.detail.parameters['amount'] = String(given);
    } else if (elt.matches('form[data-pay-split]')) {
      var legs = splitLegs();
      if (legs === null || legs.length === 0) { evt.preventDefault(); payError(o.getAttribute('data-invalid')); }
    } else if (elt.matches('[data-pay-voucher]')) {
      // A voucher that covers the sale pays it alone; a smaller one is held
      // for the way the rest is paid.
      var amount = parseInt(evt.detail.parameters['amount'], 10) || 0;
      if (amount >= dueMinor()) return;
      evt.preventDefault();
      if (amount > 0) {
        heldVoucher = { method: 'voucher', voucher_id: String(evt.detail.parameters['voucher_id']), amount: amount };
        paySync();
      }
    }
  });
  document.addEventListener('input', function (evt) {
    if (evt.target && evt.target.closest && evt.target.closest('#pay-overlay')) { payError(''); cashSync(); splitSync(); }
  });
  document.addEventListener('change', function (evt) {
    if (evt.target && evt.target.closest && evt.target.closest('form[data-pay-split]')) splitSync();
  });
  document.addEventListener('click', function (evt) {
    var t = evt.target;
    if (!t || !t.closest) return;
    if (t.closest('[data-split-add]')) {
      var select = payPart('form[data-pay-split] template[data-split-row]');
      splitAddRow(select ? select.content.querySelector('[data-split-method]').value : '');
      splitSync();
    } else if (t.closest('[data-pay-voucher-undo]')) {
      heldVoucher = null;
      paySync();
      var vbtn = payPart('[data-pay-voucher]');
      if (vbtn && !vbtn.hidden) vbtn.focus();
    } else if (t.closest('[data-card-reader-back]')) {
      // Back to the payment buttons: the picker goes, and with it its refresh.
      var picker = document.getElementById('pay-card-reader-picker');
      if (picker) picker.replaceChildren();
      var rbtn = payPart('.pay-card-reader');
      if (rbtn) rbtn.focus();
    } else if (t.closest('[data-split-remove]')) {
      var rows = payParts('form[data-pay-split] .split-row');
      if (rows.length > 1) t.closest('.split-row').remove();
      splitSync();
    }
  });

  // ---- One tender at a time: while the screen's own tender is out, other
  // requests for the basket are held back (they would be refused anyway),
  // and a tender whose answer was lost is followed by re-reading the basket
  // until the till says no tender runs any more.
  var tenderOut = false;
  var resyncing = false;
  function isTender(cfg) { return cfg && cfg.path === '/api/pos/tender'; }
  function isResync(cfg) { return cfg && cfg.headers && cfg.headers['X-CV-Resync'] === '1'; }
  function exempt(path) {
    return path === '/ui/pay/tap/remote' || path === '/pay/tap/remote/cancel' || path === '/pay/tap/check';
  }
  function showBusy(on) {
    var b = basket();
    if (!b) return;
    var note = b.querySelector('[data-basket-busy]');
    if (note) note.hidden = !on;
    if (on) b.setAttribute('aria-busy', 'true'); else b.removeAttribute('aria-busy');
  }
  var resyncRounds = 0;
  function resync() {
    if (!window.htmx || !basket()) { resyncing = false; return; }
    resyncing = true;
    resyncRounds++;
    window.htmx.ajax('GET', '/ui/basket', { target: '#basket', swap: 'outerHTML', headers: { 'X-CV-Resync': '1' } });
  }
  document.addEventListener('htmx:beforeRequest', function (evt) {
    var cfg = evt.detail.requestConfig;
    if (isTender(cfg)) {
      if (tenderOut || resyncing) { evt.preventDefault(); return; }
      tenderOut = true;
      payError('');
      showBusy(true);
      return;
    }
    if (!tenderOut && !resyncing) return;
    if (isResync(cfg) || exempt(cfg && cfg.path)) return;
    var target = evt.detail.target;
    if (target && target.id === 'basket') { evt.preventDefault(); showBusy(true); }
  });
  // A refusal in plain text (a declined card, a bad amount) is said inside
  // the dialog, a question about the card (JSON) in its own; the basket
  // behind stays as it is.
  document.addEventListener('htmx:beforeSwap', function (evt) {
    var xhr = evt.detail.xhr;
    if (!isTender(evt.detail.requestConfig) || !xhr || xhr.status < 400) return;
    var type = xhr.getResponseHeader('Content-Type') || '';
    if (type.indexOf('text/plain') !== 0 && type.indexOf('application/json') !== 0) return;
    evt.detail.shouldSwap = false;
    evt.detail.isError = false;
  });
  document.addEventListener('htmx:afterRequest', function (evt) {
    var cfg = evt.detail.requestConfig;
    var xhr = evt.detail.xhr;
    if (isTender(cfg)) {
      tenderOut = false;
      if (!xhr || xhr.status === 0) { resyncRounds = 0; resync(); return; }
      showBusy(false);
      var type = xhr.getResponseHeader('Content-Type') || '';
      if (xhr.status >= 400 && type.indexOf('text/plain') === 0) payError(String(xhr.responseText || '').trim());
      return;
    }
    if (isResync(cfg)) {
      var still = !xhr || xhr.status === 0 || xhr.getResponseHeader('X-CV-Tender-In-Flight') === '1';
      if (still && resyncRounds < 40) {
        setTimeout(resync, 1500);
      } else {
        resyncing = false;
        showBusy(still);
      }
    }
  });
  document.addEventListener('tender-in-flight', function () { showBusy(true); });
  // The till no longer holds the sale the dialog was opened on (a restart
  // parked it): the basket behind is drawn again as the till holds it, once
  // the tender's own answer is done with.
  document.addEventListener('basket-refresh', function () {
    setTimeout(function () {
      if (window.htmx && basket()) window.htmx.ajax('GET', '/ui/basket', { target: '#basket', swap: 'outerHTML' });
    }, 0);
  });

  document.addEventListener('htmx:afterSettle', sync);
  document.addEventListener('htmx:load', sync);
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', sync);
  } else {
    sync();
  }
})();

// Identify by photo: the camera's frame (or, where the camera does not open,
// a picture taken with the device's own camera app) is posted once as a JPEG
// of at most 1024 pixels on its longer edge; the answer fills the result
// area, where the poll keeps itself going until the overlay closes.
(function () {
  var stream = null;
  var SHOWN = [400, 404, 413, 429, 502, 503];
  function dialog() { return document.getElementById('identify-overlay'); }
  function area() { return document.getElementById('identify-result'); }
  function part(sel) { var d = dialog(); return d ? d.querySelector(sel) : null; }
  function stopCamera() {
    if (stream) stream.getTracks().forEach(function (t) { t.stop(); });
    stream = null;
  }
  function clear() { var a = area(); if (a) a.replaceChildren(); }
  function showCamera(on) {
    part('[data-identify-video]').hidden = !on;
    part('[data-identify-capture]').hidden = !on;
    part('[data-identify-nocamera]').hidden = on;
    part('[data-identify-file-label]').hidden = on;
  }
  function open() {
    var d = dialog();
    if (!d || d.open) return;
    clear();
    d.showModal();
    if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) return showCamera(false);
    navigator.mediaDevices.getUserMedia({ video: { facingMode: 'environment' }, audio: false }).then(function (s) {
      if (!d.open) { s.getTracks().forEach(function (t) { t.stop(); }); return; }
      stream = s;
      part('[data-identify-video]').srcObject = s;
      showCamera(true);
    }).catch(function () { showCamera(false); });
  }
  function paint(html) {
    var a = area();
    if (!a) return;
    if (html === null) {
      var p = document.createElement('p');
      p.className = 'pos-notice warn';
      p.setAttribute('role', 'status');
      p.textContent = dialog().getAttribute('data-error');
      a.replaceChildren(p);
      return;
    }
    a.innerHTML = html;
    if (window.htmx) window.htmx.process(a);
  }
  function send(source, w, h) {
    var scale = Math.min(1, 1024 / Math.max(w, h, 1));
    var c = document.createElement('canvas');
    c.width = Math.max(1, Math.round(w * scale));
    c.height = Math.max(1, Math.round(h * scale));
    c.getContext('2d').drawImage(source, 0, 0, c.width, c.height);
    c.toBlob(function (blob) {
      if (!blob) return paint(null);
      var fd = new FormData();
      fd.append('photo', blob, 'capture.jpg');
      clear();
      fetch('/api/pos/identify/plugin', { method: 'POST', body: fd, credentials: 'same-origin', redirect: 'manual' })
        .then(function (res) {
          if (res.type === 'opaqueredirect') throw new Error('signed out');
          if ((res.status < 200 || res.status > 299) && SHOWN.indexOf(res.status) < 0) throw new Error('status');
          return res.text();
        })
        .then(paint, function () { paint(null); });
    }, 'image/jpeg', 0.85);
  }
  document.addEventListener('click', function (evt) {
    var t = evt.target;
    if (!t || !t.closest) return;
    if (t.closest('[data-identify-open]')) { open(); return; }
    if (t.closest('[data-identify-capture]')) {
      var v = part('[data-identify-video]');
      if (v && v.videoWidth) send(v, v.videoWidth, v.videoHeight);
    }
  });
  document.addEventListener('change', function (evt) {
    var f = evt.target;
    if (!f || !f.matches || !f.matches('[data-identify-file]') || !f.files || !f.files[0]) return;
    var url = URL.createObjectURL(f.files[0]);
    var img = new Image();
    img.onload = function () { send(img, img.naturalWidth, img.naturalHeight); URL.revokeObjectURL(url); };
    img.onerror = function () { paint(null); URL.revokeObjectURL(url); };
    img.src = url;
    f.value = '';
  });
  // Closing clears the result area, which ends the polling.
  document.addEventListener('close', function (evt) {
    if (evt.target === dialog()) { stopCamera(); clear(); }
  }, true);
  // A pick that went through closes the overlay; one lost to the network
  // leaves the matches to tap again.
  document.addEventListener('htmx:afterRequest', function (evt) {
    var elt = evt.detail.elt;
    if (!evt.detail.successful || !elt || !elt.closest || !elt.closest('#identify-result')) return;
    if (elt.getAttribute('hx-post') === '/api/pos/identify/plugin/pick') {
      var d = dialog();
      if (d && d.open) d.close();
    }
  });
})();
