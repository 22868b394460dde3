// The data card's tools and the report archive's download. Each act posts
// through the step-up prompt (cvPostWithElevation); its answer (an envelope
// of the data API, a plain refusal, or a file) is worded in the act's own
// line, in the card's words where the card has them.
(function () {
  "use strict";
  // Loaded with both cards and again with every render of the page; listen once.
  if (window.cvDataCard) return;
  window.cvDataCard = true;

  function cardOf(el) { return el.closest(".settings-card") || document.body; }

  function say(sel, text, bad) {
    var line = document.querySelector(sel);
    if (!line) return;
    var span = document.createElement("span");
    if (bad) {
      span.className = "error";
      span.setAttribute("role", "alert");
    }
    span.textContent = (bad ? "✗ " : "✓ ") + text;
    line.replaceChildren(span);
    if (line.scrollIntoView) line.scrollIntoView({ block: "nearest" });
  }

  // A number in the page language's own digits.
  function fill(text, n) {
    if (n === undefined || n === null) return text;
    return text.replace("{count}", Number(n).toLocaleString(document.documentElement.lang || undefined));
  }

  function filename(disposition) {
    var star = /filename\*=UTF-8''([^;]+)/i.exec(disposition);
    if (star) {
      try { return decodeURIComponent(star[1]); } catch (e) {}
    }
    var plain = /filename="((?:[^"\\]|\\.)*)"/i.exec(disposition);
    return plain ? plain[1].replace(/\\(.)/g, "$1") : "download";
  }

  // Reads one region of the page again, so a list shows what the act changed.
  function refresh(id) {
    return fetch("/settings", { credentials: "same-origin", cache: "no-store" })
      .then(function (res) { return res.ok ? res.text() : null; })
      .then(function (text) {
        if (!text) return;
        var fresh = new DOMParser().parseFromString(text, "text/html").getElementById(id);
        var old = document.getElementById(id);
        if (!fresh || !old) return;
        old.replaceWith(fresh);
        if (window.htmx) window.htmx.process(fresh);
      })
      .catch(function () {});
  }

  function answer(res, el, sel) {
    var card = cardOf(el);
    var disposition = res.headers.get("Content-Disposition") || "";
    if (res.ok && /attachment/i.test(disposition)) {
      var name = filename(disposition);
      return res.blob().then(function (blob) {
        var a = document.createElement("a");
        a.href = URL.createObjectURL(blob);
        a.download = name;
        document.body.appendChild(a);
        a.click();
        a.remove();
        setTimeout(function () { URL.revokeObjectURL(a.href); }, 10000);
        say(sel, card.dataset.downloaded + " " + name, false);
      });
    }
    return res.text().then(function (body) {
      var env = null;
      try { env = JSON.parse(body); } catch (e) {}
      if (res.ok && env && env.error === null) {
        var data = env.data || {};
        var count = data.removed !== undefined ? data.removed : data.archived;
        var words = el.dataset.ok ? fill(el.dataset.ok, count) : data.message || "";
        var done = el.dataset.refresh ? refresh(el.dataset.refresh) : Promise.resolve();
        // An erased customer leaves the list of found ones.
        if (el.dataset.dropRow && el.closest("li")) el.closest("li").remove();
        return done.then(function () { say(sel, words, false); });
      }
      var told = env && typeof env.error === "string" ? env.error : "";
      // A main till out of reach, or a full disk, is told in the till's own
      // words; any other failure of a server as the card's.
      if (res.status >= 500 && !((res.status === 502 || res.status === 507) && told)) {
        return say(sel, card.dataset.serverError, true);
      }
      var own = el.getAttribute("data-refused-" + res.status);
      say(sel, own || told || body.trim() || card.dataset.serverError, true);
    });
  }

  function failed(err, el, sel) {
    var line = document.querySelector(sel);
    if (err && err.uncertain) return say(sel, cardOf(el).dataset.uncertain, true);
    // A cancelled approval leaves the line as it was.
    if (line && err && /cancelled/.test(err.message || "")) return;
    say(sel, cardOf(el).dataset.serverError, true);
  }

  function act(el, url, fields) {
    var sel = el.dataset.msg;
    var line = document.querySelector(sel);
    if (line) line.replaceChildren();
    el.disabled = true;
    return window.cvPostWithElevation(url, fields)
      .then(function (res) { return answer(res, el, sel); }, function (err) { failed(err, el, sel); })
      .then(function () { el.disabled = false; });
  }

  function getJSON(url) {
    return fetch(url, { credentials: "same-origin", cache: "no-store", headers: { Accept: "application/json" } })
      .then(function (res) {
        return res.json().then(function (env) {
          if (!res.ok || !env || env.error !== null) throw new Error((env && env.error) || "failed");
          return env.data || {};
        });
      });
  }

  function row(parts, button) {
    var li = document.createElement("li");
    li.className = "data-list-row";
    var text = document.createElement("span");
    parts.forEach(function (p, i) {
      if (!p) return;
      var b = document.createElement(i === 0 ? "strong" : "bdi");
      b.textContent = p;
      if (text.childNodes.length) text.appendChild(document.createTextNode(" · "));
      text.appendChild(b);
    });
    li.appendChild(text);
    if (button) li.appendChild(button);
    return li;
  }

  document.addEventListener("click", function (ev) {
    var el = ev.target.closest && ev.target.closest("[data-data-act]");
    if (!el) return;
    ev.preventDefault();
    var fields = {};
    Object.keys(el.dataset).forEach(function (k) {
      if (k.indexOf("field") === 0 && k.length > 5) fields[k.charAt(5).toLowerCase() + k.slice(6)] = el.dataset[k];
    });
    if (el.dataset.include) {
      var box = document.querySelector(el.dataset.include);
      fields.include_active = box && box.checked ? "1" : "0";
    }
    act(el, el.dataset.dataAct, fields);
  });

  document.addEventListener("submit", function (ev) {
    var form = ev.target;
    if (form.matches("[data-download-form]")) {
      ev.preventDefault();
      var fields = {};
      new FormData(form).forEach(function (v, k) { fields[k] = v; });
      var go = form.querySelector('button[type="submit"]') || form;
      go.dataset.msg = form.dataset.msg;
      act(go, form.getAttribute("action"), fields);
      return;
    }
    if (form.matches("[data-customer-search]")) {
      ev.preventDefault();
      var list = form.querySelector("#cust-results");
      getJSON("/api/data/customers?q=" + encodeURIComponent(form.elements.q.value.trim()))
        .then(function (data) {
          list.replaceChildren();
          var found = data.customers || [];
          if (!found.length) return say(form.dataset.msg, form.dataset.none, true);
          document.querySelector(form.dataset.msg).replaceChildren();
          found.forEach(function (c) {
            var btn = document.createElement("button");
            btn.type = "button";
            btn.className = "btn btn-danger";
            btn.textContent = form.dataset.erase;
            btn.dataset.dataAct = "/api/data/customers/erase";
            btn.dataset.fieldId = c.id;
            btn.dataset.msg = form.dataset.msg;
            btn.dataset.ok = form.dataset.ok;
            btn.dataset.refused404 = form.dataset.refused404;
            btn.dataset.testid = "cust-erase";
            btn.dataset.dropRow = "1";
            list.appendChild(row([c.name, c.phone, c.email], btn));
          });
        })
        .catch(function () { say(form.dataset.msg, cardOf(form).dataset.serverError, true); });
      return;
    }
    if (form.matches("[data-obsolete]")) {
      ev.preventDefault();
      var out = form.querySelector("#cat-results");
      var include = form.elements.include_active.checked ? "1" : "0";
      getJSON("/api/data/obsolete-items?include_active=" + include)
        .then(function (data) {
          out.replaceChildren();
          var items = data.items || [];
          say(form.dataset.msg, items.length ? fill(form.dataset.found, items.length) : form.dataset.none, false);
          items.forEach(function (i) { out.appendChild(row([i.Name, i.SKU])); });
        })
        .catch(function () { say(form.dataset.msg, cardOf(form).dataset.serverError, true); });
    }
  });

  // A dismissed first-run plug-in leaves its list.
  document.addEventListener("htmx:afterRequest", function (ev) {
    var target = ev.detail && ev.detail.target;
    var xhr = ev.detail && ev.detail.xhr;
    if (!target || !xhr || !target.matches || !target.matches("[data-pending-plugin-msg]")) return;
    if (xhr.status === 200 && xhr.getResponseHeader("X-CV-Response") !== "elevation-prompt") {
      var li = target.closest("[data-pending-plugin]");
      if (li) li.remove();
    }
  });
})();
