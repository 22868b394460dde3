// The administration panel: on a narrow screen the tree and the pane stack,
// so a tree row opens its destination's whole page instead of swapping the
// pane below, out of sight. Stopping the click before it reaches the row
// keeps htmx away from it and leaves the browser's own navigation.
(function () {
  'use strict';
  const narrow = window.matchMedia('(max-width: 52rem)');
  document.addEventListener('click', (e) => {
    const row = e.target.closest && e.target.closest('#admin-tree .admin-tree-row');
    if (row && narrow.matches) e.stopPropagation();
  }, true);
})();
