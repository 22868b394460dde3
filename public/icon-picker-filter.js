// The search box of an icon picker: every word typed must begin one of an
// icon's search words; groups left without a match step aside.
(function () {
  'use strict';
  if (window.cvIconFilterReady) return;
  window.cvIconFilterReady = true;

  function apply(picker, text) {
    var terms = String(text || '').toLocaleLowerCase().split(/\s+/).filter(Boolean);
    var shown = 0;
    picker.querySelectorAll('[data-icon-group]').forEach(function (group) {
      var inGroup = 0;
      group.querySelectorAll('[data-icon-choice]').forEach(function (btn) {
        var words = (btn.getAttribute('data-words') || '').toLocaleLowerCase().split(/\s+/);
        var ok = terms.every(function (t) { return words.some(function (w) { return w.indexOf(t) === 0; }); });
        btn.hidden = !ok;
        if (ok) inGroup++;
      });
      group.hidden = inGroup === 0;
      shown += inGroup;
    });
    var none = picker.querySelector('[data-icon-no-matches]');
    if (none) none.hidden = shown > 0;
  }

  document.addEventListener('input', function (e) {
    if (!e.target.matches || !e.target.matches('[data-icon-filter]')) return;
    var picker = e.target.closest('[data-icon-picker]');
    if (picker) apply(picker, e.target.value);
  });
  window.cvIconFilterReset = function (picker) {
    var box = picker.querySelector('[data-icon-filter]');
    if (box) box.value = '';
    apply(picker, '');
  };
})();
