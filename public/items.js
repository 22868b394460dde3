// The items page: below 52rem the rail's rows open the section's own page
// rather than swapping the panel beside a rail that leaves it no room.
(function () {
  if (window.cvItemsReady) return;
  window.cvItemsReady = true;
  document.addEventListener('click', function (e) {
    var row = e.target.closest('#items-rail [data-items-section]');
    if (!row || window.matchMedia('(min-width: 52rem)').matches) return;
    e.preventDefault();
    e.stopPropagation();
    window.location.assign(row.getAttribute('href'));
  }, true);
})();
