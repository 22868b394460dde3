// "Remove background" under a photo picker: the picked photo is drawn at most
// 1024 pixels on its longest edge, sent to the till's cut-out route and shown
// framed as a square tile; "Use this" puts the tile into the same file input,
// so the page's own photo save stores it. Nothing is sent before the tap.
(function () {
  'use strict';
  var MAX_EDGE = 1024;
  var TIMEOUT_MS = 100000;

  function panelFor(input) {
    var scope = input.closest('form') || input.parentElement;
    return scope ? scope.querySelector('.photo-cutout[data-engine]') : null;
  }
  function inputFor(panel) {
    var scope = panel.closest('form') || panel.parentElement;
    return scope ? scope.querySelector('input[type=file]') : null;
  }
  // Only the till's own service is offered here: the in-browser engine needs
  // a model this build does not ship.
  function usable(panel) { return panel && panel.dataset.engine === 'service'; }

  function state(panel) {
    if (!panel._cutout) panel._cutout = { original: null, cache: {}, tile: null };
    return panel._cutout;
  }
  function show(panel, el, on) { var n = panel.querySelector(el); if (n) n.hidden = !on; }
  function msg(panel, text) { var m = panel.querySelector('[data-cutout-msg]'); if (m) m.textContent = text || ''; }

  function reset(panel, file) {
    var s = state(panel);
    s.original = file || null;
    s.cache = {};
    s.tile = null;
    panel.hidden = !file || !usable(panel);
    show(panel, '[data-cutout-preview]', false);
    show(panel, '[data-cutout-use]', false);
    show(panel, '[data-cutout-original]', false);
    msg(panel, '');
  }

  // The colour field of the record: a select (items) or a row of radio
  // swatches (categories), whose value is the checked one.
  function tileColour(panel) {
    var dialog = panel.closest('dialog') || document;
    var field = null;
    dialog.querySelectorAll('form').forEach(function (f) {
      if (!field && f.elements.namedItem('color')) field = f.elements.namedItem('color');
    });
    var v = field ? String(field.value || '').toLowerCase() : '';
    return /^#[0-9a-f]{6}$/.test(v) ? v : '';
  }

  // The photo upright within MAX_EDGE, in its own type.
  function shrink(file) {
    return createImageBitmap(file, { imageOrientation: 'from-image' }).then(function (bmp) {
      var scale = Math.min(1, MAX_EDGE / Math.max(bmp.width, bmp.height));
      var w = Math.max(1, Math.round(bmp.width * scale));
      var h = Math.max(1, Math.round(bmp.height * scale));
      var c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      c.getContext('2d').drawImage(bmp, 0, 0, w, h);
      var type = file.type === 'image/png' ? 'image/png' : 'image/jpeg';
      return new Promise(function (resolve) { c.toBlob(function (b) { resolve({ blob: b, type: type }); }, type, 0.9); });
    });
  }

  function run(panel) {
    var s = state(panel);
    if (!s.original) return;
    var bg = panel.querySelector('[data-cutout-background]').value || 'tile';
    var colour = bg === 'tile' ? tileColour(panel) : '';
    var key = bg + '|' + colour;
    if (s.cache[key]) return showTile(panel, s.cache[key]);
    var btn = panel.querySelector('[data-cutout-run]');
    btn.disabled = true;
    msg(panel, '');
    shrink(s.original).then(function (photo) {
      var fd = new FormData();
      fd.append('photo', photo.blob, photo.type === 'image/png' ? 'photo.png' : 'photo.jpg');
      fd.append('background', bg);
      fd.append('tile_color', colour);
      var ctl = new AbortController();
      var timer = setTimeout(function () { ctl.abort(); }, TIMEOUT_MS);
      return fetch('/api/catalog/image/cutout', { method: 'POST', body: fd, credentials: 'same-origin', signal: ctl.signal })
        .then(function (res) {
          clearTimeout(timer);
          var png = res.status === 200 && (res.headers.get('Content-Type') || '').indexOf('image/png') === 0;
          if (!png) throw res.status;
          return res.blob();
        });
    }).then(function (blob) {
      s.cache[key] = blob;
      showTile(panel, blob);
    }).catch(function (status) {
      msg(panel, status === 422 ? panel.dataset.noSubject : panel.dataset.unavailable);
    }).then(function () { btn.disabled = false; });
  }

  function showTile(panel, blob) {
    var s = state(panel);
    s.tile = blob;
    var img = panel.querySelector('[data-cutout-preview]');
    if (img._url) URL.revokeObjectURL(img._url);
    img._url = URL.createObjectURL(blob);
    img.src = img._url;
    img.hidden = false;
    show(panel, '[data-cutout-use]', true);
    show(panel, '[data-cutout-original]', true);
  }

  function use(panel) {
    var s = state(panel);
    var input = inputFor(panel);
    if (!s.tile || !input) return;
    var base = (s.original.name || 'photo').replace(/\.[^.]*$/, '');
    var file = new File([s.tile], base + '-cutout.png', { type: 'image/png' });
    var dt = new DataTransfer();
    dt.items.add(file);
    input.files = dt.files;
    var original = s.original;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    // The tile is now the picked photo; its own cut-out is not offered again.
    reset(panel, null);
    state(panel).original = original;
  }

  document.addEventListener('change', function (e) {
    var input = e.target;
    if (!input.matches || !input.matches('input[type=file]')) return;
    var panel = panelFor(input);
    if (!panel) return;
    var file = input.files && input.files[0];
    if (file && /-cutout\.png$/.test(file.name)) return;
    reset(panel, file && /^image\/(png|jpeg)$/.test(file.type) ? file : null);
  });
  document.addEventListener('click', function (e) {
    var panel = e.target.closest && e.target.closest('.photo-cutout[data-engine]');
    if (!panel) return;
    if (e.target.closest('[data-cutout-run]')) run(panel);
    if (e.target.closest('[data-cutout-use]')) use(panel);
    if (e.target.closest('[data-cutout-original]')) reset(panel, state(panel).original);
  });
  // A form emptied for the next record leaves no cut-out of the last photo.
  document.addEventListener('reset', function (e) {
    if (e.target.querySelectorAll) window.cvPhotoCutoutReset(e.target);
  });
  window.cvPhotoCutoutReset = function (scope) {
    (scope || document).querySelectorAll('.photo-cutout[data-engine]').forEach(function (p) { reset(p, null); });
  };
})();
