// The issue-report panel: a floating, non-modal panel on every page with a
// note, a voice note, a screen recording and up to 12 screenshots, saved in
// one press to /api/issue-reports. What it holds survives a full page load
// within one browser session: the note, the open state and the position in
// sessionStorage ("cv-bugreport-draft"), the media in IndexedDB
// ("cv-bugreport", store "blobs"). Every draft-store call is best effort.
(function () {
  'use strict';

  var DRAFT_KEY = 'cv-bugreport-draft';
  var MAX_SHOTS = 12;
  var VOICE_MS = 120000;
  var SCREEN_MS = 60000;
  var CHUNK_MS = 1000;

  // ---- draft (session storage) ----------------------------------------------
  function newDraftID() {
    var rand = '';
    for (var i = 0; i < 6; i++) rand += Math.floor(Math.random() * 36).toString(36);
    return Date.now().toString(36) + '-' + rand;
  }
  function readDraft() {
    try {
      var d = JSON.parse(sessionStorage.getItem(DRAFT_KEY) || 'null');
      if (d && typeof d.id === 'string') return d;
    } catch (e) { /* no storage */ }
    return null;
  }
  function draft() {
    var d = readDraft();
    if (!d) {
      d = { id: newDraftID(), open: false, note: '', pos: null };
      writeDraft(d);
    }
    return d;
  }
  function writeDraft(d) {
    try { sessionStorage.setItem(DRAFT_KEY, JSON.stringify(d)); } catch (e) { /* best effort */ }
  }
  function updateDraft(change) { var d = draft(); change(d); writeDraft(d); }

  // ---- blobs (IndexedDB) ------------------------------------------------------
  var dbPromise = null;
  function db() {
    if (dbPromise) return dbPromise;
    dbPromise = new Promise(function (resolve, reject) {
      if (!window.indexedDB) return reject(new Error('no IndexedDB'));
      var req = indexedDB.open('cv-bugreport', 1);
      req.onupgradeneeded = function () { req.result.createObjectStore('blobs'); };
      req.onsuccess = function () { resolve(req.result); };
      req.onerror = function () { reject(req.error); };
    }).catch(function (err) { dbPromise = null; throw err; });  // a failed open is tried again next time
    return dbPromise;
  }
  function tx(mode, work) {
    return db().then(function (d) {
      return new Promise(function (resolve, reject) {
        var t = d.transaction('blobs', mode);
        var out = work(t.objectStore('blobs'));
        t.oncomplete = function () { resolve(out && out.result !== undefined ? out.result : out); };
        t.onerror = function () { reject(t.error); };
      });
    }).catch(function () { return null; });
  }
  function seqKey(kind, seq) { var s = String(seq); while (s.length < 6) s = '0' + s; return draft().id + ':' + kind + ':' + s; }
  function put(key, blob) { return tx('readwrite', function (s) { s.put(blob, key); }); }
  function del(key) { return tx('readwrite', function (s) { s.delete(key); }); }
  function entries(prefix) {
    return db().then(function (d) {
      return new Promise(function (resolve) {
        var out = [];
        var req = d.transaction('blobs', 'readonly').objectStore('blobs').openCursor();
        req.onsuccess = function () {
          var c = req.result;
          if (!c) return resolve(out);
          if (String(c.key).indexOf(prefix) === 0) out.push({ key: String(c.key), blob: c.value });
          c.continue();
        };
        req.onerror = function () { resolve(out); };
      });
    }).catch(function () { return []; });
  }
  function deletePrefix(prefix) {
    return entries(prefix).then(function (list) {
      return Promise.all(list.map(function (e) { return del(e.key); }));
    });
  }
  // Blobs of any other draft (or of none) are left over from an old page.
  function sweepOtherDrafts() {
    var d = readDraft();
    var mine = d ? d.id + ':' : null;
    return entries('').then(function (list) {
      list.forEach(function (e) { if (!mine || e.key.indexOf(mine) !== 0) del(e.key); });
    });
  }

  // ---- the panel --------------------------------------------------------------
  var panel = null;
  var state = { voice: null, screen: null, shots: [], recorders: {}, discarding: false, started: false };

  function msg(name) { return panel ? panel.getAttribute('data-msg-' + name) || '' : ''; }
  function el(sel) { return panel.querySelector(sel); }
  function status(text) { var s = el('.bugreport-status'); if (s) s.textContent = text || ''; }
  function toggleButton() { return document.getElementById('bugreport-toggle'); }

  function syncExpanded() {
    var b = toggleButton();
    if (b && panel) b.setAttribute('aria-expanded', panel.hidden ? 'false' : 'true');
  }
  function open() {
    if (!panel) return;
    panel.hidden = false;
    panel.classList.add('open');
    updateDraft(function (d) { d.open = true; d.dismissed = false; });
    start();
    syncExpanded();
  }
  function close() {
    if (!panel) return;
    panel.hidden = true;
    panel.classList.remove('open');
    updateDraft(function (d) { d.open = false; d.dismissed = true; });
    syncExpanded();
  }

  // ---- recorders --------------------------------------------------------------
  function pickType(types) {
    if (!window.MediaRecorder || !MediaRecorder.isTypeSupported) return null;
    for (var i = 0; i < types.length; i++) if (MediaRecorder.isTypeSupported(types[i])) return types[i];
    return null;
  }
  var VOICE_TYPES = ['audio/webm;codecs=opus', 'audio/webm', 'audio/ogg', 'audio/mp4'];
  var SCREEN_TYPES = ['video/webm;codecs=vp9', 'video/webm'];

  function preview(kind, blob) {
    var media = el(kind === 'voice' ? '[data-bugreport-voice-preview]' : '[data-bugreport-screen-preview]');
    if (!media) return;
    if (!blob) { media.hidden = true; media.removeAttribute('src'); return; }
    media.src = URL.createObjectURL(blob);
    media.hidden = false;
  }

  function record(kind, getStream, types, limitMs, errorMsg) {
    var button = el(kind === 'voice' ? '[data-bugreport-voice]' : '[data-bugreport-screen]');
    var running = state.recorders[kind];
    if (running) { running.stop(); return; }
    var type = pickType(types);
    getStream().then(function (stream) {
      var rec = new MediaRecorder(stream, type ? { mimeType: type } : undefined);
      var chunks = [];
      var seq = 0;
      state.recorders[kind] = rec;
      deletePrefix(draft().id + ':' + kind + ':');
      del(draft().id + ':' + kind);
      state[kind] = null;
      preview(kind, null);
      rec.ondataavailable = function (e) {
        if (!e.data || !e.data.size) return;
        chunks.push(e.data);
        put(seqKey(kind + '-chunk', seq++), e.data);
      };
      rec.onstop = function () {
        stream.getTracks().forEach(function (t) { t.stop(); });
        delete state.recorders[kind];
        button.textContent = button.getAttribute('data-label');
        var blob = new Blob(chunks, { type: rec.mimeType || type || '' });
        deletePrefix(draft().id + ':' + kind + '-chunk:');
        if (state.discarding) { finishDiscard(); return; }
        state[kind] = blob;
        put(draft().id + ':' + kind, blob);
        preview(kind, blob);
      };
      stream.getTracks().forEach(function (t) { t.onended = function () { if (rec.state !== 'inactive') rec.stop(); }; });
      rec.start(CHUNK_MS);
      button.textContent = msg('stop');
      setTimeout(function () { if (rec.state !== 'inactive') rec.stop(); }, limitMs);
    }).catch(function () { status(msg(errorMsg)); });
  }

  function shotFromDisplay() {
    return navigator.mediaDevices.getDisplayMedia({ video: true }).then(function (stream) {
      var video = document.createElement('video');
      video.srcObject = stream;
      video.muted = true;
      return video.play().then(function () {
        var canvas = document.createElement('canvas');
        canvas.width = video.videoWidth;
        canvas.height = video.videoHeight;
        canvas.getContext('2d').drawImage(video, 0, 0);
        stream.getTracks().forEach(function (t) { t.stop(); });
        return new Promise(function (resolve) { canvas.toBlob(resolve, 'image/png'); });
      }, function (err) { stream.getTracks().forEach(function (t) { t.stop(); }); throw err; });
    });
  }
  function dataURLToBlob(url) {
    return fetch(url).then(function (r) { return r.blob(); });
  }
  function nativeShot() {
    if (window.RudivorIdove && window.RudivorIdove.captureScreenshot) {
      var url = window.RudivorIdove.captureScreenshot();
      return url ? dataURLToBlob(url) : Promise.reject(new Error('no screenshot'));
    }
    var ios = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.cvScreenshot;
    if (!ios) return null;
    panel.hidden = true;
    return new Promise(function (resolve) { requestAnimationFrame(function () { requestAnimationFrame(resolve); }); })
      .then(function () { return ios.postMessage('capture'); })
      .then(function (url) {
        panel.hidden = false;
        if (!url) throw new Error('no screenshot');
        return dataURLToBlob(url);
      }, function (err) { panel.hidden = false; throw err; });
  }
  function screenshotSupported() {
    return !!(window.RudivorIdove && window.RudivorIdove.captureScreenshot) ||
      !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.cvScreenshot) ||
      !!(navigator.mediaDevices && navigator.mediaDevices.getDisplayMedia);
  }
  function takeShot() {
    if (state.shots.length >= MAX_SHOTS) { status(msg('screenshot-limit')); return; }
    var p = nativeShot() || shotFromDisplay();
    p.then(function (blob) {
      var key = draft().id + ':shot:' + String(Date.now()).padStart(6, '0');
      addShot(key, blob);
      put(key, blob);
    }).catch(function () { status(msg('screenshot-error')); });
  }
  function addShot(key, blob) {
    state.shots.push({ key: key, blob: blob });
    var wrap = document.createElement('figure');
    wrap.className = 'bugreport-thumb';
    var img = document.createElement('img');
    img.alt = '';
    img.src = URL.createObjectURL(blob);
    var remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'btn btn-icon';
    remove.textContent = '✕';
    remove.setAttribute('aria-label', msg('remove'));
    remove.addEventListener('click', function () {
      state.shots = state.shots.filter(function (s) { return s.key !== key; });
      wrap.remove();
      del(key);
      limitShots();
    });
    wrap.appendChild(img);
    wrap.appendChild(remove);
    el('[data-bugreport-thumbs]').appendChild(wrap);
    limitShots();
  }
  function limitShots() {
    var b = el('[data-bugreport-shot]');
    var full = state.shots.length >= MAX_SHOTS;
    b.disabled = full || !screenshotSupported();
    if (full) status(msg('screenshot-limit'));
  }

  // ---- save and discard ---------------------------------------------------------
  function resetDraft() {
    deletePrefix(draft().id + ':');
    el('#bugreport-note').value = '';
    updateDraft(function (d) { d.note = ''; });
    state.voice = null;
    state.screen = null;
    state.shots = [];
    el('[data-bugreport-thumbs]').innerHTML = '';
    preview('voice', null);
    preview('screen', null);
    limitShots();
  }
  function save() {
    var button = el('[data-bugreport-save]');
    var note = el('#bugreport-note').value.trim();
    if (!note && !state.voice) { status(msg('description-required')); return; }
    button.disabled = true;
    status(msg('saving'));
    var form = new FormData();
    form.append('note', note);
    if (state.voice) form.append('audio', state.voice, /mp4/.test(state.voice.type) ? 'audio.m4a' : 'audio.webm');
    if (state.screen) form.append('video', state.screen, 'video.webm');
    state.shots.forEach(function (s, i) { form.append('image', s.blob, 'image-' + i + '.png'); });
    fetch('/api/issue-reports', { method: 'POST', body: form, credentials: 'same-origin' })
      .then(function (r) {
        if (!r.ok) throw new Error('refused');
        resetDraft();
        status(msg('saved'));
      })
      .catch(function () { status(msg('save-error')); })
      .then(function () { button.disabled = false; });
  }
  function finishDiscard() {
    if (Object.keys(state.recorders).length) return;  // the last recorder to stop finishes it
    state.discarding = false;
    resetDraft();
    status('');
    close();
    var b = toggleButton();
    if (b && b.offsetParent !== null) b.focus();
    else { var drawer = document.querySelector('[data-drawer-toggle]'); if (drawer) drawer.focus(); }
  }
  function discard() {
    var ask = window.cvConfirm || function (text) { return Promise.resolve(window.confirm(text)); };
    Promise.resolve(ask(msg('discard-confirm'), { ok: msg('discard'), cancel: msg('keep') })).then(function (yes) {
      if (!yes) return;
      state.discarding = true;
      var running = Object.keys(state.recorders);
      if (!running.length) return finishDiscard();
      running.forEach(function (k) { state.recorders[k].stop(); });
    });
  }

  // ---- dragging -------------------------------------------------------------------
  function clamp(x, y) {
    var w = panel.offsetWidth, h = panel.offsetHeight;
    var maxX = Math.max(0, window.innerWidth - w), maxY = Math.max(0, window.innerHeight - h);
    return [Math.min(Math.max(0, x), maxX), Math.min(Math.max(0, y), maxY)];
  }
  function place(pos) {
    if (!pos || window.innerWidth <= 480) return;
    var p = clamp(pos[0], pos[1]);
    panel.style.left = p[0] + 'px';
    panel.style.top = p[1] + 'px';
    panel.style.right = 'auto';
    panel.style.bottom = 'auto';
  }
  function setupDrag() {
    var handle = el('[data-drag-handle]');
    var drag = null;
    handle.addEventListener('pointerdown', function (e) {
      if (e.button !== 0 || e.target.closest('button') || window.innerWidth <= 480) return;
      var r = panel.getBoundingClientRect();
      drag = { id: e.pointerId, dx: e.clientX - r.left, dy: e.clientY - r.top };
      handle.setPointerCapture(e.pointerId);
      e.preventDefault();
    });
    handle.addEventListener('pointermove', function (e) {
      if (!drag || e.pointerId !== drag.id) return;
      place([e.clientX - drag.dx, e.clientY - drag.dy]);
    });
    function end(e) {
      if (!drag || e.pointerId !== drag.id) return;
      drag = null;
      var r = panel.getBoundingClientRect();
      updateDraft(function (d) { d.pos = [Math.round(r.left), Math.round(r.top)]; });
    }
    handle.addEventListener('pointerup', end);
    handle.addEventListener('pointercancel', end);
    handle.addEventListener('dragstart', function (e) { e.preventDefault(); });
    window.addEventListener('resize', function () { place(draft().pos); });
  }

  // ---- start ------------------------------------------------------------------------
  // The capture machinery is set up the first time the panel opens.
  function start() {
    if (state.started) return;
    state.started = true;
    var d = draft();
    var note = el('#bugreport-note');
    if (!note.value) note.value = d.note || '';
    note.addEventListener('input', function () { updateDraft(function (x) { x.note = note.value; }); });
    el('[data-bugreport-save]').addEventListener('click', save);
    el('[data-bugreport-discard]').addEventListener('click', discard);
    el('[data-bugreport-close]').addEventListener('click', close);

    var voice = el('[data-bugreport-voice]');
    if (!pickType(VOICE_TYPES) || !(navigator.mediaDevices && navigator.mediaDevices.getUserMedia)) {
      voice.disabled = true;
      voice.textContent = msg('voice-unsupported');
    } else {
      voice.addEventListener('click', function () {
        record('voice', function () { return navigator.mediaDevices.getUserMedia({ audio: true }); }, VOICE_TYPES, VOICE_MS, 'mic-error');
      });
    }
    var screen = el('[data-bugreport-screen]');
    if (!(navigator.mediaDevices && navigator.mediaDevices.getDisplayMedia) || !pickType(SCREEN_TYPES)) {
      screen.disabled = true;
      screen.textContent = msg('screen-unsupported');
    } else {
      screen.addEventListener('click', function () {
        record('screen', function () { return navigator.mediaDevices.getDisplayMedia({ video: true }); }, SCREEN_TYPES, SCREEN_MS, 'screen-error');
      });
    }
    var shot = el('[data-bugreport-shot]');
    if (!screenshotSupported()) shot.textContent = msg('screenshot-unsupported');
    shot.addEventListener('click', takeShot);
    limitShots();
    setupDrag();
    place(d.pos);

    // What the last page left: screenshots in key order, recordings (chunks of
    // one still running win over a finished one).
    entries(d.id + ':').then(function (list) {
      list.sort(function (a, b) { return a.key < b.key ? -1 : 1; });
      var chunks = { voice: [], screen: [] };
      list.forEach(function (e) {
        var kind = e.key.slice(d.id.length + 1).split(':')[0];
        if (kind === 'shot') addShot(e.key, e.blob);
        else if (kind === 'voice-chunk') chunks.voice.push(e.blob);
        else if (kind === 'screen-chunk') chunks.screen.push(e.blob);
        else if (kind === 'voice' || kind === 'screen') { state[kind] = e.blob; preview(kind, e.blob); }
      });
      ['voice', 'screen'].forEach(function (kind) {
        if (!chunks[kind].length) return;
        var blob = new Blob(chunks[kind], { type: chunks[kind][0].type });
        state[kind] = blob;
        preview(kind, blob);
        deletePrefix(d.id + ':' + kind + '-chunk:');
        put(d.id + ':' + kind, blob);
        status(msg('kept'));
      });
    });
  }

  function init() {
    panel = document.getElementById('bugreport-panel');
    if (!panel) return;
    sweepOtherDrafts();
    var d = readDraft();
    var preOpened = panel.classList.contains('open');
    if (d && d.open) open();
    else if (preOpened && d && d.dismissed) close();  // an explicit dismissal wins
    else if (preOpened) open();
    // The bug button arrives after this script has run: the document takes its clicks.
    document.addEventListener('click', function (e) {
      var b = e.target.closest && e.target.closest('#bugreport-toggle');
      if (!b) return;
      if (panel.hidden) open(); else close();
    });
    document.addEventListener('htmx:afterSettle', syncExpanded);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
