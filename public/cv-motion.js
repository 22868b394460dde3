// Motion of the shell: a short press feedback on touch targets and the view
// transition between pages, both off when the till runs with light effects
// (class fx-light on <html>) or the person asked for reduced motion.
(function () {
  'use strict';

  function motionOff() {
    return document.documentElement.classList.contains('fx-light') ||
      (window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);
  }

  var TARGETS = 'a, button, .btn, [role="button"], .tile';

  document.addEventListener('pointerdown', function (e) {
    if (motionOff()) return;
    var t = e.target.closest ? e.target.closest(TARGETS) : null;
    if (!t) return;
    t.classList.add('is-pressed');
    var release = function () {
      t.classList.remove('is-pressed');
      document.removeEventListener('pointerup', release, true);
      document.removeEventListener('pointercancel', release, true);
    };
    document.addEventListener('pointerup', release, true);
    document.addEventListener('pointercancel', release, true);
  }, { passive: true });

  document.addEventListener('htmx:beforeTransition', function (e) {
    if (motionOff()) e.preventDefault();
  });
})();
