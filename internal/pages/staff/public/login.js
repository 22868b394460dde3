// The sign-in page: the PIN pad (on-screen keys and the keyboard), the
// kiosk pad's way back to self-order when nobody touches it, and the folded
// form through which a manager leaves a locked kiosk for the desktop.
(function () {
  'use strict';

  var MIN_DIGITS = 4;
  var MAX_DIGITS = 8;
  // The digits of an Arabic or Persian keyboard, read as the PIN's ASCII ones.
  var NATIVE_DIGITS = /[\u0660-\u0669\u06F0-\u06F9]/g;

  function asciiDigit(ch) {
    var c = ch.charCodeAt(0);
    return String(c - (c >= 0x06F0 ? 0x06F0 : 0x0660));
  }
  function asciiDigits(text) { return text.replace(NATIVE_DIGITS, asciiDigit); }

  function setupPad(form) {
    var value = form.querySelector('[data-pin-value]');
    var dots = form.querySelectorAll('.pin-dot');
    var submit = form.querySelector('[data-pin-submit]');
    var digits = '';

    function render() {
      value.value = digits;
      Array.prototype.forEach.call(dots, function (d, i) { d.classList.toggle('filled', i < digits.length); });
      submit.disabled = digits.length < MIN_DIGITS;
    }
    function type(d) {
      if (digits.length >= MAX_DIGITS) return;
      digits += d;
      render();
    }
    function clear() {
      digits = '';
      render();
    }

    form.addEventListener('click', function (e) {
      var key = e.target.closest('[data-pin-key]');
      if (key) type(key.getAttribute('data-pin-key'));
      else if (e.target.closest('[data-pin-clear]')) clear();
    });
    form.addEventListener('submit', function (e) {
      // An empty or short PIN is never posted, and a pad posts once.
      if (digits.length < MIN_DIGITS || form.dataset.busy) {
        e.preventDefault();
        return;
      }
      form.dataset.busy = '1';
      submit.disabled = true;
    });
    document.addEventListener('keydown', function (e) {
      if (e.target.closest && e.target.closest('input, textarea, select, [data-exit-to-os]')) return;
      var key = asciiDigits(e.key);
      if (key >= '0' && key <= '9') {
        type(key);
      } else if (e.key === 'Backspace') {
        digits = digits.slice(0, -1);
        render();
      } else if (e.key === 'Escape') {
        clear();
      } else if (e.key === 'Enter' && !submit.disabled) {
        form.requestSubmit();
      } else {
        return;
      }
      e.preventDefault();
    });
    render();
  }

  // The kiosk pad goes back to self-order after its seconds without input.
  function setupKioskReset(secs) {
    if (!(secs > 0)) return;
    var last = Date.now();
    ['pointerdown', 'keydown', 'touchstart'].forEach(function (t) {
      document.addEventListener(t, function () { last = Date.now(); }, { passive: true });
    });
    setInterval(function () {
      if (Date.now() - last >= secs * 1000) window.location.replace('/self-order');
    }, 1000);
  }

  function setupExitToOS(form) {
    var msg = form.querySelector('[data-exit-to-os-msg]');
    var pin = form.querySelector('input[name="manager_pin"]');
    function say(key) { msg.textContent = form.getAttribute('data-msg-' + key) || ''; }
    form.addEventListener('submit', function (e) {
      e.preventDefault();
      fetch('/api/settings/exit-to-os', {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams({ manager_pin: pin.value }).toString()
      }).then(function (res) {
        if (res.ok) {
          pin.value = '';
          say('success');
          var bridge = window.CorvaneHost && window.CorvaneHost.exitKiosk;
          if (typeof bridge === 'function') bridge.call(window.CorvaneHost);
          return;
        }
        if (res.status === 429) {
          say('locked');
          return;
        }
        if (res.status !== 503) {
          say('error');
          return;
        }
        return res.text().then(function (body) {
          if (body.indexOf('kiosk_appliance') !== -1) say('appliance');
          else if (body.indexOf('not_confirmed') !== -1) say('not-confirmed');
          else say('unavailable');
        });
      }, function () { say('error'); });
    });
  }

  // The PIN fields of the first run and of the way out of a kiosk.
  document.addEventListener('input', function (e) {
    var el = e.target;
    if (!el || el.tagName !== 'INPUT' || el.getAttribute('inputmode') !== 'numeric') return;
    var fixed = asciiDigits(el.value);
    if (fixed !== el.value) el.value = fixed;
  }, true);

  document.addEventListener('DOMContentLoaded', function () {
    var pad = document.querySelector('[data-pin-pad]');
    if (pad) setupPad(pad);
    var reset = document.body.getAttribute('data-kiosk-idle-reset');
    if (reset !== null) setupKioskReset(parseInt(reset, 10));
    var exit = document.querySelector('[data-exit-to-os-form]');
    if (exit) setupExitToOS(exit);
  });
})();
