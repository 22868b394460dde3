// The Backups card and the cloud backup pages: after a backup is made or
// deleted the list is read again, refusals land in the message area they
// answer, the key page prints through the browser, and the restart button
// waits for the till to come back before it leaves.
(function () {
  "use strict";
  // Loaded again with every render of the settings page; listen once.
  if (window.cvBackupCard) return;
  window.cvBackupCard = true;
  var RESTART_WAIT_MS = 2500;
  var POLL_MS = 500;
  var SLOW_AFTER_TRIES = 56;

  function refreshRows() {
    fetch("/settings", { credentials: "same-origin", cache: "no-store" })
      .then(function (res) { return res.ok ? res.text() : null; })
      .then(function (text) {
        if (!text) return;
        var fresh = new DOMParser().parseFromString(text, "text/html").getElementById("backup-rows");
        var rows = document.getElementById("backup-rows");
        if (!fresh || !rows) return;
        rows.replaceWith(fresh);
        if (window.htmx) window.htmx.process(fresh);
      })
      .catch(function () {});
  }

  document.addEventListener("htmx:afterRequest", function (ev) {
    var elt = ev.detail && ev.detail.elt;
    if (!elt || !elt.closest || !elt.closest("[data-backup-refresh]")) return;
    var xhr = ev.detail.xhr;
    if (xhr && xhr.getResponseHeader("X-CV-Response") === "ok") refreshRows();
  });

  // A refusal of the card's routes is a paragraph for its message area (an
  // upload cut short, a file of another shop): shown there like any answer.
  // Plain-text refusals go to the page's notices, a lapsed session to sign-in.
  document.addEventListener("htmx:beforeSwap", function (ev) {
    var d = ev.detail;
    var target = d && d.target;
    if (!target || !target.closest || !target.closest("#settings-backup, .cloud-restore-page, .cloud-key-page")) return;
    var xhr = d.xhr;
    if (!xhr || xhr.status < 400 || xhr.status === 401) return;
    if ((xhr.getResponseHeader("Content-Type") || "").indexOf("text/html") !== 0) return;
    d.shouldSwap = true;
    d.isError = false;
  });

  function waitForTill(msg, btn) {
    msg.textContent = btn.dataset.restarting;
    var tries = 0;
    function poll() {
      tries++;
      if (tries >= SLOW_AFTER_TRIES) msg.textContent = btn.dataset.restartingSlow;
      fetch("/healthz", { cache: "no-store" })
        .then(function (res) { location.assign(res.status === 200 ? "/login" : "/"); })
        .catch(function () { setTimeout(poll, POLL_MS); });
    }
    setTimeout(poll, RESTART_WAIT_MS);
  }

  // The paper code goes to the browser's own print dialog.
  document.addEventListener("click", function (ev) {
    if (ev.target.closest && ev.target.closest("[data-cloud-key-print]")) window.print();
  });

  document.addEventListener("click", function (ev) {
    var btn = ev.target.closest && ev.target.closest("[data-backup-restart]");
    if (!btn) return;
    var msg = btn.closest(".backup-staged").querySelector("[data-backup-restart-msg]");
    btn.disabled = true;
    fetch("/api/backup/restart-now", { method: "POST", credentials: "same-origin", headers: { Accept: "application/json" } })
      .then(function (res) {
        return res.text().then(function (body) {
          if (res.ok) return waitForTill(msg, btn);
          var text = body;
          try { var j = JSON.parse(body); if (j && typeof j.error === "string") text = j.error; } catch (e) {}
          msg.textContent = "✗ " + (text || btn.dataset.serverError);
          btn.disabled = false;
        });
      })
      .catch(function () { waitForTill(msg, btn); });
  });
})();
