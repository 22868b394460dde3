// Translate mode in the browser: the server appends each translated text's
// message key in invisible tag characters (U+E0001, the key's bytes as
// U+E0000 + byte, U+E007F). This script takes them out of every text and
// attribute, as the page loads and as fragments arrive, records the keys in
// "data-i18n-key" on the element that shows them, and opens the key panel
// on Alt+click, a long press or Alt+Enter.
(function () {
  "use strict";
  if (window.cvTranslateMode) return;
  var dialog = document.getElementById("translate-panel");
  var body = document.getElementById("translate-panel-body");
  if (!dialog || !body) return;
  window.cvTranslateMode = true;

  var ATTR = "data-i18n-key";
  var HIGH = "\uDB40";
  var PRESS_MS = 600;
  var SWALLOW_MS = 800;
  var SLOP_PX = 10;

  // The cleaned text and its keys, or null when s carries no marker (a flag
  // emoji's own tag characters are text and stay).
  function decode(s) {
    if (typeof s !== "string" || s.indexOf(HIGH) < 0) return null;
    var out = "", keys = [], key = null;
    for (var i = 0; i < s.length; i++) {
      var c = s.charCodeAt(i);
      if (c === 0xdb40 && i + 1 < s.length) {
        var lo = s.charCodeAt(i + 1);
        if (lo >= 0xdc00 && lo <= 0xdc7f) {
          var tag = lo - 0xdc00;
          if (tag === 0x01) { key = ""; i++; continue; }
          if (key !== null) {
            if (tag >= 0x20 && tag <= 0x7e) key += String.fromCharCode(tag);
            else if (tag === 0x7f) { if (key) keys.push(key); key = null; }
            i++;
            continue;
          }
          out += s.substr(i, 2);
          i++;
          continue;
        }
      }
      key = null;
      out += s.charAt(i);
    }
    if (out === s) return null;
    return { text: out, keys: keys };
  }

  function addKeys(el, keys) {
    if (!el || !keys.length || !el.setAttribute) return;
    var have = (el.getAttribute(ATTR) || "").split(" ").filter(Boolean);
    var changed = false;
    keys.forEach(function (k) {
      if (have.indexOf(k) < 0) { have.push(k); changed = true; }
    });
    if (changed) el.setAttribute(ATTR, have.join(" "));
  }

  function skipped(el) {
    var n = el && el.nodeName;
    return n === "SCRIPT" || n === "STYLE";
  }

  function cleanAttributes(el) {
    if (!el.attributes || skipped(el)) return;
    for (var i = 0; i < el.attributes.length; i++) {
      var a = el.attributes[i];
      if (a.name === ATTR) continue;
      var d = decode(a.value);
      if (d) { el.setAttribute(a.name, d.text); addKeys(el, d.keys); }
    }
    if ((el.nodeName === "INPUT" || el.nodeName === "TEXTAREA") && typeof el.value === "string") {
      var v = decode(el.value);
      if (v) { el.value = v.text; addKeys(el, v.keys); }
    }
  }

  function cleanText(node) {
    var d = decode(node.nodeValue);
    if (!d) return;
    node.nodeValue = d.text;
    var parent = node.parentElement;
    if (parent && !skipped(parent)) addKeys(parent, d.keys);
  }

  function sweep(node) {
    if (!node) return;
    if (node.nodeType === 3) return cleanText(node);
    if (node.nodeType !== 1 && node.nodeType !== 9) return;
    if (skipped(node)) return;
    if (node.nodeType === 1) cleanAttributes(node);
    var els = node.querySelectorAll ? node.querySelectorAll("*") : [];
    for (var i = 0; i < els.length; i++) {
      if (!skipped(els[i])) cleanAttributes(els[i]);
    }
    var walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    var texts = [];
    while (walker.nextNode()) {
      if (walker.currentNode.nodeValue.indexOf(HIGH) >= 0) texts.push(walker.currentNode);
    }
    texts.forEach(cleanText);
  }

  document.documentElement.classList.add("cv-translate-mode");
  sweep(document);
  new MutationObserver(function (records) {
    records.forEach(function (m) {
      if (m.type === "childList") m.addedNodes.forEach(sweep);
      else if (m.type === "characterData") cleanText(m.target);
      else if (m.type === "attributes" && m.attributeName !== ATTR) cleanAttributes(m.target);
    });
  }).observe(document.documentElement, { childList: true, subtree: true, characterData: true, attributes: true });

  // --- The panel --------------------------------------------------------

  var selected = null, returnFocus = null;

  function target(el) {
    if (!el || !el.closest) el = el && el.parentElement;
    if (!el || dialog.contains(el)) return null;
    return el.closest("[" + ATTR + "]");
  }

  function pageNamespaces() {
    var seen = [], bar = document.querySelector(".sb-translate");
    document.querySelectorAll("[" + ATTR + "]").forEach(function (el) {
      if (dialog.contains(el) || (bar && bar.contains(el))) return;
      el.getAttribute(ATTR).split(" ").forEach(function (k) {
        var ns = k.split(".")[0];
        if (ns && seen.indexOf(ns) < 0) seen.push(ns);
      });
    });
    return seen;
  }

  function open(el) {
    var keys = (el.getAttribute(ATTR) || "").split(" ").filter(Boolean);
    if (!keys.length) return;
    if (selected) selected.classList.remove("cv-tm-selected");
    selected = el;
    el.classList.add("cv-tm-selected");
    returnFocus = document.activeElement;
    var loading = document.getElementById("translate-panel-loading");
    body.innerHTML = "";
    if (loading) body.appendChild(loading.content.cloneNode(true));
    if (!dialog.open) dialog.show();
    if (window.htmx) {
      var url = "/ui/translate-mode/panel?key=" + encodeURIComponent(keys[0]) +
        "&keys=" + encodeURIComponent(keys.join(",")) + "&ns=" + encodeURIComponent(pageNamespaces().join(","));
      window.htmx.ajax("GET", url, { target: body, swap: "innerHTML" });
    }
    var close = dialog.querySelector("[data-tm-close]");
    if (close) close.focus();
  }

  dialog.addEventListener("close", function () {
    if (selected) selected.classList.remove("cv-tm-selected");
    selected = null;
    if (returnFocus && document.contains(returnFocus)) returnFocus.focus();
    returnFocus = null;
  });
  dialog.addEventListener("click", function (e) {
    if (e.target.closest("[data-tm-close]")) dialog.close();
    else if (e.target.closest("[data-tm-reload]")) location.reload();
  });
  dialog.addEventListener("keydown", function (e) {
    if (e.key === "Escape") { e.preventDefault(); dialog.close(); }
  });

  var swallowUntil = 0;
  document.addEventListener("click", function (e) {
    if (Date.now() < swallowUntil) {
      swallowUntil = 0;
      e.preventDefault();
      e.stopImmediatePropagation();
      return;
    }
    if (!e.altKey) return;
    var el = target(e.target);
    if (!el) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    open(el);
  }, true);

  var press = null;
  function endPress() {
    if (press) clearTimeout(press.timer);
    press = null;
  }
  function longPress() {
    var el = press && press.el;
    endPress();
    if (!el) return;
    swallowUntil = Date.now() + SWALLOW_MS;
    open(el);
  }
  document.addEventListener("pointerdown", function (e) {
    if (!e.isPrimary || (e.pointerType !== "touch" && e.pointerType !== "pen")) return;
    var el = target(e.target);
    if (!el) return;
    endPress();
    press = { el: el, x: e.clientX, y: e.clientY, timer: setTimeout(longPress, PRESS_MS) };
  }, true);
  document.addEventListener("pointermove", function (e) {
    if (press && (Math.abs(e.clientX - press.x) > SLOP_PX || Math.abs(e.clientY - press.y) > SLOP_PX)) endPress();
  }, true);
  document.addEventListener("pointerup", endPress, true);
  document.addEventListener("pointercancel", endPress, true);
  document.addEventListener("contextmenu", function (e) {
    if (press) {
      e.preventDefault();
      longPress();
    } else if (Date.now() < swallowUntil && target(e.target)) {
      e.preventDefault();
    }
  }, true);

  document.addEventListener("keydown", function (e) {
    if (e.key !== "Enter" || !e.altKey) return;
    var el = target(document.activeElement);
    if (!el) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    open(el);
  }, true);
})();
