// The self-order screens in the guest's hands: the one dialog the picker,
// the checkout and the confirmation open in; the category chips, which are
// the only way to find items (there is no search box); refusals shown where
// an unattended guest sees them; and the return to the entry screen after
// the guest walked away, or after the order is confirmed.
(function () {
  'use strict';

  function modal() { return document.getElementById('selforder-modal'); }
  function modalBody() { return document.getElementById('selforder-modal-body'); }

  function openModal() {
    var m = modal();
    if (m && !m.open) m.showModal();
  }
  function closeModal() {
    var m = modal();
    if (m && m.open) m.close();
  }

  function notice(text) {
    var n = document.getElementById('selforder-notice');
    if (!n) return;
    n.textContent = text;
    n.hidden = !text;
    if (text) setTimeout(function () { if (n.textContent === text) n.hidden = true; }, 6000);
  }

  // A confirmed order goes back to the entry screen by itself.
  var autoReturn = null;
  function armAutoReturn(root) {
    var el = root && root.querySelector ? root.querySelector('[data-auto-return]') : null;
    if (!el) return;
    if (autoReturn) clearTimeout(autoReturn);
    var secs = parseInt(el.getAttribute('data-auto-return'), 10) || 20;
    autoReturn = setTimeout(function () { window.location.assign('/self-order'); }, secs * 1000);
  }

  // A refusal, or a full disk (507), the guest reads where the answer goes.
  document.addEventListener('htmx:beforeSwap', function (e) {
    var xhr = e.detail.xhr;
    if (!xhr || xhr.status < 400 || (xhr.status > 499 && xhr.status !== 507)) return;
    var path = (e.detail.requestConfig && e.detail.requestConfig.path) || '';
    if (path.indexOf('/api/self-order/') !== 0) return;
    var type = xhr.getResponseHeader('Content-Type') || '';
    if (type.indexOf('text/html') === 0) {
      // The fragment carries the refusal: the guest must see it.
      e.detail.shouldSwap = true;
      e.detail.isError = false;
      return;
    }
    e.detail.shouldSwap = false;
    notice((xhr.responseText || '').trim());
  });

  document.addEventListener('htmx:afterSwap', function (e) {
    var target = e.detail.target;
    if (target && target.id === 'selforder-modal-body') {
      if (target.children.length) {
        openModal();
        armAutoReturn(target);
      } else {
        closeModal();
      }
    }
  });

  // The phone's bar at the foot stands back while the cart's own checkout is
  // in view, so the guest never sees the button twice.
  var seen = null;
  function watchCartCheckout() {
    if (!('IntersectionObserver' in window)) return;
    if (!seen) {
      seen = new IntersectionObserver(function (entries) {
        entries.forEach(function (en) { document.body.classList.toggle('cart-checkout-seen', en.isIntersecting); });
      });
    }
    seen.disconnect();
    var own = document.querySelector('#selforder-cart .selforder-checkout');
    if (own) seen.observe(own); else document.body.classList.remove('cart-checkout-seen');
  }
  document.addEventListener('htmx:afterSettle', function (e) {
    if (e.detail.target && e.detail.target.id === 'selforder-cart') watchCartCheckout();
  });

  // A picker closes once its line is in the cart.
  document.addEventListener('htmx:afterRequest', function (e) {
    var form = e.detail.elt;
    if (!form || !form.hasAttribute || !form.hasAttribute('data-close-on-success')) return;
    if (e.detail.successful) closeModal();
  });

  document.addEventListener('click', function (e) {
    var close = e.target.closest('[data-close-modal]');
    if (close) {
      e.preventDefault();
      closeModal();
      return;
    }
    var chip = e.target.closest('.selforder-chip');
    if (chip) {
      var want = chip.getAttribute('data-category');
      document.querySelectorAll('.selforder-chip').forEach(function (c) {
        c.setAttribute('aria-pressed', c === chip ? 'true' : 'false');
      });
      document.querySelectorAll('.selforder-tile').forEach(function (t) {
        t.hidden = want !== '' && t.getAttribute('data-category') !== want;
      });
    }
  });

  document.addEventListener('DOMContentLoaded', function () {
    var m = modal();
    if (m) {
      m.addEventListener('close', function () {
        var body = modalBody();
        if (body) body.replaceChildren();
      });
    }
    // After idleResetSecs without a touch, key or pointer the screen starts over.
    var secs = parseInt(document.body.getAttribute('data-idle-reset') || '0', 10);
    if (secs > 0) {
      var target = document.body.getAttribute('data-idle-reset-url') || '/self-order';
      var timer = null;
      var restart = function () {
        if (timer) clearTimeout(timer);
        timer = setTimeout(function () { window.location.assign(target); }, secs * 1000);
      };
      ['pointerdown', 'keydown', 'touchstart'].forEach(function (ev) {
        document.addEventListener(ev, restart, { passive: true });
      });
      restart();
    }
  });
})();
