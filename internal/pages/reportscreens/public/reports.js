// The reports page: the tab strip, the custom period form that applies itself,
// the plug-in panels that load after the page, and the day-end tab's range
// export, which downloads through the step-up approval.
(function () {
  'use strict';
  if (window.cvReportsReady) return;
  window.cvReportsReady = true;

  // Closing the day cannot be undone, so it is asked first: Cancel has the
  // focus (a stray Enter closes nothing), and the question goes once the
  // close is answered.
  document.addEventListener('click', function (e) {
    if (!e.target.closest) return;
    var dlg = document.getElementById('eod-run-confirm');
    if (!dlg) return;
    if (e.target.closest('[data-eod-run-cancel]')) {
      dlg.close();
    } else if (e.target.closest('[data-eod-run-ask]') && !dlg.open) {
      dlg.showModal();
      var cancel = dlg.querySelector('[data-eod-run-cancel]');
      if (cancel) cancel.focus();
    }
  });
  document.addEventListener('htmx:afterRequest', function (e) {
    var elt = e.detail && e.detail.elt;
    var dlg = elt && elt.closest ? elt.closest('#eod-run-confirm') : null;
    if (dlg && dlg.open) dlg.close();
  });

  // The clicked tab is selected, the others cleared, and the panel is named by it.
  document.addEventListener('click', function (e) {
    var tab = e.target.closest ? e.target.closest('[data-action="activate-tab"]') : null;
    if (!tab) return;
    var list = tab.closest('[role="tablist"]');
    if (list) {
      Array.prototype.forEach.call(list.querySelectorAll('[role="tab"]'), function (t) {
        t.setAttribute('aria-selected', t === tab ? 'true' : 'false');
      });
    }
    var panel = document.getElementById(tab.getAttribute('aria-controls') || '');
    if (panel) panel.setAttribute('aria-labelledby', tab.id);
  });

  document.addEventListener('change', function (e) {
    var form = e.target.closest ? e.target.closest('form[data-action="submit-form"]') : null;
    if (!form) return;
    // A new period starts from the anchor the page shows; a switch to rolling
    // days drops it.
    if (e.target.name === 'period' && !e.target.value) {
      var anchor = form.querySelector('[name="anchor"]');
      if (anchor) anchor.disabled = true;
    }
    if (form.requestSubmit) form.requestSubmit(); else form.submit();
  });

  // Plug-in panels replace their placeholder once loaded; no answer, no panel.
  function loadSlots(root) {
    Array.prototype.forEach.call(root.querySelectorAll('[data-slot-src]'), function (slot) {
      var src = slot.getAttribute('data-slot-src');
      slot.removeAttribute('data-slot-src');
      fetch(src, { credentials: 'same-origin' }).then(function (res) {
        if (!res.ok) return '';
        return res.text();
      }).then(function (html) {
        if (!html || !html.trim()) { slot.remove(); return; }
        var holder = document.createElement('div');
        holder.innerHTML = html;
        slot.replaceWith.apply(slot, Array.prototype.slice.call(holder.childNodes));
        if (window.htmx) Array.prototype.forEach.call(holder.children, function (c) { window.htmx.process(c); });
      }, function () { slot.remove(); });
    });
  }
  function start() { loadSlots(document); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start); else start();
  document.addEventListener('htmx:afterSwap', function (e) { if (e.target) loadSlots(e.target); });

  function fileName(disposition) {
    var star = /filename\*=(?:UTF-8'')?([^;]+)/i.exec(disposition);
    if (star) {
      try { return decodeURIComponent(star[1].trim().replace(/^"|"$/g, '')); } catch (err) { /* fall through */ }
    }
    var plain = /filename="?([^";]+)"?/i.exec(disposition);
    return plain ? plain[1].trim() : 'z-report.json';
  }

  document.addEventListener('click', function (e) {
    var btn = e.target.closest ? e.target.closest('[data-action="eod-range-export"]') : null;
    if (!btn) return;
    var box = btn.closest('.eod-range');
    var from = box.querySelector('[data-eod-range="from"]').value;
    var to = box.querySelector('[data-eod-range="to"]').value;
    var line = box.querySelector('[data-eod-range-msg]');
    if (!from || !to) {
      line.textContent = '✗ ' + btn.getAttribute('data-pick-dates');
      return;
    }
    btn.disabled = true;
    line.textContent = '⏳ ' + btn.getAttribute('data-loading');
    window.cvPostWithElevation('/api/reports/eod/range', { from: from, to: to }).then(function (res) {
      var disposition = res.headers.get('Content-Disposition') || '';
      if (/attachment/i.test(disposition)) {
        var name = fileName(disposition);
        return res.blob().then(function (blob) {
          var url = URL.createObjectURL(blob);
          var a = document.createElement('a');
          a.href = url;
          a.download = name;
          document.body.appendChild(a);
          a.click();
          a.remove();
          setTimeout(function () { URL.revokeObjectURL(url); }, 1000);
          line.textContent = '✓ ' + btn.getAttribute('data-downloaded') + ' ' + name;
        });
      }
      return res.text().then(function (text) { line.textContent = '✗ ' + text.trim(); });
    }, function (err) {
      line.textContent = err && err.message === 'approval cancelled' ? '' : '✗ ' + (err && err.message ? err.message : '');
    }).then(function () { btn.disabled = false; });
  });
})();
