// The content page's search: an entry shows while its search text holds the
// query, a category while any of its entries shows.
'use strict';
(function () {
  const box = document.getElementById('plugin-content-search');
  if (!box) return;
  box.addEventListener('input', () => {
    const q = box.value.toLowerCase();
    for (const cat of document.querySelectorAll('.plugin-content-category')) {
      let any = false;
      for (const e of cat.querySelectorAll('.plugin-content-entry')) {
        const show = q === '' || (e.dataset.search || '').includes(q);
        e.hidden = !show;
        any = any || show;
      }
      cat.hidden = !any;
    }
  });
})();
