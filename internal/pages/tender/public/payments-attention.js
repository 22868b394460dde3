// The payments-needing-attention screen: each open payment is settled with
// a manager's PIN through "POST /api/pay/attempts/attention/resolve"; the
// button pressed is the decision, a refusal's text shows under its payment,
// and a settled payment leaves the list when the screen reads it again.
(function () {
  'use strict';

  function page() { return document.getElementById('attention-page'); }

  function showError(form, text) {
    var scope = form.closest('[data-attention-scope]');
    var out = scope ? scope.querySelector('[data-attention-error]') : null;
    if (out) out.textContent = text ? '\u2717 ' + text : '';
  }

  function settle(form, submitter) {
    showError(form, '');
    var buttons = form.querySelectorAll('button');
    buttons.forEach(function (b) { b.disabled = true; });
    var again = function () { buttons.forEach(function (b) { b.disabled = false; }); };
    var body = new URLSearchParams(new FormData(form));
    // The button pressed is the decision.
    if (submitter && submitter.name) body.set(submitter.name, submitter.value);
    fetch('/api/pay/attempts/attention/resolve', { method: 'POST', body: body, credentials: 'same-origin',
      headers: { 'Accept': 'application/json' } })
      .then(function (res) { return res.json().then(function (b) { return { ok: res.ok, body: b }; }); })
      .then(function (got) {
        if (got.ok) { window.location.reload(); return; }
        again();
        showError(form, got.body && got.body.error ? got.body.error.message : '');
      })
      .catch(function () {
        again();
        var p = page();
        showError(form, p ? p.getAttribute('data-server-error') : '');
      });
  }

  document.addEventListener('submit', function (evt) {
    var form = evt.target;
    if (!form || !form.matches || !form.matches('[data-attention-form]')) return;
    evt.preventDefault();
    settle(form, evt.submitter);
  });
})();
