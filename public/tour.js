// The first-run tour of the sale screen. Never modal: a balloon beside a
// ringed target over a backdrop that lets every tap through. It starts once
// the screen has filled in and nothing else is open, ends unrecorded when a
// dialog opens or the screen goes away (so it is offered again), and records
// only a finish or a skip.
(function () {
  'use strict';

  var EDGE = 8, GAP = 14, RING = 6;
  var handled = typeof WeakSet === 'function' ? new WeakSet() : null;
  var active = null;

  function rtl() { return document.documentElement.dir === 'rtl'; }

  function visible(el) {
    if (!el) return false;
    var r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return false;
    var s = getComputedStyle(el);
    return s.visibility !== 'hidden' && s.display !== 'none';
  }

  function firstTarget(step) {
    var list = step.targets || [];
    for (var i = 0; i < list.length; i++) {
      var el = document.querySelector(list[i]);
      if (visible(el)) return el;
    }
    return null;
  }

  function blocked() {
    if (document.querySelector('dialog[open]')) return true;
    var scrim = document.querySelector('.scrim.open, [data-scrim].open');
    return !!scrim;
  }

  function ready() {
    var basket = document.getElementById('basket');
    var grid = document.getElementById('products-area');
    var chip = document.querySelector('[data-testid=rail-session]');
    return !!(basket && grid && chip && chip.childElementCount > 0);
  }

  function localDigits(n) {
    try { return new Intl.NumberFormat(document.documentElement.lang || 'en').format(n); } catch (e) { return String(n); }
  }

  function markDone() {
    try {
      fetch('/api/tour/done', { method: 'POST', keepalive: true, credentials: 'same-origin' }).catch(function () {});
    } catch (e) { /* ignored: the tour is offered again */ }
  }

  function Tour(data) {
    this.labels = data.labels || {};
    this.steps = (data.steps || []).filter(function (s) { return s.targets.length === 0 || firstTarget(s); });
    this.index = 0;
    this.build();
  }

  Tour.prototype.build = function () {
    var self = this;
    this.backdrop = document.createElement('div');
    this.backdrop.className = 'tour-backdrop';
    this.ring = document.createElement('div');
    this.ring.className = 'tour-ring';
    this.balloon = document.createElement('div');
    this.balloon.className = 'tour-balloon';
    this.balloon.setAttribute('role', 'dialog');
    this.balloon.setAttribute('aria-live', 'polite');
    this.balloon.setAttribute('data-testid', 'tour-balloon');
    this.balloon.innerHTML = '<p class="tour-counter"></p><h2 class="tour-title"></h2><p class="tour-body"></p>' +
      '<div class="tour-actions"><button type="button" class="btn tour-skip" data-testid="tour-skip"></button>' +
      '<span class="tour-steps"><button type="button" class="btn tour-back"></button>' +
      '<button type="button" class="btn btn-primary tour-next" data-testid="tour-next"></button></span></div>';
    this.balloon.querySelector('.tour-skip').textContent = this.labels.skip || 'Skip';
    this.balloon.querySelector('.tour-back').textContent = this.labels.back || 'Back';
    this.balloon.querySelector('.tour-skip').addEventListener('click', function () { self.finish(true); });
    this.balloon.querySelector('.tour-back').addEventListener('click', function () { self.go(self.index - 1); });
    this.balloon.querySelector('.tour-next').addEventListener('click', function () {
      if (self.index >= self.steps.length - 1) self.finish(true); else self.go(self.index + 1);
    });
    this.balloon.addEventListener('keydown', function (e) {
      var fwd = rtl() ? 'ArrowLeft' : 'ArrowRight', back = rtl() ? 'ArrowRight' : 'ArrowLeft';
      if (e.key === fwd) { e.preventDefault(); self.balloon.querySelector('.tour-next').click(); }
      if (e.key === back && self.index > 0) { e.preventDefault(); self.go(self.index - 1); }
    });
    this.onKey = function (e) { if (e.key === 'Escape') self.finish(true); };
    this.onMove = function () { self.place(); };
    document.body.appendChild(this.backdrop);
    document.body.appendChild(this.ring);
    document.body.appendChild(this.balloon);
    document.addEventListener('keydown', this.onKey);
    window.addEventListener('resize', this.onMove);
    window.addEventListener('scroll', this.onMove, true);
    this.watch = setInterval(function () {
      if (blocked() || !document.getElementById('sale-screen')) { self.finish(false); return; }
      var step = self.steps[self.index];
      if (step && step.targets.length && !firstTarget(step)) self.go(self.index + 1);
    }, 400);
  };

  Tour.prototype.go = function (i) {
    if (i < 0) i = 0;
    if (i >= this.steps.length) { this.finish(true); return; }
    this.index = i;
    var step = this.steps[i];
    var last = i === this.steps.length - 1;
    this.balloon.querySelector('.tour-counter').textContent =
      (this.labels.counter || '%d / %d').replace('%d', localDigits(i + 1)).replace('%d', localDigits(this.steps.length));
    this.balloon.querySelector('.tour-title').textContent = step.title;
    this.balloon.querySelector('.tour-body').textContent = step.body;
    this.balloon.querySelector('.tour-back').hidden = i === 0;
    this.balloon.querySelector('.tour-next').textContent = last ? (this.labels.done || 'Done') : (this.labels.next || 'Next');
    this.balloon.setAttribute('data-step', step.id);
    this.place();
    this.balloon.querySelector('.tour-next').focus();
  };

  Tour.prototype.place = function () {
    var step = this.steps[this.index];
    var target = step ? firstTarget(step) : null;
    var vw = window.innerWidth, vh = window.innerHeight;
    var b = this.balloon;
    b.style.left = b.style.top = '0px';
    var bw = b.offsetWidth, bh = b.offsetHeight;
    var x, y;
    if (!target) {
      this.ring.style.display = 'none';
      x = (vw - bw) / 2; y = (vh - bh) / 2;
    } else {
      var r = target.getBoundingClientRect();
      this.ring.style.display = 'block';
      this.ring.style.left = (r.left - RING) + 'px';
      this.ring.style.top = (r.top - RING) + 'px';
      this.ring.style.width = (r.width + 2 * RING) + 'px';
      this.ring.style.height = (r.height + 2 * RING) + 'px';
      var rail = target.closest && target.closest('.rail');
      if (rail) {
        // Beside the vertical rail, on the side the page reads towards.
        x = rtl() ? r.left - GAP - bw : r.right + GAP;
        y = r.top;
      } else if (r.bottom + GAP + bh <= vh - EDGE) {
        x = r.left; y = r.bottom + GAP;
      } else if (r.top - GAP - bh >= EDGE) {
        x = r.left; y = r.top - GAP - bh;
      } else if (r.right + GAP + bw <= vw - EDGE && !rtl()) {
        x = r.right + GAP; y = r.top;
      } else if (r.left - GAP - bw >= EDGE) {
        x = r.left - GAP - bw; y = r.top;
      } else {
        // Too large to sit beside: inside it.
        x = r.left + (r.width - bw) / 2; y = r.top + (r.height - bh) / 2;
      }
      if (rtl() && !rail) x = Math.min(x, r.right - bw);
    }
    x = Math.max(EDGE, Math.min(x, vw - bw - EDGE));
    y = Math.max(EDGE, Math.min(y, vh - bh - EDGE));
    b.style.left = x + 'px';
    b.style.top = y + 'px';
  };

  Tour.prototype.finish = function (record) {
    clearInterval(this.watch);
    document.removeEventListener('keydown', this.onKey);
    window.removeEventListener('resize', this.onMove);
    window.removeEventListener('scroll', this.onMove, true);
    [this.backdrop, this.ring, this.balloon].forEach(function (el) { if (el.parentNode) el.parentNode.removeChild(el); });
    active = null;
    if (record) markDone();
  };

  function begin(data) {
    if (active || !document.getElementById('sale-screen')) return;
    active = new Tour(data);
    if (active.steps.length === 0) { active.finish(false); return; }
    active.go(0);
  }

  function check() {
    var el = document.getElementById('cv-tour-steps');
    if (!el) return;
    if (handled) { if (handled.has(el)) return; handled.add(el); } else { if (el.__cvTour) return; el.__cvTour = true; }
    if (el.getAttribute('data-start') !== '1') return;
    var data;
    try { data = JSON.parse(el.textContent || '{}'); } catch (e) { return; }
    if (/[?&]tour=1(&|$)/.test(location.search) && history.replaceState) {
      var q = location.search.replace(/([?&])tour=1(&|$)/, '$1').replace(/[?&]$/, '');
      history.replaceState(history.state, '', location.pathname + q + location.hash);
    }
    var waited = 0;
    var poll = setInterval(function () {
      waited += 100;
      if (ready() && !blocked()) { clearInterval(poll); begin(data); return; }
      if (waited >= 4000) { clearInterval(poll); if (!blocked()) begin(data); }
    }, 100);
  }

  document.addEventListener('htmx:afterSettle', check);
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', check); else check();
})();
