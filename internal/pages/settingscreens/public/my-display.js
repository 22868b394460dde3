// My display: each card saves on its own; a save reloads the page so the
// chosen theme applies at once, and a refusal shows the server's reason.
(function () {
  if (window.cvMyDisplayReady) return;
  window.cvMyDisplayReady = true;
  function ours(elt) { return elt && elt.matches && elt.matches('form[data-my-display]'); }
  document.addEventListener('change', function (e) {
    if (!e.target.matches('[data-mode-picker]')) return;
    var form = e.target.form;
    var mode = e.target.value || form.dataset.tillMode;
    form.querySelectorAll('[data-mode-hint]').forEach(function (p) { p.hidden = p.dataset.modeHint !== mode; });
  });
  document.addEventListener('htmx:beforeSwap', function (e) {
    if (!ours(e.detail.elt) || e.detail.xhr.status < 400) return;
    e.detail.shouldSwap = false;
    e.detail.isError = false;
  });
  document.addEventListener('htmx:afterRequest', function (e) {
    if (!ours(e.detail.elt)) return;
    var xhr = e.detail.xhr;
    if (xhr && xhr.status >= 200 && xhr.status < 300) { window.location.reload(); return; }
    var line = document.querySelector('[data-testid="my-display-error"]');
    if (xhr && xhr.responseText) line.textContent = xhr.responseText.trim();
    line.hidden = false;
  });
})();
