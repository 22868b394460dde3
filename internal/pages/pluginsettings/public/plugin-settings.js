// The plug-in settings form: fields and sections shown or hidden as their
// show_when controllers change, and a refused save (422) swapped in with the
// focus on the first marked field.
(function () {
  "use strict";
  function controllerValue(form, el) {
    var input = form.querySelector('[name="setting_' + CSS.escape(el.dataset.showKey) + '"]');
    if (!input) return el.dataset.showStored || "";
    var hiddenCtl = input.closest("[hidden]");
    if (el.hasAttribute("data-show-stored") && hiddenCtl) return el.dataset.showStored;
    if (input.type === "checkbox") return input.checked ? "true" : "false";
    if (input.tagName === "SELECT") {
      var opt = input.options[input.selectedIndex];
      if (opt && opt.hasAttribute("data-unknown")) return null;
    }
    return input.value.trim();
  }
  function refresh(form) {
    var els = form.querySelectorAll("[data-show-key]");
    for (var pass = 0; pass <= els.length; pass++) {
      var changed = false;
      els.forEach(function (el) {
        var v = controllerValue(form, el);
        var hide = v !== null && el.dataset.showIn.split(",").indexOf(v) < 0;
        if (hide !== el.hidden) {
          el.hidden = hide;
          changed = true;
        }
      });
      if (!changed) break;
    }
  }
  // Asked choices: the whole form goes to the plug-in's options route; a
  // newer ask replaces one in flight, and an answer that arrives after the
  // operator changed the choice is dropped and asked again.
  var inflight = new Map();
  function ask(form, wrap) {
    if (wrap.closest("[hidden]")) return;
    var prev = inflight.get(wrap);
    if (prev) prev.abort();
    var ctl = new AbortController();
    inflight.set(wrap, ctl);
    var select = wrap.querySelector("select");
    var before = select ? select.value : "";
    var body = new URLSearchParams(new FormData(form));
    if (wrap.hasAttribute("data-ask-invalid")) body.set("ps_ask_invalid", "1");
    var loading = wrap.parentElement.querySelector("[data-ask-loading]");
    var timer = setTimeout(function () { if (loading) loading.hidden = false; }, 400);
    fetch(wrap.dataset.askUrl, { method: "POST", body: body, signal: ctl.signal,
      headers: { "Content-Type": "application/x-www-form-urlencoded" } })
      .then(function (res) {
        if (res.status === 401) { location.href = "/login"; return null; }
        if (!res.ok) throw new Error(String(res.status));
        return res.text();
      })
      .then(function (html) {
        if (html === null) return;
        var now = wrap.querySelector("select");
        if (now && now.value !== before) { inflight.delete(wrap); ask(form, wrap); return; }
        var focused = document.activeElement === now || document.activeElement === document.body;
        wrap.innerHTML = html;
        if (wrap.dataset.retried && focused) wrap.querySelector("select").focus();
        delete wrap.dataset.retried;
        refresh(form);
      })
      .catch(function (e) {
        if (e.name === "AbortError") return;
        var msg = wrap.querySelector(".ps-opts-msg");
        if (msg) {
          msg.textContent = form.dataset.tFailed + " ";
          var b = document.createElement("button");
          b.type = "button"; b.className = "btn"; b.setAttribute("data-ask-retry", ""); b.textContent = form.dataset.tRetry;
          msg.appendChild(b);
        }
      })
      .finally(function () { clearTimeout(timer); if (loading) loading.hidden = true; if (inflight.get(wrap) === ctl) inflight.delete(wrap); });
  }
  function askVisible(form) {
    form.querySelectorAll(".ps-ask").forEach(function (wrap) {
      var shown = !wrap.closest("[hidden]");
      if (shown && !wrap.dataset.asked) { wrap.dataset.asked = "1"; ask(form, wrap); }
      if (!shown) delete wrap.dataset.asked;
    });
  }
  // Tabs: at 600 px and wider a strip of tabs shows one section at a time;
  // narrower, the sections stay an accordion with the active one open.
  var wide = window.matchMedia("(min-width: 600px)");
  function sections(form) { return Array.prototype.slice.call(form.querySelectorAll(".ps-tab")); }
  function activate(form, id) {
    sections(form).forEach(function (s) { s.toggleAttribute("data-active", s.dataset.tab === id); });
    layoutTabs(form);
  }
  function layoutTabs(form) {
    var secs = sections(form);
    var strip = form.querySelector(".ps-tabstrip");
    if (!secs.length) return;
    var active = secs.find(function (s) { return s.hasAttribute("data-active") && !s.hidden; }) ||
      secs.find(function (s) { return !s.hidden; });
    secs.forEach(function (s) { s.toggleAttribute("data-active", s === active); });
    if (!wide.matches) {
      if (strip) strip.hidden = true;
      secs.forEach(function (s) { s.classList.remove("ps-tab-off"); s.open = s === active; });
      return;
    }
    if (!strip) {
      strip = document.createElement("div");
      strip.className = "ps-tabstrip";
      strip.setAttribute("role", "tablist");
      strip.setAttribute("aria-label", form.dataset.tTabs || "");
      secs.forEach(function (s) {
        var b = document.createElement("button");
        b.type = "button"; b.className = "btn ps-tabbtn"; b.setAttribute("role", "tab");
        b.dataset.tab = s.dataset.tab;
        b.textContent = s.querySelector("summary").textContent.trim();
        strip.appendChild(b);
      });
      secs[0].parentNode.insertBefore(strip, secs[0]);
    }
    strip.hidden = false;
    strip.querySelectorAll("[role=tab]").forEach(function (b) {
      var s = secs.find(function (x) { return x.dataset.tab === b.dataset.tab; });
      b.hidden = !s || s.hidden;
      var on = s === active;
      b.setAttribute("aria-selected", on ? "true" : "false");
      b.tabIndex = on ? 0 : -1;
    });
    secs.forEach(function (s) { s.open = true; s.classList.toggle("ps-tab-off", s !== active); });
  }
  function tabKeys(form, e) {
    var b = e.target.closest("[role=tab]");
    if (!b) return;
    var tabs = Array.prototype.slice.call(form.querySelectorAll(".ps-tabstrip [role=tab]")).filter(function (t) { return !t.hidden; });
    var i = tabs.indexOf(b), rtl = getComputedStyle(form).direction === "rtl", next = -1;
    if (e.key === "ArrowRight") next = rtl ? i - 1 : i + 1;
    else if (e.key === "ArrowLeft") next = rtl ? i + 1 : i - 1;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = tabs.length - 1;
    else return;
    e.preventDefault();
    next = (next + tabs.length) % tabs.length;
    activate(form, tabs[next].dataset.tab);
    form.querySelector('.ps-tabstrip [data-tab="' + tabs[next].dataset.tab + '"]').focus();
  }
  function init() {
    var form = document.getElementById("ps-form");
    if (!form || form.dataset.psReady) return;
    form.dataset.psReady = "1";
    form.addEventListener("change", function (e) {
      refresh(form);
      layoutTabs(form);
      askVisible(form);
      var name = (e.target.name || "").replace(/^setting_/, "");
      form.querySelectorAll(".ps-ask").forEach(function (wrap) {
        if ((wrap.dataset.askOn || "").split(",").indexOf(name) >= 0) ask(form, wrap);
      });
    });
    form.addEventListener("keydown", function (e) { tabKeys(form, e); });
    form.addEventListener("click", function (e) {
      var tab = e.target.closest(".ps-tabstrip [role=tab]");
      if (tab) { activate(form, tab.dataset.tab); return; }
      var retry = e.target.closest("[data-ask-retry]");
      if (!retry) return;
      var wrap = retry.closest(".ps-ask");
      wrap.dataset.retried = "1";
      ask(form, wrap);
    });
    form.addEventListener("htmx:beforeRequest", function () { inflight.forEach(function (c) { c.abort(); }); inflight.clear(); });
    setTimeout(function () { askVisible(form); }, 0);
    layoutTabs(form);
    // One width listener for the page, replaced on every visit.
    if (window.__psWide) wide.removeEventListener("change", window.__psWide);
    window.__psWide = function () { var f = document.getElementById("ps-form"); if (f) layoutTabs(f); };
    wide.addEventListener("change", window.__psWide);
    form.addEventListener("input", function () { refresh(form); });
    refresh(form);
    var bad = form.querySelector('[aria-invalid="true"]');
    if (bad && !bad.closest("[hidden]")) bad.focus();
  }
  // Grant and revoke on the permissions card, then the page drawn again.
  document.addEventListener("click", function (e) {
    var b = e.target.closest("[data-perm-action]");
    if (!b) return;
    var card = b.closest("[data-plugin-id]");
    var action = b.dataset.permAction;
    fetch("/api/plugins/permissions/" + action, { method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams({ plugin_id: card.dataset.pluginId, permission: b.dataset.permission }) })
      .then(function (res) {
        if (res.status === 401) { location.href = "/login"; return; }
        if (res.ok) {
          if (window.CV && typeof window.CV.reload === "function") window.CV.reload("plugin-permissions:" + action);
          else location.reload();
          return;
        }
        return res.text().then(function (t) { document.getElementById("ps-perm-msg").textContent = "✗ " + t; });
      });
  });
  document.addEventListener("htmx:beforeSwap", function (e) {
    if (e.detail.elt && e.detail.elt.id === "ps-form") {
      var s = e.detail.xhr.status;
      if (s === 422) {
        e.detail.shouldSwap = true;
        e.detail.isError = false;
      } else if (s >= 400) {
        var msg = document.getElementById("ps-msg");
        if (msg) msg.textContent = "✗ " + e.detail.xhr.responseText;
      }
    }
  });
  document.addEventListener("htmx:afterSwap", init);
  document.addEventListener("htmx:load", init);
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init); else init();
})();
