// The page shell. Links inside #cv-page navigate by swapping only #cv-page
// (htmx boost); the head, the scripts and their state stay loaded. Each page
// carries the signature of the shell it was rendered for; an answer whose
// signature differs (another theme, language, scale, an update) or that is not
// a shell page at all is loaded as a whole document instead.
(function () {
  'use strict';

  var SIGNATURE_SCAN = 8192;
  var TITLE_PANELS = { 'items-panel': true, 'admin-panel': true, 'manual-panel': true };

  function page() { return document.getElementById('cv-page'); }

  function currentSignature() {
    var m = document.querySelector('meta[name="cv-shell"]');
    return m ? m.getAttribute('content') : '';
  }

  // Forms inside the page are never boosted; links inside them are, marked
  // so that their navigation still counts as the shell's own.
  function prepare(root) {
    var container = page();
    if (!container || !root || !root.querySelectorAll) return;
    if (root !== container && !container.contains(root) && !root.contains(container)) return;
    var forms = root.matches && root.matches('form') ? [root] : root.querySelectorAll('form');
    Array.prototype.forEach.call(forms, function (form) {
      if (!container.contains(form) || form.hasAttribute('hx-boost')) return;
      form.setAttribute('hx-boost', 'false');
      Array.prototype.forEach.call(form.querySelectorAll('a[href]'), function (a) {
        if (a.hasAttribute('hx-boost')) return;
        a.setAttribute('hx-boost', 'true');
        a.setAttribute('data-cv-shell-nav', '');
      });
    });
  }

  // Whether a boosted request belongs to the page container itself.
  function isShellBoost(elt) {
    var owner = elt && elt.closest ? elt.closest('[hx-boost]') : null;
    if (!owner) return false;
    return owner === page() || (owner.tagName === 'A' && owner.hasAttribute('data-cv-shell-nav'));
  }

  function signatureOf(text) {
    var head = text.slice(0, SIGNATURE_SCAN);
    var m = head.match(/<meta\s+name="cv-shell"\s+content="([^"]*)"/i);
    return m ? m[1] : null;
  }

  function fullLoad(url, reason) {
    try { sessionStorage.setItem('cv-shell-reload', reason); } catch (e) { /* private mode */ }
    window.location.assign(url);
  }

  // The answer's <html> and <body> opening tags carry the language, direction,
  // scale, layout classes and data attributes; the live document takes them over.
  function adoptShellAttributes(text) {
    var html = text.match(/<html\b[^>]*>/i);
    var body = text.match(/<body\b[^>]*>/i);
    if (!html || !body) return;
    var doc = new DOMParser().parseFromString(html[0] + '<head></head>' + body[0] + '</body></html>', 'text/html');
    copyAttributes(doc.documentElement, document.documentElement, ['lang', 'dir', 'style']);
    copyAttributes(doc.body, document.body, ['class']);
  }

  function copyAttributes(from, to, names) {
    names.forEach(function (n) {
      if (from.hasAttribute(n)) to.setAttribute(n, from.getAttribute(n)); else to.removeAttribute(n);
    });
    Array.prototype.slice.call(to.attributes).forEach(function (a) {
      if (a.name.indexOf('data-') === 0 && !from.hasAttribute(a.name)) to.removeAttribute(a.name);
    });
    Array.prototype.forEach.call(from.attributes, function (a) {
      if (a.name.indexOf('data-') === 0) to.setAttribute(a.name, a.value);
    });
  }

  function markCurrentLink() {
    var path = window.location.pathname;
    Array.prototype.forEach.call(document.querySelectorAll('.rail-link'), function (a) {
      var href = a.getAttribute('href');
      var here = href === path || (href !== '/' && path.indexOf(href + '/') === 0);
      if (here) a.setAttribute('aria-current', 'page'); else a.removeAttribute('aria-current');
    });
  }

  document.addEventListener('htmx:beforeProcessNode', function (e) { prepare(e.target); });

  document.addEventListener('htmx:configRequest', function (e) {
    var d = e.detail;
    if (d.headers['HX-Boosted'] === 'true' && isShellBoost(d.elt)) d.headers['CV-Shell-Nav'] = '1';
  });

  document.addEventListener('htmx:beforeSwap', function (e) {
    var d = e.detail;
    var headers = d.requestConfig && d.requestConfig.headers;
    if (!headers || headers['CV-Shell-Nav'] !== '1') return;
    var xhr = d.xhr;
    var url = xhr.responseURL || (d.pathInfo && d.pathInfo.finalRequestPath) || window.location.href;
    var type = xhr.getResponseHeader('Content-Type') || '';
    if (type.indexOf('text/html') !== 0) {
      d.shouldSwap = false;
      fullLoad(url, 'no-shell');
      return;
    }
    var sig = signatureOf(xhr.responseText || '');
    if (!sig || sig !== currentSignature()) {
      d.shouldSwap = false;
      fullLoad(url, sig ? 'signature' : 'no-shell');
      return;
    }
    // Error pages are pages of the shell too.
    d.shouldSwap = true;
    d.isError = false;
    adoptShellAttributes(xhr.responseText);
  });

  document.addEventListener('htmx:afterSwap', function (e) {
    var target = e.detail.target;
    var title = e.detail.xhr && e.detail.xhr.getResponseHeader('X-CV-Page-Title');
    if (title && target && TITLE_PANELS[target.id]) {
      try { document.title = decodeURIComponent(title); } catch (err) { /* malformed header */ }
    }
    markCurrentLink();
  });

  // A notice's dismiss button removes its notice.
  document.addEventListener('click', function (e) {
    var btn = e.target.closest ? e.target.closest('.notice-dismiss') : null;
    if (!btn) return;
    var notice = btn.closest('.pos-notice');
    if (notice) notice.remove();
  });

  document.addEventListener('DOMContentLoaded', markCurrentLink);
  window.addEventListener('popstate', markCurrentLink);
})();
