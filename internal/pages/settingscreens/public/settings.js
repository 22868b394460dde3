// The settings page: every card is already on the page; this shows the
// category grid, one category's rows with its first card, one card, or every
// row, by the address's fragment, and filters by the search box.
(function () {
  "use strict";
  function init() {
    var page = document.querySelector('[data-testid="settings-page"]');
    if (!page || page.dataset.ready) return;
    page.dataset.ready = "1";
    var grid = document.getElementById("settings-grid");
    var body = document.getElementById("settings-body");
    var search = document.getElementById("settings-search");
    var none = document.getElementById("settings-no-match");
    var rows = Array.prototype.slice.call(page.querySelectorAll(".settings-row"));

    function show(keys, current) {
      rows.forEach(function (a) {
        a.parentElement.hidden = keys.indexOf(a.dataset.key) < 0;
        a.classList.toggle("current", a.dataset.key === current);
        if (a.dataset.key === current) a.setAttribute("aria-current", "true"); else a.removeAttribute("aria-current");
      });
      // Read afresh: a card that refreshed in place is a new element.
      page.querySelectorAll(".settings-card").forEach(function (c) { c.hidden = c.id !== current; });
    }
    function keysOf(cat) {
      return rows.filter(function (a) { return !cat || a.dataset.cat === cat; }).map(function (a) { return a.dataset.key; });
    }
    function route() {
      var h = decodeURIComponent(location.hash.replace(/^#/, ""));
      none.hidden = true;
      if (!h && grid.children.length) {
        grid.hidden = false; body.hidden = true; return;
      }
      grid.hidden = true; body.hidden = false;
      if (h.indexOf("cat-") === 0) {
        var keys = keysOf(h.slice(4));
        show(keys, keys[0]);
      } else if (h === "settings-advanced" || !h) {
        var all = keysOf("");
        show(all, all[0]);
      } else {
        var row = rows.filter(function (a) { return a.dataset.key === h; })[0];
        show(keysOf(row ? row.dataset.cat : ""), h);
      }
    }
    function filter() {
      var q = search.value.trim().toLowerCase();
      if (!q) { route(); return; }
      var hits = rows.filter(function (a) {
        var card = document.getElementById(a.dataset.key);
        var text = (a.textContent + " " + (card ? card.textContent : "")).toLowerCase();
        return text.indexOf(q) >= 0;
      }).map(function (a) { return a.dataset.key; });
      grid.hidden = true; body.hidden = false;
      show(hits, hits[0]);
      none.hidden = hits.length > 0;
      var first = hits.length ? page.querySelector('.settings-row[data-key="' + hits[0] + '"]') : null;
      if (first) {
        first.classList.add("hit");
        setTimeout(function () { first.classList.remove("hit"); }, 1800);
      }
    }
    window.addEventListener("hashchange", route);
    search.addEventListener("input", filter);
    // A saved card refreshes its region; a failure other than a marked refusal shows the page's banner.
    page.addEventListener("htmx:afterRequest", function (e) {
      var xhr = e.detail.xhr, form = e.detail.elt;
      // A link of a card that led to another page leaves nothing here to update.
      if (!xhr || !form || !form.closest || !page.isConnected) return;
      var banner = document.getElementById("settings-save-error");
      var refused = xhr.getResponseHeader("X-CV-Response") === "refused";
      var f = form.closest("form");
      var msg = f && f.dataset.msg ? document.querySelector(f.dataset.msg) : null;
      var prompt = xhr.getResponseHeader("X-CV-Response") === "elevation-prompt";
      // A switch that was not saved goes back to what is stored.
      if (f && f.dataset.switch && xhr.status >= 400) {
        var box = f.querySelector('input[type="checkbox"]');
        if (box) box.checked = !box.checked;
      }
      // Leaving to the desktop answers its reason as a marker the page words, and
      // a card may word a refusal of its own in the page's language.
      var marker = f && /window control unavailable: (\w+)/.exec(xhr.responseText || "");
      var worded_marker = marker && f.getAttribute("data-marker-" + marker[1]);
      // A card whose answer words its own outcome (a fragment swapped into
      // its line, as the test page's says which printer failed and why)
      // needs nothing more.
      if (f && f.hasAttribute("data-worded-answer") && !prompt &&
          (xhr.getResponseHeader("Content-Type") || "").indexOf("text/html") === 0) {
        banner.hidden = true;
        return;
      }
      var own = worded_marker || (f && xhr.status >= 400 && f.getAttribute("data-refused-" + xhr.status)) || "";
      if (msg && own && !prompt) {
        var said = document.createElement("span");
        said.className = "error";
        said.setAttribute("role", "alert");
        said.textContent = "✗ " + own;
        msg.replaceChildren(said);
        document.getElementById("settings-save-error").hidden = true;
        return;
      }
      // A refusal in plain words belongs under its form; a failure of the
      // till itself shows the page's banner.
      var worded = msg && xhr.status < 500;
      if (xhr.status >= 400 && !refused && !worded && xhr.status !== 400 && xhr.status !== 422) {
        banner.hidden = false;
        return;
      }
      banner.hidden = true;
      if (!f) return;
      if (msg && xhr.status >= 400) {
        var err = document.createElement("span");
        err.className = "error";
        err.setAttribute("role", "alert");
        err.textContent = "✗ " + xhr.responseText.trim();
        msg.replaceChildren(err);
      }
      // The answer of a row far down the list lands at the top of its card.
      if (msg && (xhr.status >= 400 || xhr.status === 204) && msg.scrollIntoView) msg.scrollIntoView({ block: "nearest" });
      if (msg && xhr.status === 204 && f.dataset.saved) {
        var ok = document.createElement("span");
        ok.textContent = "✓ " + f.dataset.saved;
        msg.replaceChildren(ok);
      }
      if (xhr.status === 204 && f.dataset.reloadOnSave) location.reload();
      if (xhr.status === 204 && f.dataset.refreshCard) {
        var m = f.querySelector(".settings-msg");
        if (m) m.textContent = "✓";
        htmx.ajax("GET", location.pathname, { target: "#" + f.dataset.refreshCard, select: "#" + f.dataset.refreshCard, swap: "outerHTML" });
      }
    });
    route();
  }
  document.addEventListener("DOMContentLoaded", init);
  document.addEventListener("htmx:load", init);
  if (document.readyState !== "loading") init();
})();
