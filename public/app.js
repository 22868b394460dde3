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

  // Within the rail, which comes first in the page: a look for its links
  // through the whole page would go through every tile a long grid holds,
  // after every answer.
  function markCurrentLink() {
    var path = window.location.pathname;
    var rail = document.querySelector('.rail');
    if (!rail) return;
    Array.prototype.forEach.call(rail.querySelectorAll('.rail-link'), function (a) {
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

  // The shop-name strip stays away for the rest of this browser session once dismissed.
  var SHOP_NAME_DISMISSED = 'cv-shop-name-notice-dismissed';
  window.cvShopNameNoticeDismiss = function () {
    try { sessionStorage.setItem(SHOP_NAME_DISMISSED, '1'); } catch (err) { /* storage blocked */ }
    var el = document.getElementById('shop-name-notice');
    if (el) el.hidden = true;
  };
  document.addEventListener('click', function (e) {
    var btn = e.target.closest ? e.target.closest('[data-action="dismiss-shop-name-notice"]') : null;
    if (btn) window.cvShopNameNoticeDismiss();
  });
  document.addEventListener('htmx:beforeRequest', function (e) {
    var el = e.detail.elt;
    if (!el || el.id !== 'shop-name-notice') return;
    var dismissed = false;
    try { dismissed = sessionStorage.getItem(SHOP_NAME_DISMISSED) === '1'; } catch (err) { /* storage blocked */ }
    if (dismissed) { el.hidden = true; e.preventDefault(); }
  });

  // --- Step-up approval ---------------------------------------------------
  // A route beyond the user's rights answers a PIN prompt: a hint for its own
  // target and a dialog swapped out of band into #elevation-modal. The dialog
  // opens non-modally, so the on-screen keyboard outside it stays usable.
  var ELEVATED_POST_LIMIT_MS = 30000;

  function elevationDialog(root) {
    if (!root || !root.querySelector) return null;
    if (root.matches && root.matches('[data-elevation-dialog]')) return root;
    return root.querySelector('[data-elevation-dialog]');
  }

  function openElevation(dlg) {
    if (!dlg || dlg.open) return;
    Array.prototype.forEach.call(document.querySelectorAll('[data-line-reason-sheet][open]'), function (sheet) {
      if (sheet.close) sheet.close(); else sheet.removeAttribute('open');
    });
    dlg.show();
    var pin = dlg.querySelector('input[name="override_pin"]');
    if (pin) pin.focus();
  }

  document.addEventListener('htmx:load', function (e) { openElevation(elevationDialog(e.target)); });

  // Cancel and Escape close the dialog and leave it in the page, for the next
  // prompt to replace.
  document.addEventListener('click', function (e) {
    var cancel = e.target.closest ? e.target.closest('[data-elevation-cancel]') : null;
    var dlg = cancel && cancel.closest('[data-elevation-dialog]');
    if (dlg) dlg.close();
  });
  document.addEventListener('keydown', function (e) {
    if (e.key !== 'Escape') return;
    var dlg = document.querySelector('[data-elevation-dialog][open]');
    if (!dlg) return;
    e.preventDefault();
    dlg.close();
  });

  // A plain confirmation arrives the same way into #confirm-modal. It is
  // modal: nothing else is touched until it is answered. A dangerous act
  // puts the focus on Cancel, so a stray Enter does not confirm it.
  document.addEventListener('htmx:load', function (e) {
    var root = e.target;
    if (!root || !root.querySelector) return;
    var dlg = root.matches && root.matches('[data-confirm-dialog]') ? root : root.querySelector('[data-confirm-dialog]');
    if (!dlg || dlg.open) return;
    dlg.showModal();
    var focus = dlg.hasAttribute('data-danger') ? dlg.querySelector('[data-confirm-cancel]')
      : dlg.querySelector('button[type="submit"]');
    if (focus) focus.focus();
  });
  document.addEventListener('click', function (e) {
    var cancel = e.target.closest ? e.target.closest('[data-confirm-cancel]') : null;
    var dlg = cancel && cancel.closest('[data-confirm-dialog]');
    if (dlg) dlg.close();
  });
  document.addEventListener('htmx:afterRequest', function (e) {
    var elt = e.detail.elt;
    var dlg = elt && elt.closest ? elt.closest('[data-confirm-dialog]') : null;
    if (dlg && dlg.open) dlg.close();
  });

  // Another prompt (a wrong PIN) replaces the dialog; any other answer closes it.
  document.addEventListener('htmx:afterRequest', function (e) {
    var elt = e.detail.elt;
    var dlg = elt && elt.closest ? elt.closest('[data-elevation-dialog]') : null;
    if (!dlg) return;
    var xhr = e.detail.xhr;
    if (!xhr || xhr.getResponseHeader('X-CV-Response') !== 'elevation-prompt') dlg.close();
  });

  // Posts form fields for a page script (downloads, drag-and-drop saves,
  // destructive actions) and carries it through the step-up prompt: an HTML
  // answer that is not an attachment is the prompt, whose dialog re-posts the
  // fields with the PIN. Resolves with the final answer. A leg without an
  // answer within 30 s (unless opts.untimed, for long-running work) rejects
  // with err.uncertain set: it may or may not have been carried out, and is
  // never sent again.
  window.cvPostWithElevation = function (url, fields, opts) {
    opts = opts || {};
    return new Promise(function (resolve, reject) {
      function leg(values) {
        var ctrl = new AbortController();
        var timer = opts.untimed ? null : setTimeout(function () { ctrl.abort(); }, ELEVATED_POST_LIMIT_MS);
        fetch(url, {
          method: 'POST',
          credentials: 'same-origin',
          headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
          body: new URLSearchParams(values).toString(),
          signal: ctrl.signal
        }).then(function (res) {
          if (timer) clearTimeout(timer);
          if (res.status === 401) {
            window.location.assign('/login');
            return;
          }
          var type = res.headers.get('Content-Type') || '';
          var disposition = res.headers.get('Content-Disposition') || '';
          if (type.indexOf('text/html') === -1 || /attachment/i.test(disposition)) {
            resolve(res);
            return;
          }
          return res.text().then(function (html) { prompt(html); });
        }, function (err) {
          if (timer) clearTimeout(timer);
          var out = new Error('no answer: the outcome is uncertain');
          out.uncertain = true;
          out.cause = err;
          reject(out);
        });
      }

      function prompt(html) {
        var doc = new DOMParser().parseFromString(html, 'text/html');
        var incoming = doc.getElementById('elevation-modal');
        var slot = document.getElementById('elevation-modal');
        if (!incoming || !slot) {
          reject(new Error('no approval dialog in the answer'));
          return;
        }
        var form = incoming.querySelector('form');
        // This dialog is driven from here, not by htmx.
        ['hx-post', 'hx-target', 'hx-swap', 'hx-sync', 'hx-disabled-elt'].forEach(function (a) { form.removeAttribute(a); });
        incoming.removeAttribute('hx-swap-oob');
        slot.replaceWith(incoming);
        var dlg = elevationDialog(incoming);
        form.addEventListener('submit', function (ev) {
          ev.preventDefault();
          if (form.dataset.busy) return;
          form.dataset.busy = '1';
          Array.prototype.forEach.call(form.querySelectorAll('button'), function (b) { b.disabled = true; });
          var values = {};
          Object.keys(fields).forEach(function (k) { values[k] = fields[k]; });
          new FormData(form).forEach(function (v, k) { values[k] = v; });
          dlg.close();
          leg(values);
        });
        dlg.addEventListener('close', function () {
          if (!form.dataset.busy) reject(new Error('approval cancelled'));
        });
        openElevation(dlg);
      }

      leg(fields);
    });
  };

  // --- Answers of back-office forms ----------------------------------------
  // A refusal with an error status is a plain text: it becomes a notice.
  function showNotice(text, kind) {
    var area = document.getElementById('cv-notices');
    if (!area || !text) return;
    var notice = document.createElement('div');
    notice.className = 'pos-notice ' + (kind || 'error');
    notice.setAttribute('role', kind === 'error' || !kind ? 'alert' : 'status');
    var span = document.createElement('span');
    span.className = 'notice-text';
    span.textContent = text;
    var close = document.createElement('button');
    close.type = 'button';
    close.className = 'notice-dismiss';
    close.setAttribute('aria-label', '✕');
    close.textContent = '✕';
    notice.appendChild(span);
    notice.appendChild(close);
    area.appendChild(notice);
  }
  // For the page scripts that ask the till themselves.
  window.cvShowNotice = showNotice;

  // A whole page (the error page) is not a fragment to place.
  function wholePage(html) { return /^\s*(<!doctype|<html[\s>])/i.test(html); }

  // How the answer of elt's request is swapped in.
  function swapStyle(d) {
    if (d.swapOverride) return d.swapOverride;
    var elt = d.requestConfig && d.requestConfig.elt || d.elt;
    var from = elt && elt.closest ? elt.closest('[hx-swap]') : null;
    return (from && from.getAttribute('hx-swap')) || (window.htmx && window.htmx.config.defaultSwapStyle) || '';
  }

  // A refusal the server rendered as a fragment is shown where the request's
  // answer goes, as a success would be: the fragment is the answer, so no
  // error follows. This listens before every page script (capturing, on the
  // window), so a page that places or hides its own refusals still has the
  // last word. A request that swaps nothing keeps its error for the page's
  // own display.
  window.addEventListener('htmx:beforeSwap', function (e) {
    var d = e.detail;
    var xhr = d && d.xhr;
    if (!xhr || xhr.status < 400 || d.shouldSwap) return;
    var type = xhr.getResponseHeader('Content-Type') || '';
    var html = String(xhr.responseText || '');
    if (type.indexOf('text/html') !== 0 || !html.trim() || wholePage(html)) return;
    if (/^none\b/.test(swapStyle(d).trim())) return;
    d.shouldSwap = true;
    d.isError = false;
  }, true);

  document.addEventListener('htmx:responseError', function (e) {
    var xhr = e.detail.xhr;
    if (!xhr || xhr.status === 401) return;
    var type = xhr.getResponseHeader('Content-Type') || '';
    if (type.indexOf('text/plain') === 0) {
      showNotice(String(xhr.responseText || '').trim(), 'error');
      return;
    }
    // The error page answered where a fragment was awaited: its message
    // becomes a notice, as a plain refusal does.
    var html = String(xhr.responseText || '');
    if (type.indexOf('text/html') !== 0 || !wholePage(html)) return;
    var msg = new DOMParser().parseFromString(html, 'text/html').querySelector('.error-message');
    if (msg) showNotice(msg.textContent.trim(), 'error');
  });

  // An "ok" answer landing in a message area marked data-cv-ok-refresh
  // reloads that region of the page (and data-cv-ok-reset clears a form);
  // the message itself stays where it landed.
  document.addEventListener('htmx:afterRequest', function (e) {
    var xhr = e.detail.xhr;
    var target = e.detail.target;
    if (!xhr || !target || !target.closest || xhr.getResponseHeader('X-CV-Response') !== 'ok') return;
    var area = target.closest('[data-cv-ok-refresh]');
    if (!area) return;
    var reset = area.getAttribute('data-cv-ok-reset');
    if (reset) {
      var form = document.querySelector(reset);
      if (form && form.reset) form.reset();
    }
    var region = area.getAttribute('data-cv-ok-refresh');
    if (!region || !window.htmx || !document.querySelector(region)) return;
    var id = target.id;
    var message = target.innerHTML;
    window.htmx.ajax('GET', window.location.pathname + window.location.search,
      { target: region, select: region, swap: 'outerHTML' }).then(function () {
      var again = id && document.getElementById(id);
      if (again && again !== target) again.innerHTML = message;
    });
  });

  // A control that saves as it changes goes back when the change was not saved.
  document.addEventListener('htmx:afterRequest', function (e) {
    var elt = e.detail.elt;
    if (!elt || !elt.hasAttribute || !elt.hasAttribute('data-cv-revert-unless-saved')) return;
    var xhr = e.detail.xhr;
    if (xhr && xhr.getResponseHeader('X-CV-Response') === 'elevation-prompt') return;
    var saved = xhr && xhr.status === 200 && String(xhr.responseText).indexOf('login-error') === -1;
    if (!saved && elt.type === 'checkbox') elt.checked = !elt.checked;
  });

  // --- Numbers typed on an Arabic or Persian keyboard -------------------------
  // In a numeric field the shop language's own digits and decimal separator
  // become ASCII as they are typed, so the field's pattern and the server read
  // them like any other (the server reads them itself too).
  document.addEventListener('input', function (e) {
    var el = e.target;
    var mode = el && el.tagName === 'INPUT' ? el.getAttribute('inputmode') : null;
    if (mode !== 'numeric' && mode !== 'decimal') return;
    var fixed = el.value.replace(/[\u0660-\u0669\u066B\u06F0-\u06F9]/g, function (ch) {
      var c = ch.charCodeAt(0);
      return c === 0x066B ? '.' : String(c - (c >= 0x06F0 ? 0x06F0 : 0x0660));
    });
    if (fixed === el.value) return;
    var at = el.selectionStart;  // one character for one: the caret stays
    el.value = fixed;
    try { el.setSelectionRange(at, at); } catch (err) { /* a field without a caret */ }
  }, true);

  // --- Idle lock ------------------------------------------------------------
  // After the shop's idle-lock time without the user's own input the session
  // ends and the till shows the sign-in pad (a kiosk's maintenance session
  // goes back to the kiosk). Display boards keep showing.
  var IDLE_CHECK_MS = 5000;
  var lastInput = Date.now();
  var locking = false;

  ['pointerdown', 'keydown', 'touchstart', 'wheel'].forEach(function (t) {
    document.addEventListener(t, function () { lastInput = Date.now(); }, { passive: true, capture: true });
  });

  function idleLockSeconds() {
    var v = parseInt(document.body && document.body.getAttribute('data-idle-lock'), 10);
    return v > 0 ? v : 0;
  }

  setInterval(function () {
    var secs = idleLockSeconds();
    if (!secs || locking || window.location.pathname === '/login') return;
    if (document.querySelector('[data-display-board]')) return;
    if (Date.now() - lastInput < secs * 1000) return;
    locking = true;
    fetch('/api/auth/idle-lock', { method: 'POST', credentials: 'same-origin' }).then(function (res) {
      window.location.replace(res.headers.get('X-CV-Lock-To') === '/' ? '/' : '/login');
    }, function () {
      window.location.replace('/login');
    });
  }, IDLE_CHECK_MS);

  // The theme poll: its answer replaces the poll element out of band; a page
  // whose theme changed swaps its stylesheet, one that caught up leaves it.
  function followTheme() {
    var poll = document.getElementById('theme-sync-poll');
    var link = document.getElementById('theme-css');
    if (!poll || !link) return;
    var want = poll.getAttribute('data-theme') || '';
    if (want === (link.getAttribute('data-theme') || '')) return;
    link.setAttribute('data-theme', want);
    if (want === '' || want === 'default') link.removeAttribute('href');
    else link.setAttribute('href', '/themes/' + encodeURIComponent(want) + '.css');
  }
  document.addEventListener('htmx:oobAfterSwap', followTheme);

  document.addEventListener('DOMContentLoaded', markCurrentLink);
  window.addEventListener('popstate', markCurrentLink);
})();

// Rail labels and the signed-in name wrap between words only. A word wider
// than the rail (a long name, a long word of a translation, the narrower
// rail beside its scroll bar) makes its label's type smaller until the word
// fits whole, down to a floor below which the ellipsis is the last resort.
(function () {
  'use strict';

  var FLOOR_PX = 9;
  var SELECTOR = '.rail-label, .chip-link span';

  function fit(label) {
    label.style.fontSize = '';
    var size = parseFloat(window.getComputedStyle(label).fontSize);
    while (label.scrollWidth > label.clientWidth + 0.5 && size > FLOOR_PX) {
      size = Math.max(FLOOR_PX, size - 0.5);
      label.style.fontSize = size + 'px';
    }
  }
  function fitRail() {
    var rail = document.querySelector('.rail');
    if (!rail) return;
    rail.querySelectorAll(SELECTOR).forEach(fit);
  }

  document.addEventListener('DOMContentLoaded', fitRail);
  document.addEventListener('htmx:afterSwap', function (e) {
    var target = e.detail && e.detail.target;
    if (target && target.closest && (target.closest('.rail') || target.querySelector('.rail'))) fitRail();
  });
  var pending = 0;
  window.addEventListener('resize', function () {
    if (pending) return;
    pending = window.requestAnimationFrame(function () {
      pending = 0;
      fitRail();
    });
  });
  if (document.fonts && document.fonts.ready) document.fonts.ready.then(fitRail);
})();

// Copy buttons: data-copy-target names the element whose text is copied, and
// data-copied-label is shown on the button for a moment after copying.
(function () {
  'use strict';
  document.addEventListener('click', function (e) {
    var b = e.target.closest && e.target.closest('[data-copy-target]');
    if (!b) return;
    var source = document.querySelector(b.getAttribute('data-copy-target'));
    if (!source || !navigator.clipboard) return;
    navigator.clipboard.writeText(source.textContent).then(function () {
      var label = b.textContent;
      b.textContent = b.getAttribute('data-copied-label') || label;
      setTimeout(function () { b.textContent = label; }, 1500);
    }, function () { /* the clipboard may be refused */ });
  });
})();

// Notices: the toast waits while a payment is on screen (the server marks a
// notice shown only once it is rendered, so it stays queued), removes itself
// after its time unless someone is reading it, and the phone-width menu
// button reads the bell's badge.
(function () {
  'use strict';
  var MIN_LEFT = 1000;

  function payOverlayOpen() {
    var o = document.getElementById('pay-overlay');
    return !!(o && o.open);
  }
  document.addEventListener('htmx:beforeRequest', function (e) {
    var elt = e.detail && e.detail.elt;
    if (elt && elt.id === 'notices-toast' && payOverlayOpen()) e.preventDefault();
  });
  document.addEventListener('close', function (e) {
    if (e.target && e.target.id === 'pay-overlay' && window.htmx) window.htmx.trigger(document.body, 'notices-check');
  }, true);

  function armToast(card) {
    var left = parseInt(card.getAttribute('data-dismiss-ms'), 10);
    if (!(left > 0)) return;
    var timer = null, started = 0, held = 0;
    function run() {
      started = Date.now();
      timer = setTimeout(function () { card.remove(); }, left);
    }
    function hold() {
      held++;
      if (timer === null) return;
      clearTimeout(timer);
      timer = null;
      left = Math.max(MIN_LEFT, left - (Date.now() - started));
    }
    function release() {
      held = Math.max(0, held - 1);
      if (held === 0 && timer === null) run();
    }
    ['pointerenter', 'focusin', 'touchstart'].forEach(function (n) { card.addEventListener(n, hold, { passive: true }); });
    ['pointerleave', 'focusout', 'touchend', 'touchcancel'].forEach(function (n) { card.addEventListener(n, release, { passive: true }); });
    run();
  }

  function copyBadgeLabel() {
    var badge = document.getElementById('notices-burger-badge');
    var button = document.querySelector('[data-menu-button]');
    if (!badge || !button) return;
    var label = badge.getAttribute('data-label');
    if (label) button.setAttribute('aria-label', label);
  }

  document.addEventListener('htmx:afterSwap', function (e) {
    var target = e.detail && e.detail.target;
    if (!target) return;
    if (target.id === 'notices-toast') {
      var card = target.querySelector('.notices-toast-card');
      if (card) armToast(card);
    }
    if (target.id === 'notices-bell') copyBadgeLabel();
  });
  document.addEventListener('htmx:oobAfterSwap', copyBadgeLabel);
  document.addEventListener('click', function (e) {
    var close = e.target.closest && e.target.closest('[data-notices-toast-close]');
    if (close) close.closest('.notices-toast-card').remove();
  });
})();

// A voucher slip sent to the browser prints through the print dialog once it
// has landed in its hidden print area.
document.addEventListener('htmx:afterSettle', function () {
  var area = document.querySelector('#voucher-slip-print[data-print-now]');
  if (!area) return;
  area.removeAttribute('data-print-now');
  window.print();
});

// Shared inline actions of the back-office forms. "minor:ID" on a money field
// writes what is typed there, in minor units of the shop currency, into the
// hidden field ID (empty while it cannot be read, so the server refuses it
// with its own words). A form marked data-result-line="ID" shows a refusal,
// or a request that got no answer, in that line and stays as it is.
(function () {
  'use strict';

  // "12.5", "12,50" or Arabic and Persian digits; null when unreadable.
  function toMinor(text, decimals) {
    var t = String(text || '').trim()
      .replace(/[\u0660-\u0669]/g, function (c) { return String(c.charCodeAt(0) - 0x0660); })
      .replace(/[\u06F0-\u06F9]/g, function (c) { return String(c.charCodeAt(0) - 0x06F0); })
      .replace('\u066B', '.').replace(',', '.');
    if (!/^\d+(\.\d*)?$/.test(t)) return null;
    var parts = t.split('.');
    var frac = parts[1] || '';
    if (frac.length > decimals) return null;
    while (frac.length < decimals) frac += '0';
    return (parts[0] + frac).replace(/^0+(?=\d)/, '');
  }

  document.addEventListener('input', function (e) {
    var el = e.target;
    var action = el && el.getAttribute ? el.getAttribute('data-action') || '' : '';
    if (action.indexOf('minor:') !== 0) return;
    var hidden = document.getElementById(action.slice(6));
    if (!hidden) return;
    var d = parseInt(el.getAttribute('data-decimals') || '2', 10);
    var minor = toMinor(el.value, isNaN(d) ? 2 : d);
    hidden.value = minor === null ? '' : minor;
  });

  // The line of the form that sent the request (swap events fire on the
  // target, so the sender comes from the request's configuration).
  function resultLine(e) {
    var d = e.detail || {};
    var elt = (d.requestConfig && d.requestConfig.elt) || d.elt || e.target;
    var form = elt && elt.closest ? elt.closest('form[data-result-line]') : null;
    return form ? document.getElementById(form.getAttribute('data-result-line')) : null;
  }
  document.addEventListener('htmx:beforeRequest', function (e) {
    var line = resultLine(e);
    if (line) line.textContent = '';
  });
  // A refusal is the form's own answer, not a fault of the page: it goes to
  // the line and the panel stays as it is.
  document.addEventListener('htmx:beforeSwap', function (e) {
    var line = resultLine(e);
    if (!line || e.detail.xhr.status < 400) return;
    e.detail.shouldSwap = false;
    e.detail.isError = false;
    line.textContent = '\u2717 ' + String(e.detail.xhr.responseText || '').trim();
  });
  document.addEventListener('htmx:sendError', function (e) {
    var line = resultLine(e);
    if (line) line.textContent = '\u2717 ' + (line.getAttribute('data-network-error') || '');
  });
})();
// A document page's own print button: only the document prints (see the
// print rules of app.css).
document.addEventListener('click', function (e) {
  var btn = e.target.closest && e.target.closest('[data-action="browser-print"]');
  if (btn) window.print();
});
// A region of the page that refreshes itself from the server: the element
// whose data-cv-refresh names its selector is swapped for the same region of
// a fresh copy of the page (opts.url, else this page's address). Messages of
// the region (its aria-live lines, by id) are carried over, or set from
// opts.messages ({id: text}), so the line that told what happened still says so.
window.CV = window.CV || {};
window.CV.refreshRegion = function (region, opts) {
  opts = opts || {};
  var old = typeof region === 'string' ? document.querySelector(region) : region;
  if (!old) return Promise.resolve();
  var selector = old.getAttribute('data-cv-refresh') || ('#' + old.id);
  var carried = {};
  Array.prototype.forEach.call(old.querySelectorAll('[aria-live][id]'), function (m) { carried[m.id] = m.textContent; });
  Object.keys(opts.messages || {}).forEach(function (id) { carried[id] = opts.messages[id]; });
  return fetch(opts.url || window.location.href, { credentials: 'same-origin', headers: { 'Accept': 'text/html' } })
    .then(function (res) {
      if (res.status === 401) { window.location.assign('/login'); return null; }
      return res.text();
    })
    .then(function (html) {
      if (html == null) return;
      var fresh = new DOMParser().parseFromString(html, 'text/html').querySelector(selector);
      var current = document.querySelector(selector) || old;
      if (!fresh || !current.parentNode) return;
      fresh = document.importNode(fresh, true);
      current.parentNode.replaceChild(fresh, current);
      Object.keys(carried).forEach(function (id) {
        var m = fresh.querySelector('#' + id);
        if (m) m.textContent = carried[id];
      });
      if (window.htmx) window.htmx.process(fresh);
    });
};
// A part of the page that fills itself once as it appears (hx-trigger
// "load", no polling) asks again when its request was lost on the way: the
// browser cuts everything in flight when the machine's network changes (a
// till's Wi-Fi roaming, a cable plugged in), and such a part would otherwise
// stay empty until the page is opened again (the basket's table button, the
// held sales). It is put back as it came and asks anew, a few times with
// growing waits, while it is still on the page. An answer of the till, a
// refusal too, is not asked again; only reading requests are.
(function () {
  var TRIES = 5;
  function fillsOnce(elt) {
    var t = elt.getAttribute('hx-trigger') || '';
    var parts = t.split(',').map(function (p) { return p.trim().split(/\s+/)[0]; });
    return parts.indexOf('load') >= 0 && parts.indexOf('every') < 0;
  }
  // A cut request ends as an error or, cut by the browser itself, as an
  // abort. An abort the page asked for (a newer request of the same part,
  // htmx's "htmx:abort") is not a cut: it is marked before htmx acts on it.
  document.addEventListener('htmx:abort', function (e) {
    if (e.target) e.target._cvAbortAsked = true;
  }, true);
  function askAgain(e) {
    var elt = e.detail && e.detail.elt;
    if (!elt || !elt.hasAttribute || !elt.hasAttribute('hx-get') || !fillsOnce(elt)) return;
    if (e.type === 'htmx:sendAbort' && elt._cvAbortAsked) { elt._cvAbortAsked = false; return; }
    var tries = parseInt(elt.getAttribute('data-load-tries') || '0', 10) || 0;
    if (tries >= TRIES) return;
    setTimeout(function () {
      if (!elt.isConnected || !window.htmx) return;
      var fresh = elt.cloneNode(true);
      fresh.setAttribute('data-load-tries', String(tries + 1));
      elt.replaceWith(fresh);
      window.htmx.process(fresh);
    }, 250 * Math.pow(2, tries));
  }
  document.addEventListener('htmx:sendError', askAgain);
  document.addEventListener('htmx:sendAbort', askAgain);
})();
