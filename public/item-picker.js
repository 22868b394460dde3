// The back office's item pickers (the stock screen's receive dialog, the
// modifier groups' item link): a text box over a datalist that the till fills
// with the items it finds for what is typed, so no page carries the
// catalogue. An item is "name (SKU)", or its name alone when one item has it.
(function () {
  'use strict';
  if (window.cvItemPicker) return;

  function label(it) { return it.sku ? it.name + ' (' + it.sku + ')' : it.name; }
  // The name a label stands for: what the till is asked to look for.
  function nameOf(text) {
    var t = String(text || '').trim();
    var m = /^(.*) \([^()]*\)$/.exec(t);
    return m ? m[1] : t;
  }
  // The item the text names among items, ignoring case: by its label, else
  // by a name that one item alone has; null for none.
  function resolve(items, text) {
    var t = String(text || '').trim().toLowerCase();
    if (!t) return null;
    var byLabel = items.filter(function (it) { return label(it).toLowerCase() === t; });
    if (byLabel.length) return byLabel[0];
    var byName = items.filter(function (it) { return it.name.toLowerCase() === t; });
    return byName.length === 1 ? byName[0] : null;
  }

  // A picker asking url ("?q=" the typed name) and showing the answer in
  // list. suggest() asks a moment after the last keystroke; find() asks for
  // a text now and answers the item it names (null for none).
  function create(url, list) {
    var offered = [], offeredFor = null, timer = null;
    function ask(text) {
      return fetch(url + '?q=' + encodeURIComponent(nameOf(text)), { headers: { Accept: 'application/json' }, credentials: 'same-origin' })
        .then(function (res) { return res.ok ? res.json() : { data: { items: [] } }; })
        .then(function (body) {
          offered = (body.data && body.data.items) || [];
          offeredFor = text;
          var dl = typeof list === 'function' ? list() : list;
          if (!dl) return offered;
          dl.textContent = '';
          offered.forEach(function (it) {
            var o = document.createElement('option');
            o.value = label(it);
            dl.appendChild(o);
          });
          return offered;
        });
    }
    return {
      // The item the text names among those the till offered for it.
      named: function (text, also) { return resolve(also ? offered.concat(also) : offered, text); },
      // Whether the till's offer answers this very text.
      answered: function (text) { return offeredFor === text; },
      suggest: function (text) {
        clearTimeout(timer);
        timer = setTimeout(function () { ask(text); }, 200);
      },
      find: function (text, also) { return ask(text).then(function (items) { return resolve(also ? items.concat(also) : items, text); }); },
    };
  }

  window.cvItemPicker = { label: label, resolve: resolve, create: create };
})();
