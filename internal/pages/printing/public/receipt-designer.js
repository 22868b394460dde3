// The receipt designer. The preview follows the form: typing redraws it 300 ms
// after the last key, any other change at once, from the server's paper text
// of the unsaved form, shown as text. Only the newest answer is shown, so a
// slow one never overwrites what came after it. The logo's file is picked
// through the page's own button, in the page's language, and its name shown
// beside it. A logo upload or removal that went through brings the page's
// logo and remove button up to date.
(function () {
  'use strict';
  if (window.cvReceiptDesignerScript) return;
  window.cvReceiptDesignerScript = true;

  var timer = null;
  var asked = 0;

  function designForm(el) {
    return el && el.closest ? el.closest('#receipt-design-form') : null;
  }

  function redraw(form) {
    var mine = ++asked;
    fetch(form.getAttribute('data-preview'), {
      method: 'POST',
      credentials: 'same-origin',
      body: new URLSearchParams(new FormData(form)),
    }).then(function (res) {
      return res.ok ? res.text() : null;
    }).then(function (text) {
      var box = document.getElementById('receipt-preview');
      if (text === null || mine !== asked || !box) return;
      box.textContent = text;
    }).catch(function () { /* the next change asks again */ });
  }

  document.addEventListener('input', function (e) {
    var form = designForm(e.target);
    if (!form) return;
    clearTimeout(timer);
    timer = setTimeout(function () { redraw(form); }, 300);
  });

  function showChosen() {
    var input = document.querySelector('[data-receipt-logo-file]');
    var chosen = document.querySelector('[data-receipt-logo-chosen]');
    if (!input || !chosen) return;
    chosen.textContent = input.files && input.files.length ? input.files[0].name : chosen.dataset.none;
  }

  document.addEventListener('change', function (e) {
    if (e.target.matches && e.target.matches('[data-receipt-logo-file]')) return showChosen();
    var form = designForm(e.target);
    if (!form) return;
    clearTimeout(timer);
    redraw(form);
  });

  // The page's own copy of the logo parts, fetched afresh.
  function refreshLogo() {
    fetch('/receipt-designer', { credentials: 'same-origin' }).then(function (res) {
      return res.ok ? res.text() : null;
    }).then(function (html) {
      if (html === null) return;
      var fresh = new DOMParser().parseFromString(html, 'text/html');
      ['receipt-logo-current', 'receipt-logo-remove'].forEach(function (id) {
        var now = document.getElementById(id);
        var next = fresh.getElementById(id);
        if (!now || !next) return;
        now.replaceWith(next);
        if (window.htmx) window.htmx.process(next);
      });
      var upload = document.getElementById('receipt-logo-form');
      if (upload) upload.reset();
      showChosen();
    }).catch(function () { /* the logo shows on the next visit */ });
  }

  document.addEventListener('htmx:afterRequest', function (e) {
    var d = e.detail;
    var path = (d.requestConfig && d.requestConfig.path) || '';
    if (path === '/api/receipt-designer/logo' && d.xhr && d.xhr.status === 200) refreshLogo();
  });
})();
