// The action block of an online order: its forms swap the block in place, so
// the keyboard focus would fall back to the page; it stays on the same field
// or button of the new block (the block's heading when that is gone). The
// cancel panel's keep button closes the panel without sending anything.
'use strict';
(function () {
  var blockId = 'channel-order-actions';
  var kept = null;

  function inBlock(el) {
    var block = document.getElementById(blockId);
    return !!(block && el && block.contains(el));
  }

  // A selector that finds the same control in the swapped block.
  function selectorOf(el) {
    if (el.id) return '#' + CSS.escape(el.id);
    var testid = el.getAttribute('data-testid');
    if (testid) return '[data-testid="' + CSS.escape(testid) + '"]';
    return null;
  }

  document.addEventListener('htmx:beforeRequest', function (e) {
    if (!inBlock(e.detail.elt)) return;
    var active = document.activeElement;
    kept = inBlock(active) ? selectorOf(active) : null;
    if (!kept) kept = '#channel-order-actions-heading';
  });

  document.addEventListener('htmx:afterSwap', function (e) {
    if (!e.detail.target || e.detail.target.id !== blockId || !kept) return;
    var block = e.detail.target;
    var invalid = block.querySelector('[aria-invalid="true"]');
    var next = invalid || block.querySelector(kept) || block.querySelector('#channel-order-actions-heading');
    kept = null;
    if (next) next.focus();
  });

  document.addEventListener('click', function (e) {
    var keep = e.target.closest && e.target.closest('[data-channel-keep]');
    if (!keep) return;
    var panel = keep.closest('details');
    if (panel) {
      panel.open = false;
      var summary = panel.querySelector('summary');
      if (summary) summary.focus();
    }
  });
})();
