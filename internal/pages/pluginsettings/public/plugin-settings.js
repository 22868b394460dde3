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
  function init() {
    var form = document.getElementById("ps-form");
    if (!form || form.dataset.psReady) return;
    form.dataset.psReady = "1";
    form.addEventListener("change", function () { refresh(form); });
    form.addEventListener("input", function () { refresh(form); });
    refresh(form);
    var bad = form.querySelector('[aria-invalid="true"]');
    if (bad && !bad.closest("[hidden]")) bad.focus();
  }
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
