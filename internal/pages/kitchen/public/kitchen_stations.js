// The printer search of the kitchen station dialog: asks the till for the
// printers on the shop's network and offers each address for the station's
// address field. Every opening of the dialog starts afresh, and an answer
// that arrives after a reopening is dropped.
(function () {
  if (window.cvKitchenDiscover) return;
  window.cvKitchenDiscover = true;
  var generation = 0;

  function parts(dialog) {
    var box = dialog.querySelector('[data-printer-discover]');
    return box && { status: box.querySelector('[data-discover-status]'), list: box.querySelector('[data-discover-list]') };
  }

  function reset(dialog) {
    generation++;
    var p = parts(dialog);
    if (!p) return;
    p.status.textContent = '';
    p.list.replaceChildren();
  }

  document.addEventListener('cv:record-dialog-open', function (e) { reset(e.target); });

  function show(dialog, printers) {
    var p = parts(dialog);
    var address = dialog.querySelector('[data-printer-address]');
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
      use.setAttribute('data-testid', 'kitchen-discover-use');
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
    var dialog = find.closest('dialog');
    var p = parts(dialog);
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
        show(dialog, (body && body.data && body.data.printers) || []);
      })
      .catch(function () { if (mine === generation) p.status.textContent = p.status.dataset.error; })
      .finally(function () { find.disabled = false; });
  });
})();
