// The first-run wizard: one form whose steps show one at a time. The server
// decides the step a page opens on (a refused submit comes back on the step
// of its error); moving between steps, the country tiles, the PIN checks and
// the on-screen digit keys live here. Nothing is stored before the last step.
(function () {
  'use strict';

  var LAST = 7;

  function setup(form) {
    var card = form.closest('.setup-card');
    var steps = {};
    Array.prototype.forEach.call(card.querySelectorAll('.setup-step'), function (s) {
      steps[Number(s.dataset.step)] = s;
    });
    var banner = card.querySelector('[data-setup-banner]');
    var bannerStep = banner ? Number(banner.dataset.setupBanner) : 0;
    var country = form.querySelector('[data-setup-country]');
    var taxStep = steps[3];
    var taxCountries = (taxStep.dataset.taxCountries || '').split(' ').filter(Boolean);
    var tileCountries = (taxStep.dataset.tileCountries || '').split(' ').filter(Boolean);
    var skipForm = document.querySelector('[data-setup-tax-skip]');
    var skipSent = false;
    var current = 0;

    // Step 3 shows the business identity for its country and the tax
    // plug-in tile of the chosen country.
    function taxStepFor(code) {
      Array.prototype.forEach.call(taxStep.querySelectorAll('[data-tax-for]'), function (el) {
        el.hidden = el.dataset.taxFor !== code;
      });
      taxStep.querySelector('[data-tax-title-other]').hidden = !!taxStep.querySelector('[data-tax-for="' + code + '"]');
      Array.prototype.forEach.call(taxStep.querySelectorAll('[data-tax-tile]'), function (el) {
        el.hidden = el.dataset.taxTile !== code;
      });
      skipForm.querySelector('[data-setup-tax-skip-country]').value = code;
    }
    // Leaving the step past a tile queues the plug-in, once, in the background.
    function queueSkippedTile() {
      if (skipSent || tileCountries.indexOf(country.value) < 0) return;
      skipSent = true;
      fetch(skipForm.action, { method: 'POST', body: new URLSearchParams(new FormData(skipForm)), redirect: 'manual' })
        .catch(function () {});
    }

    function skipped(n) {
      return n === 3 && taxCountries.indexOf(country.value) < 0;
    }
    function show(n) {
      current = n;
      Object.keys(steps).forEach(function (k) { steps[k].hidden = Number(k) !== n; });
      Array.prototype.forEach.call(card.querySelectorAll('[data-dot]'), function (d) {
        var k = Number(d.dataset.dot);
        d.classList.toggle('done', k < n);
        d.classList.toggle('current', k === n);
      });
      if (banner) banner.hidden = n !== bannerStep;
      if (n === 3) taxStepFor(country.value);
      var first = steps[n].querySelector('input:not([type="hidden"]):not([type="radio"]), select');
      if (first && n !== 1) first.focus({ preventScroll: true });
      namesChanged();
    }
    function next(from) {
      var n = from + 1;
      while (n < LAST && skipped(n)) n++;
      return n;
    }
    function back(from) {
      var n = from - 1;
      while (n > 1 && skipped(n)) n--;
      return Math.max(n, 1);
    }

    // Step 4: both names, trimmed, before going on.
    var names = form.querySelectorAll('[data-setup-name]');
    var namesNext = form.querySelector('[data-setup-names-next]');
    function namesFilled() {
      return Array.prototype.every.call(names, function (i) { return i.value.trim() !== ''; });
    }
    function namesChanged() { namesNext.disabled = !namesFilled(); }
    Array.prototype.forEach.call(names, function (i) { i.addEventListener('input', namesChanged); });

    // Step 6: 4 to 8 digits, twice the same.
    var pin = form.querySelector('[data-setup-pin]');
    var pinConfirm = form.querySelector('[data-setup-pin-confirm]');
    var pinError = form.querySelector('[data-setup-pin-error]');
    function pinProblem() {
      if (!/^[0-9]{4,8}$/.test(pin.value)) return 'format';
      if (pin.value !== pinConfirm.value) return 'mismatch';
      return '';
    }
    function checkPIN() {
      var problem = pinProblem();
      if (!problem) {
        pinError.hidden = true;
        return true;
      }
      pinError.textContent = steps[6].dataset[problem === 'format' ? 'msgFormat' : 'msgMismatch'];
      pinError.hidden = false;
      if (problem === 'mismatch') {
        pinConfirm.value = '';
        pinConfirm.focus();
      } else {
        pin.focus();
      }
      return false;
    }
    var typing = pin;
    [pin, pinConfirm].forEach(function (i) { i.addEventListener('focus', function () { typing = i; }); });
    steps[6].querySelector('[data-setup-pin-keys]').addEventListener('click', function (e) {
      var key = e.target.closest('button');
      if (!key) return;
      if (key.hasAttribute('data-key-clear')) typing.value = '';
      else if (key.hasAttribute('data-key-back')) typing.value = typing.value.slice(0, -1);
      else if (typing.value.length < 8) typing.value += key.dataset.key;
      if (typing === pin && pin.value.length === 8) pinConfirm.focus();
    });

    form.addEventListener('click', function (e) {
      var btn = e.target.closest('button');
      if (!btn || !form.contains(btn)) return;
      if (btn.hasAttribute('data-setup-next')) {
        if (current === 4 && !namesFilled()) return;
        if (current === 6 && !checkPIN()) return;
        if (current === 3) queueSkippedTile();
        show(next(current));
      } else if (btn.hasAttribute('data-setup-back')) {
        show(back(current));
      } else if (btn.hasAttribute('data-setup-skip-tse')) {
        Array.prototype.forEach.call(form.querySelectorAll('[data-setup-tse]'), function (i) { i.value = ''; });
        if (tileCountries.indexOf(country.value) >= 0) skipForm.submit();
        else show(next(current));
      }
    });

    // Step 2: a tile sets the country and its money defaults.
    var tiles = form.querySelector('[data-setup-countries]');
    var showAll = form.querySelector('[data-setup-show-all]');
    function pick(tile) {
      Array.prototype.forEach.call(tiles.querySelectorAll('[role="radio"]'), function (t) {
        t.setAttribute('aria-checked', t === tile ? 'true' : 'false');
        t.tabIndex = t === tile ? 0 : -1;
      });
      country.value = tile.dataset.code;
      if (tile.dataset.currency) form.querySelector('[data-setup-currency]').value = tile.dataset.currency;
      form.querySelector('[data-setup-tax-rate]').value = tile.dataset.taxRate;
      form.querySelector('[data-setup-tax-inclusive]').value = tile.dataset.taxInclusive;
      form.querySelector('[data-setup-currency-touched]').value = '1';
      money();
    }
    function money() {
      form.querySelector('[data-setup-money-currency]').textContent = form.querySelector('[data-setup-currency]').value;
      form.querySelector('[data-setup-money-rate]').textContent = form.querySelector('[data-setup-tax-rate]').value;
      form.querySelector('[data-setup-money]').hidden = !form.querySelector('[data-setup-currency]').value;
    }
    tiles.addEventListener('click', function (e) {
      var tile = e.target.closest('[role="radio"]');
      if (tile) pick(tile);
    });
    tiles.addEventListener('keydown', function (e) {
      var keys = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };
      if (!(e.key in keys)) return;
      var list = Array.prototype.filter.call(tiles.querySelectorAll('[role="radio"]'), function (t) {
        return t.offsetParent !== null;
      });
      var at = list.indexOf(document.activeElement);
      if (at < 0) return;
      var step = keys[e.key] * ((e.key === 'ArrowRight' || e.key === 'ArrowLeft') && document.dir === 'rtl' ? -1 : 1);
      var to = list[(at + step + list.length) % list.length];
      e.preventDefault();
      to.focus();
      pick(to);
    });
    if (showAll) {
      showAll.addEventListener('click', function () {
        tiles.removeAttribute('data-collapsed');
        showAll.hidden = true;
      });
    }
    money();

    // Step 1: another of the till's languages reloads the page in it; a
    // language to download waits for Apply, which posts it alone.
    var lang = form.querySelector('[data-setup-lang]');
    var apply = form.querySelector('[data-setup-lang-apply]');
    lang.addEventListener('change', function () {
      var opt = lang.options[lang.selectedIndex];
      if (apply && opt.hasAttribute('data-download')) {
        document.querySelector('[data-setup-lang-locale]').value = lang.value;
        apply.hidden = false;
        return;
      }
      if (apply) apply.hidden = true;
      window.location.href = '/setup?lang=' + encodeURIComponent(lang.value);
    });
    if (apply) {
      document.getElementById('setup-language-install').addEventListener('submit', function () {
        apply.textContent = apply.dataset.busyLabel;
        apply.setAttribute('aria-disabled', 'true');
      });
    }

    // Enter in a field moves on rather than sending half a form; the last
    // step checks the names and the PIN before the one real submit.
    var finish = form.querySelector('[data-setup-finish]');
    var busy = false;
    form.addEventListener('submit', function (e) {
      if (current !== LAST) {
        e.preventDefault();
        if (current === 4 && !namesFilled()) return;
        if (current === 6 && !checkPIN()) return;
        show(next(current));
        return;
      }
      if (busy) { e.preventDefault(); return; }
      if (!namesFilled()) { e.preventDefault(); show(4); return; }
      if (pinProblem()) { e.preventDefault(); show(6); checkPIN(); return; }
      busy = true;
      finish.textContent = finish.dataset.busyLabel;
      finish.setAttribute('aria-disabled', 'true');
      card.querySelector('[data-setup-busy-hint]').hidden = false;
    });

    // Joining a shop: the answers that carry no fragment of their own get a
    // line here, and the replace panel's Cancel only clears the panel.
    var join = card.querySelector('[data-join-pair]');
    if (join) {
      var msg = card.querySelector('#setup-join-msg');
      document.body.addEventListener('htmx:responseError', function (e) {
        if (!msg.parentElement.contains(e.detail.elt)) return;
        msg.textContent = e.detail.xhr.status === 429 ? join.dataset.tooMany : join.dataset.failed;
      });
      msg.addEventListener('click', function (e) {
        if (e.target.closest('[data-replace-cancel]')) msg.textContent = '';
      });
    }

    // The join path (its own form, so nothing of it reaches the wizard's
    // submit): the role picks the network search and pairing code of a main
    // till on the shop's network, or the cloud's pairing code for a main
    // till; only the fields of the chosen way are sent.
    Array.prototype.forEach.call(card.querySelectorAll('[data-setup-goto]'), function (b) {
      b.addEventListener('click', function () { show(Number(b.dataset.setupGoto)); });
    });
    var joinForm = card.querySelector('[data-setup-join-form]');
    if (joinForm) {
      var lan = joinForm.querySelector('[data-setup-join-lan]');
      var cloud = joinForm.querySelector('[data-setup-join-cloud]');
      var status = joinForm.querySelector('#setup-join-status');
      joinForm.addEventListener('submit', function (e) { e.preventDefault(); });
      var roleChanged = function () {
        var picked = joinForm.querySelector('[data-setup-join-roles] input:checked');
        var main = !!picked && picked.value === 'main';
        lan.hidden = main;
        if (cloud) cloud.hidden = !main;
        Array.prototype.forEach.call(joinForm.querySelectorAll('[data-setup-join-lan-field]'), function (i) { i.disabled = main; });
        Array.prototype.forEach.call(joinForm.querySelectorAll('[data-setup-join-cloud-field]'), function (i) { i.disabled = !main; });
        status.textContent = '';
      };
      joinForm.querySelector('[data-setup-join-roles]').addEventListener('change', roleChanged);
      Array.prototype.forEach.call(joinForm.querySelectorAll('[data-setup-join-tab]'), function (tab) {
        tab.addEventListener('click', function () {
          Array.prototype.forEach.call(joinForm.querySelectorAll('[data-setup-join-tab]'), function (t) {
            t.setAttribute('aria-selected', t === tab ? 'true' : 'false');
          });
          Array.prototype.forEach.call(joinForm.querySelectorAll('[data-setup-join-panel]'), function (p) {
            p.hidden = p.dataset.setupJoinPanel !== tab.dataset.setupJoinTab;
          });
        });
      });
      // A refused join says why in place (htmx leaves error answers out).
      document.body.addEventListener('htmx:beforeSwap', function (e) {
        if (!joinForm.contains(e.detail.elt) || e.detail.target !== status || e.detail.xhr.status < 400) return;
        e.detail.shouldSwap = true;
        e.detail.isError = false;
      });
      roleChanged();
    }

    show(Number(form.dataset.startStep) || 1);
  }

  document.addEventListener('DOMContentLoaded', function () {
    var form = document.querySelector('[data-setup-form]');
    if (form) setup(form);
  });
})();
