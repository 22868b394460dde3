// The printer search beside a printer's address field (the kitchen station
// dialog, the settings page's receipt printer): asks the till for the
// printers on the shop's network and offers each address for the field in
// the same dialog or form. Every opening of a dialog starts afresh, and an
// answer that arrives after a reopening or a newer search is dropped.
(function () {
  if (window.cvPrinterDiscover) return;
  window.cvPrinterDiscover = true;
  var generation = 0;

  function scopeOf(el) { return el.closest('dialog') || el.closest('form'); }

  function parts(scope) {
    var box = scope && scope.querySelector('[data-printer-discover]');
    return box && {
      find: box.querySelector('[data-discover-find]'),
      status: box.querySelector('[data-discover-status]'),
      list: box.querySelector('[data-discover-list]')
    };
  }

  function reset(scope) {
    generation++;
    var p = parts(scope);
    if (!p) return;
    p.status.textContent = '';
    p.list.replaceChildren();
  }

  document.addEventListener('cv:record-dialog-open', function (e) { reset(e.target); });

  function show(scope, printers) {
    var p = parts(scope);
    var address = scope.querySelector('[data-printer-address]');
    p.list.replaceChildren();
    if (!printers.length) { p.status.textContent = p.status.dataset.none; return; }
    p.status.textContent = '';
    printers.forEach(function (printer) {
      var li = document.createElement('li');
      var label = document.createElement('span');
      label.textContent = (printer.name || p.list.dataset.generic) + ' · ';
      var addr = document.createElement('span');
      addr.dir = 'ltr';
      addr.textContent = printer.address;
      label.appendChild(addr);
      var use = document.createElement('button');
      use.type = 'button';
      use.className = 'btn';
      use.textContent = p.list.dataset.use;
      use.setAttribute('data-testid', p.find.getAttribute('data-testid') + '-use');
      use.addEventListener('click', function () {
        address.value = printer.address;
        address.dispatchEvent(new Event('input', { bubbles: true }));
        address.dispatchEvent(new Event('change', { bubbles: true }));
        p.status.textContent = p.status.dataset.used;
      });
      li.append(label, use);
      p.list.appendChild(li);
    });
  }

  document.addEventListener('click', function (e) {
    var find = e.target.closest('[data-discover-find]');
    if (!find) return;
    var scope = scopeOf(find);
    var p = parts(scope);
    if (!p) return;
    var mine = ++generation;
    p.list.replaceChildren();
    p.status.textContent = p.status.dataset.searching;
    find.disabled = true;
    fetch('/api/kitchen-stations/discover-printers', { method: 'POST', credentials: 'same-origin' })
      .then(function (res) {
        if (!res.ok) throw new Error('status ' + res.status);
        return res.json();
      })
      .then(function (body) {
        if (mine !== generation) return;
        show(scope, (body && body.data && body.data.printers) || []);
      })
      .catch(function () { if (mine === generation) p.status.textContent = p.status.dataset.error; })
      .finally(function () { find.disabled = false; });
  });
})();
