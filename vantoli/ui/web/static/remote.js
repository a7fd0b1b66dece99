// The same script runs the desktop and the mobile page; it looks for the controls each one has.
(function () {
  'use strict';

  var WAVE_N = 220;
  var SEEK_LOCK_MS = 700;
  // A slider the listener has just moved ignores the volumes frames bring for this long, so the
  // echo of its own earlier steps does not pull it back while it is dragged.
  var VOLUME_LOCK_MS = 700;
  // After a lost connection the page tries again after this long, then twice as long each time,
  // up to the limit, until the program answers.
  var RECONNECT_FIRST_MS = 500;
  var RECONNECT_MAX_MS = 5000;
  function $(id) { return document.getElementById(id); }

  // ---- page state ----------------------------------------------------------------------------
  var state = { playlists: [], active_id: 0 };
  var transport = { devices: [], device_index: -1, pos_norm: 0, duration_ms: 0 };
  var bookmarks = { bookmarks: [], last_playing_bookmark: null };
  var nowPlaying = { pid: null, tid: null, path: '' };
  // The tracks that could not be played and have not played since, by failKey: their reason.
  var failed = {};
  var waveN = WAVE_N;
  var wave = new Float64Array(waveN);
  var wavePeaks = { wave_id: '', points: 0, duration_ms: 0, mins: null, maxs: null, ready: false };
  var waveDrag = false;
  var waveDragPos = 0;
  var seekLockUntil = 0;
  var waveCssW = 0;
  var waveCssH = 0;
  var volumeLockUntil = { volA: 0, volB: 0 };
  var volumesKnown = false;

  // ---- small helpers -------------------------------------------------------------------------
  // Numbers from frames: anything that is not a finite number (null stands for one that was not)
  // reads as 0.
  function num(v) {
    var n = typeof v === 'number' ? v : (typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN);
    return isFinite(n) ? n : 0;
  }
  function text(v) { return v === null || v === undefined ? '' : String(v); }
  function trimmed(v) { return text(v).trim(); }
  function fileName(path) {
    var parts = text(path).split(/[\\/]/);
    return parts[parts.length - 1];
  }
  function failKey(pid, tid) { return num(pid) + ':' + num(tid); }
  function clamp(v, lo, hi) { return v < lo ? lo : (v > hi ? hi : v); }
  function fmtTime(ms) {
    var t = Math.floor(Math.max(0, num(ms)));
    var s = Math.floor(t / 1000);
    var m = Math.floor(s / 60);
    var ss = s % 60;
    return m + ':' + (ss < 10 ? '0' : '') + ss;
  }
  function pad2(n) { return (n < 10 ? '0' : '') + n; }
  function isObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }
  function list(v) { return Array.isArray(v) ? v : []; }
  function el(tag, cls, content) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (content !== undefined) e.textContent = content;  // always plain text, never markup
    return e;
  }

  // ---- the WebSocket, kept open --------------------------------------------------------------
  // One connection at a time, to /ws of the host the page came from. When it closes (the program
  // quit or restarts), the page says so, its controls are off, and it connects again until the
  // program answers; the state frames that greet a connection bring the page up to date.
  var ws = null;
  var connected = false;
  var everConnected = false;
  var everLost = false;
  var reconnectMs = RECONNECT_FIRST_MS;
  var reconnectTimer = null;

  function connect() {
    var sock = null;
    try {
      sock = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws');
    } catch (e) {
      sock = null;
    }
    ws = sock;
    if (!sock) {
      lost();
      return;
    }
    sock.onopen = function () {
      if (ws !== sock) return;
      reconnectMs = RECONNECT_FIRST_MS;
      // What the page drew for the program it talked to before is not this one's.
      if (everConnected) forgetWave();
      everConnected = true;
      setConnected(true);
    };
    sock.onmessage = function (ev) {
      if (ws === sock) onMessage(ev);
    };
    sock.onclose = function () {
      if (ws !== sock) return;
      ws = null;
      lost();
    };
  }

  function lost() {
    everLost = true;
    setConnected(false);
    if (reconnectTimer !== null) return;
    reconnectTimer = setTimeout(function () {
      reconnectTimer = null;
      connect();
    }, reconnectMs);
    reconnectMs = Math.min(reconnectMs * 2, RECONNECT_MAX_MS);
  }

  // A command goes out only while the connection is open; otherwise it is dropped (the controls
  // are off and the page says why).
  function send(cmd, data) {
    if (!connected || !ws || ws.readyState !== WebSocket.OPEN) return;
    ws.send(JSON.stringify({ cmd: cmd, data: data || {} }));
  }

  function onMessage(ev) {
    if (typeof ev.data !== 'string') return;
    var msg;
    try { msg = JSON.parse(ev.data); } catch (e) { return; }
    if (!isObject(msg)) return;
    var data = msg.data === undefined || msg.data === null ? {} : msg.data;
    try {
      handleFrame(text(msg.type), isObject(data) ? data : {});
    } catch (e) {
      // One malformed frame must not stop the page from following the next ones.
      if (window.console) console.error('frame ' + text(msg.type) + ' not shown:', e);
    }
  }

  function setConnected(on) {
    connected = on;
    var banner = $('connBanner');
    // Only a connection that was lost, or did not come, is news; the first one is on its way.
    if (banner) banner.classList.toggle('hidden', on || !everLost);
    document.body.classList.toggle('offline', !on);
    var controls = document.querySelectorAll('button, select');
    for (var i = 0; i < controls.length; i++) controls[i].disabled = !on;
    updateSliders();
    renderBackends();
    if (!on) showError('');
  }

  function updateSliders() {
    ['volA', 'volB'].forEach(function (id) {
      var s = $(id);
      // A slider shows the volume that plays before it can be moved.
      if (s) s.disabled = !(connected && volumesKnown);
    });
  }

  // The volumes the program holds, unless the listener is moving that slider right now.
  function followVolume(id, gain) {
    var s = $(id);
    if (!s || typeof gain !== 'number' || !isFinite(gain)) return;
    if (Date.now() < volumeLockUntil[id]) return;
    s.value = String(Math.round(gain * 100));
  }

  var stateNoticeText = '';  // what the alert line last showed of the saved-state notices

  function showError(message) {
    var box = $('errorText');
    if (!box) return;
    box.textContent = message;
    box.classList.toggle('hidden', message === '');
  }

  // ---- frames --------------------------------------------------------------------------------
  function has(o, k) { return Object.prototype.hasOwnProperty.call(o, k); }

  function handleFrame(type, data) {
    if (type === 'reload') {
      location.reload();
    } else if (type === 'playlists_snapshot') {
      state = data;
      renderPlaylists();
      renderTracks();
      renderNowPlaying();
    } else if (type === 'playlist_tracks_added' || type === 'playlist_tracks_updated') {
      applyTrackRows(type === 'playlist_tracks_added', num(data.pid), list(data.tracks));
    } else if (type === 'transport_devices') {
      transport.devices = list(data.devices);
      renderDevices();
    } else if (type === 'transport_backends') {
      Object.assign(transport, data);
      renderBackends();
    } else if (type === 'transport_state') {
      Object.assign(transport, data);
      renderDevices();
      if (has(data, 'gain_a') || has(data, 'gain_b')) {
        followVolume('volA', data.gain_a);
        followVolume('volB', data.gain_b);
        volumesKnown = true;
        updateSliders();
      }
      if (has(data, 'play_pid') || has(data, 'play_tid') || has(data, 'play_path') || has(data, 'play_state')) {
        applyPlaybackState(transport.play_pid, transport.play_tid, transport.play_path);
      }
    } else if (type === 'transport_playback_state') {
      if (has(data, 'state')) transport.play_state = num(data.state);
      applyPlaybackState(data.pid, data.tid, data.path);
    } else if (type === 'state_notices') {
      // Saved state the program could not read, and where it put it. A list that lost an entry
      // (the state is saved again) replaces what the line showed of it, unless other news came since.
      var notes = list(data.notices).map(function (n) { return isObject(n) ? text(n.message) : ''; })
        .filter(function (m) { return m !== ''; });
      var box = $('errorText');
      var showsNotes = box && stateNoticeText !== '' && box.textContent === stateNoticeText;
      var joined = notes.join('\n');
      if (notes.length > 0 || showsNotes) showError(joined);
      stateNoticeText = joined;
    } else if (type === 'add_notices') {
      // Files and folders the command line's adds could not open, so did not add.
      var left = list(data.notices).map(function (n) { return isObject(n) ? text(n.message) : ''; })
        .filter(function (m) { return m !== ''; });
      if (left.length > 0) showError(left.join('\n\n'));
    } else if (type === 'playback_error') {
      showError(text(data.message) !== '' ? text(data.message) : 'Playback error');
    } else if (type === 'playback_failed') {
      var why = text(data.message) !== '' ? text(data.message) : 'Playback error';
      failed[failKey(data.pid, data.tid)] = why;
      renderTracks();
      // A page greeted while another track plays marks the row and leaves the news alone.
      if (num(transport.play_state) !== 1) showError('Could not play \u201c' + failedName(data) + '\u201d: ' + why);
    } else if (type === 'transport_progress') {
      if (Date.now() >= seekLockUntil) transport.pos_norm = num(data.pos_norm);
      transport.duration_ms = num(data.duration_ms);
      setTimeTexts();
      drawWave();
    } else if (type === 'bookmarks_state') {
      bookmarks = data;
      renderBookmarks();
    } else if (type === 'waveform_started') {
      var points = Math.max(0, Math.floor(num(data.points)));
      wavePeaks = {
        wave_id: text(data.wave_id), points: points, duration_ms: num(data.duration_ms),
        mins: points > 0 ? new Array(points).fill(0) : null,
        maxs: points > 0 ? new Array(points).fill(0) : null,
        ready: false
      };
    } else if (type === 'waveform_chunk') {
      if (!wavePeaks.mins || !wavePeaks.maxs) return;
      var start = Math.floor(num(data.start));
      var mins = list(data.mins);
      var maxs = list(data.maxs);
      for (var i = 0; i < mins.length; i++) {
        var idx = start + i;
        if (idx < 0 || idx >= wavePeaks.points) continue;
        wavePeaks.mins[idx] = num(mins[i]);
        wavePeaks.maxs[idx] = i < maxs.length ? num(maxs[i]) : 0;
      }
      wavePeaks.ready = true;
      rebuildBars();
      drawWave();
    } else if (type === 'waveform_done') {
      wavePeaks.ready = true;
      rebuildBars();
      drawWave();
    }
    // Every other type (waveform_state, waveform_error, ...) is not shown.
  }

  // A growing playlist arrives as its new and changed rows, not whole: new rows go to the end of
  // the first playlist with the id, a changed row replaces the last track with its id there.
  function applyTrackRows(added, pid, rows) {
    var pls = playlists();
    var pl = null;
    for (var i = 0; i < pls.length; i++) {
      if (isObject(pls[i]) && num(pls[i].id) === pid) { pl = pls[i]; break; }
    }
    if (!pl) return;
    if (!Array.isArray(pl.tracks)) pl.tracks = [];
    rows.forEach(function (t) {
      if (!isObject(t)) return;
      if (added) { pl.tracks.push(t); return; }
      for (var k = pl.tracks.length - 1; k >= 0; k--) {
        if (isObject(pl.tracks[k]) && num(pl.tracks[k].id) === num(t.id)) { pl.tracks[k] = t; return; }
      }
    });
    renderTracks();
    renderNowPlaying();
  }

  // The Default playlist has id 0, so any playlist id from 0 up names a playlist; a track id
  // names a track only from 1 up. Only a playing or paused track is shown as the one playing: a
  // stopped one, and above all one that failed to open, is not.
  function applyPlaybackState(pid, tid, path) {
    var p = num(pid);
    var t = num(tid);
    var state = num(transport.play_state);
    var was = nowPlaying;
    if (state !== 1 && state !== 2) nowPlaying = { pid: null, tid: null, path: '' };
    else if (p >= 0 && t > 0) nowPlaying = { pid: p, tid: t, path: text(path) };
    else nowPlaying = { pid: null, tid: null, path: text(path) };
    if (state === 1) showError('');
    // A track that plays is no longer a failed one.
    var unfailed = state === 1 && nowPlaying.pid !== null && has(failed, failKey(p, t));
    if (unfailed) delete failed[failKey(p, t)];
    renderNowPlaying();
    // A long list is rebuilt only when the highlight moves (volume frames repeat the same track).
    if (unfailed || was.pid !== nowPlaying.pid || was.tid !== nowPlaying.tid) renderTracks();
    updateToggle();
  }

  function setTimeTexts() {
    var dur = num(transport.duration_ms);
    $('posText').textContent = fmtTime(num(transport.pos_norm) * dur);
    $('durText').textContent = fmtTime(dur);
  }

  // ---- lists ---------------------------------------------------------------------------------
  function playlists() { return list(state && state.playlists); }
  function shownPlaylist() {
    var pls = playlists();
    var active = num(state && state.active_id);
    for (var i = 0; i < pls.length; i++) {
      if (isObject(pls[i]) && num(pls[i].id) === active) return pls[i];
    }
    return isObject(pls[0]) ? pls[0] : null;
  }

  function renderPlaylists() {
    var box = $('plList');
    box.replaceChildren();
    var active = num(state && state.active_id);
    playlists().forEach(function (pl) {
      if (!isObject(pl)) return;
      var id = num(pl.id);
      var name = text(pl.name);
      var row = el('div', 'plRow' + (id === active ? ' active' : ''), name !== '' ? name : 'Playlist ' + id);
      row.addEventListener('click', function () { send('CMD_SET_ACTIVE', { PID: id }); });
      box.appendChild(row);
    });
  }

  function trackTitle(t) {
    if (trimmed(t.title) !== '') return text(t.title);
    if (trimmed(t.path) !== '') return text(t.path);
    return 'Track ' + num(t.id);
  }

  function renderTracks() {
    var box = $('tracksPane');
    box.replaceChildren();
    var pl = shownPlaylist();
    if (!pl) return;
    var pid = num(pl.id);
    list(pl.tracks).forEach(function (t) {
      if (!isObject(t)) return;
      var tid = num(t.id);
      var playing = nowPlaying.pid !== null && nowPlaying.pid === pid && nowPlaying.tid === tid;
      var why = !playing && has(failed, failKey(pid, tid)) ? failed[failKey(pid, tid)] : null;
      var row = el('div', 'row trRow' + (playing ? ' playing' : '') + (why !== null ? ' failed' : ''));
      row.dataset.pid = String(pid);
      row.dataset.tid = String(tid);
      var body = el('div', 'rowText');
      body.appendChild(el('div', 'rowTitle', trackTitle(t)));
      body.appendChild(el('div', 'rowMeta', [trimmed(t.artist), trimmed(t.album)].filter(Boolean).join(' • ')));
      body.appendChild(el('div', 'rowMeta', fmtTime(t.dur_ms) + ' • ' + text(t.technical_info)));
      if (why !== null) body.appendChild(el('div', 'rowError', 'Could not be played: ' + why));
      row.appendChild(body);
      var btns = el('div', 'rowBtns');
      var play = el('button', '', 'Play');
      play.title = 'Play';
      btns.appendChild(play);
      row.appendChild(btns);
      var playIt = function () { send('CMD_TRACK_PLAY', { PIDS: [pid], TIDS: [tid] }); };
      row.addEventListener('click', playIt);
      play.addEventListener('click', function (ev) { ev.stopPropagation(); playIt(); });
      box.appendChild(row);
    });
  }

  // What the page calls a failed track: its title, else its file's name.
  function failedName(f) {
    var pls = playlists();
    for (var i = 0; i < pls.length; i++) {
      if (!isObject(pls[i]) || num(pls[i].id) !== num(f.pid)) continue;
      var tracks = list(pls[i].tracks);
      for (var j = 0; j < tracks.length; j++) {
        var t = tracks[j];
        if (isObject(t) && num(t.id) === num(f.tid) && trimmed(t.title) !== '') return trimmed(t.title);
      }
    }
    return fileName(f.path);
  }

  function findPlayingTrack() {
    if (nowPlaying.pid === null) return null;
    var pls = playlists();
    var pl = null;
    for (var i = 0; i < pls.length; i++) {
      if (isObject(pls[i]) && num(pls[i].id) === nowPlaying.pid) { pl = pls[i]; break; }
    }
    if (!pl) pl = shownPlaylist();
    if (!pl) return null;
    var tracks = list(pl.tracks);
    for (var j = 0; j < tracks.length; j++) {
      if (isObject(tracks[j]) && num(tracks[j].id) === nowPlaying.tid) return tracks[j];
    }
    return null;
  }

  function renderNowPlaying() {
    var t = findPlayingTrack();
    var s;
    if (t) {
      var title = trimmed(t.title) !== '' ? trimmed(t.title) : fileName(t.path).trim();
      s = [trimmed(t.artist), title, trimmed(t.album)].filter(Boolean).join(' - ');
    } else {
      s = trimmed(nowPlaying.path) !== '' ? fileName(nowPlaying.path) : '';
    }
    $('nowPlayingText').textContent = s !== '' ? s : '—';
  }

  function bookmarkTitle(b) {
    var md = isObject(b.track_metadata) ? b.track_metadata : b;
    if (trimmed(md.title) !== '') return trimmed(md.title);
    var f = fileName(md.path);
    if (trimmed(f) !== '') return f;
    return 'Bookmark ' + text(b.bookmark_id);
  }

  function utcStamp(v) {
    if (v === null || v === undefined || v === '' || typeof v === 'boolean') return '';
    var ms = Number(v);
    if (!isFinite(ms)) return '';
    var d = new Date(ms);
    if (isNaN(d.getTime())) return '';
    return d.getUTCFullYear() + '-' + pad2(d.getUTCMonth() + 1) + '-' + pad2(d.getUTCDate()) + ' ' +
      pad2(d.getUTCHours()) + ':' + pad2(d.getUTCMinutes());
  }

  function bookmarkMeta(b) {
    var md = isObject(b.track_metadata) ? b.track_metadata : b;
    var parts = [
      Math.round(num(b.position) * 100) + '%',
      [trimmed(md.artist), trimmed(md.album)].filter(Boolean).join(' • '),
      utcStamp(b.created_at)
    ];
    return parts.filter(Boolean).join('  —  ');
  }

  function bookmarkRow(b, last) {
    var id = b.bookmark_id;
    var row = el('div', 'row bmRow');
    var body = el('div', 'rowText');
    body.appendChild(el('div', 'rowTitle', (last ? 'LAST PLAYING • ' : '') + bookmarkTitle(b)));
    body.appendChild(el('div', 'rowMeta', bookmarkMeta(b)));
    row.appendChild(body);
    var btns = el('div', 'rowBtns');
    var play = el('button', '', 'Play');
    play.title = 'Play';
    play.addEventListener('click', function (ev) { ev.stopPropagation(); send('CMD_BOOKMARK_PLAY', { ID: id }); });
    btns.appendChild(play);
    if (!last) {
      var rm = el('button', 'danger', 'Remove');
      rm.title = 'Remove';
      rm.addEventListener('click', function (ev) { ev.stopPropagation(); send('CMD_BOOKMARK_REMOVE', { ID: id }); });
      btns.appendChild(rm);
    }
    row.appendChild(btns);
    row.addEventListener('dblclick', function () { send('CMD_BOOKMARK_PLAY', { ID: id }); });
    return row;
  }

  function renderBookmarks() {
    var box = $('bmList');
    box.replaceChildren();
    if (!isObject(bookmarks)) return;
    if (isObject(bookmarks.last_playing_bookmark)) box.appendChild(bookmarkRow(bookmarks.last_playing_bookmark, true));
    list(bookmarks.bookmarks).forEach(function (b) {
      if (isObject(b)) box.appendChild(bookmarkRow(b, false));
    });
  }

  function renderDevices() {
    var sel = $('deviceSel');
    if (!sel) return;
    sel.replaceChildren();
    var current = num(transport.device_index);
    // While no device is chosen the back end plays on its default one.
    var inUse = function (d) { return current < 0 ? d.default === true : num(d.device_index) === current; };
    list(transport.devices).forEach(function (d) {
      if (!isObject(d)) return;
      var opt = el('option', '', text(d.name) + ' - ' + text(d.api));
      opt.value = String(num(d.device_index));
      if (inUse(d)) opt.selected = true;
      sel.appendChild(opt);
    });
  }

  function renderBackends() {
    var sel = $('backendSel');
    if (!sel) return;
    if (!connected) {
      sel.disabled = true;
      return;
    }
    sel.replaceChildren();
    var selected = text(transport.selected_backend_id);
    list(transport.backends).forEach(function (b) {
      if (!isObject(b)) return;
      var id = text(b.backend_id);
      var opt = el('option', '', text(b.display_name) !== '' ? text(b.display_name) : id);
      opt.value = id;
      if (b.available === false) opt.disabled = true;
      if (id === selected) opt.selected = true;
      sel.appendChild(opt);
    });
    sel.disabled = transport.backend_switching === true;
  }

  function updateToggle() {
    var btn = $('playPauseBtn');
    if (btn) btn.textContent = num(transport.play_state) === 1 ? 'Pause' : 'Play';
  }

  // ---- waveform ------------------------------------------------------------------------------
  // The bars shown while no peaks are known: a fixed pattern, varied by the page's address.
  function placeholderBars() {
    var seed = 0;
    var href = location.href;
    for (var i = 0; i < href.length; i++) seed = (Math.imul(seed, 31) + href.charCodeAt(i)) >>> 0;
    function rnd() {
      seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0;
      return seed / 4294967296;
    }
    for (var b = 0; b < waveN; b++) {
      var x = b / (waveN - 1);
      var v = 0.55 + 0.35 * Math.sin(10 * x) + 0.25 * Math.sin(24 * x + 1.3) + 0.15 * Math.sin(60 * x + 0.7) +
        (2 * rnd() - 1) * 0.15;
      wave[b] = clamp(v, 0.08, 0.98);
    }
  }

  // Back to the placeholder bars and no position until the program says what is current.
  function forgetWave() {
    wavePeaks = { wave_id: '', points: 0, duration_ms: 0, mins: null, maxs: null, ready: false };
    transport.pos_norm = 0;
    transport.duration_ms = 0;
    placeholderBars();
    setTimeTexts();
    drawWave();
  }

  function rebuildBars() {
    var mins = wavePeaks.mins;
    var maxs = wavePeaks.maxs;
    var P = mins && maxs ? Math.min(mins.length, maxs.length) : 0;
    if (P === 0) { placeholderBars(); return; }
    for (var i = 0; i < waveN; i++) {
      var a0 = Math.floor(i * P / waveN);
      var a1 = Math.min(P, Math.max(a0 + 1, Math.floor((i + 1) * P / waveN)));
      var peak = 0;
      for (var j = a0; j < a1; j++) {
        var m = Math.max(Math.abs(num(mins[j])), Math.abs(num(maxs[j])));
        if (m > peak) peak = m;
      }
      wave[i] = clamp(peak, 0.02, 1);
    }
  }

  var canvas = $('wave');
  var ctx = canvas.getContext('2d');

  function resizeCanvas() {
    var r = canvas.getBoundingClientRect();
    var dpr = window.devicePixelRatio || 1;
    waveCssW = r.width;
    waveCssH = r.height;
    canvas.width = Math.max(1, Math.floor(waveCssW * dpr));
    canvas.height = Math.max(1, Math.floor(waveCssH * dpr));
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  }

  function drawWave() {
    var W = waveCssW;
    var H = waveCssH;
    ctx.clearRect(0, 0, W, H);
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(0, 0, W, H);
    var pos = waveDrag ? waveDragPos : num(transport.pos_norm);
    var playedX = Math.floor(pos * W);
    ctx.fillStyle = 'rgba(255,128,0,0.12)';
    ctx.fillRect(0, 0, playedX, H);

    var step = W / waveN;
    var barW = Math.max(1, step - 2);
    var mid = Math.floor(H / 2);
    for (var i = 0; i < waveN; i++) {
      var x = i * step;
      var h = Math.max(4, Math.floor(wave[i] * (H - 10)));
      var y = mid - Math.floor(h / 2);
      ctx.fillStyle = x + barW / 2 <= playedX ? 'rgba(250,125,0,0.85)' : 'rgba(147,147,147,0.85)';
      ctx.fillRect(x, y, barW, h);
    }

    ctx.fillStyle = 'rgba(17,17,17,0.55)';
    ctx.fillRect(clamp(playedX, 0, W - 1), 0, 2, H);

    var dur = num(transport.duration_ms);
    var label = fmtTime(Math.floor(pos * dur)) + ' / ' + fmtTime(dur);
    var fs = document.body.classList.contains('mobile') ? 16 : 12;
    ctx.font = fs + 'px system-ui, -apple-system, "Segoe UI", Roboto, sans-serif';
    ctx.textBaseline = 'bottom';
    var tw = ctx.measureText(label).width;
    ctx.fillStyle = 'rgba(255,255,255,0.80)';
    ctx.fillRect(2, H - 12 - fs, tw + 12, fs + 8);
    ctx.fillStyle = 'rgba(17,17,17,0.75)';
    ctx.fillText(label, 8, H - 6);
  }

  function pointerFraction(ev) {
    var r = canvas.getBoundingClientRect();
    if (!(r.width > 0)) return 0;
    return clamp(ev.clientX - r.left, 0, r.width) / r.width;
  }

  canvas.addEventListener('pointerdown', function (ev) {
    waveDrag = true;
    try { canvas.setPointerCapture(ev.pointerId); } catch (e) { /* a synthetic pointer has none */ }
    waveDragPos = pointerFraction(ev);
    drawWave();
  });
  canvas.addEventListener('pointermove', function (ev) {
    if (!waveDrag) return;
    waveDragPos = pointerFraction(ev);
    drawWave();
  });
  canvas.addEventListener('pointerup', function (ev) {
    if (!waveDrag) return;
    waveDrag = false;
    var f = pointerFraction(ev);
    seekLockUntil = Date.now() + SEEK_LOCK_MS;
    transport.pos_norm = f;
    send('CMD_SEEK', { VALUE: f });
    drawWave();
  });
  canvas.addEventListener('pointercancel', function () {
    waveDrag = false;
    drawWave();
  });

  // ---- controls ------------------------------------------------------------------------------
  function onClick(id, cmd) {
    var b = $(id);
    if (b) b.addEventListener('click', function () { send(cmd, {}); });
  }
  onClick('prevBtn', 'CMD_PREV');
  onClick('playBtn', 'CMD_PLAY');
  onClick('pauseBtn', 'CMD_PAUSE');
  onClick('stopBtn', 'CMD_STOP');
  onClick('nextBtn', 'CMD_NEXT');
  onClick('rescanBtn', 'CMD_AUDIO_DEVICES_RESCAN');
  onClick('bmClearBtn', 'CMD_BOOKMARK_CLEAR');
  var toggle = $('playPauseBtn');
  if (toggle) {
    toggle.addEventListener('click', function () {
      send(num(transport.play_state) === 1 ? 'CMD_PAUSE' : 'CMD_PLAY', {});
    });
  }
  var deviceSel = $('deviceSel');
  if (deviceSel) {
    deviceSel.addEventListener('change', function () {
      send('CMD_AUDIO_DEVICE_SELECT', { DEVICE_INDEX: Number(deviceSel.value) });
    });
  }
  var backendSel = $('backendSel');
  backendSel.addEventListener('change', function () {
    send('CMD_PLAYBACK_BACKEND_SELECT', { BACKEND_ID: backendSel.value || '' });
  });
  ['volA', 'volB'].forEach(function (id) {
    var cmd = id === 'volA' ? 'CMD_VOLUME_A' : 'CMD_VOLUME_B';
    $(id).addEventListener('input', function () {
      volumeLockUntil[id] = Date.now() + VOLUME_LOCK_MS;
      send(cmd, { VALUE: Number($(id).value) });
    });
  });

  // ---- the header of the mobile page slides away while scrolling down -------------------------
  var header = $('headerBar');
  if (header) {
    var lastY = window.scrollY;
    window.addEventListener('scroll', function () {
      var y = window.scrollY;
      if (y <= 6) header.classList.remove('away');
      else if (y - lastY > 36) header.classList.add('away');
      else if (lastY - y > 48) header.classList.remove('away');
      lastY = y;
    }, { passive: true });
  }

  // ---- start ---------------------------------------------------------------------------------
  placeholderBars();
  resizeCanvas();
  drawWave();
  updateToggle();
  setConnected(false);
  connect();
  window.addEventListener('resize', function () { resizeCanvas(); drawWave(); });
})();
