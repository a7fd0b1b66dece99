// The two pages in headless Chromium with a stand-in WebSocket that the test feeds frame by frame
// and whose sent commands it reads, and a clock the test sets: what each frame shows, what each
// control sends, and the rules no running program exercises on cue (the seek lock, the volume
// lock, peaks past the end, a lost connection, markup in texts, the mobile header).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { STATIC_DIR, WAIT_LIMIT_MS, launchBrowser, readWaveBars } from './support.mjs';

// Installed before the page's own script: a WebSocket the test drives, and Date.now held at the
// value the test sets (the real clock while it sets none).
const STAND_IN = () => {
  const realNow = Date.now;
  window.__clock = null;
  Date.now = () => (window.__clock === null ? realNow() : window.__clock);
  window.__sent = [];
  window.__sockets = [];
  class StandInSocket {
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      window.__sockets.push(this);
    }
    send(text) {
      if (this.readyState !== 1) throw new Error('send on a socket that is not open');
      window.__sent.push(JSON.parse(text));
    }
    close() { this.readyState = 3; }
  }
  Object.assign(StandInSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
  window.WebSocket = StandInSocket;
  // Each acts on the newest socket: the page makes a new one after a lost connection.
  const newest = () => window.__sockets[window.__sockets.length - 1];
  window.__open = () => {
    const ws = newest();
    ws.readyState = 1;
    if (ws.onopen) ws.onopen({});
  };
  window.__frame = (f) => {
    newest().onmessage({ data: typeof f === 'string' ? f : JSON.stringify(f) });
  };
  window.__close = () => {
    const ws = newest();
    ws.readyState = 3;
    if (ws.onclose) ws.onclose({ code: 1006 });
  };
};

let server;
let base;
let browser;
let profile;

before(async () => {
  const pages = { '/': 'index_desktop.html', '/m': 'index_mobile.html' };
  server = http.createServer((req, res) => {
    const file = pages[new URL(req.url, 'http://x').pathname];
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(fs.readFileSync(path.join(STATIC_DIR, file)));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vantoli-web-frames-'));
  browser = await launchBrowser(profile);
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
});

async function openPage(where, viewport = { width: 1800, height: 800 }) {
  const page = await browser.newPage();
  await page.setViewport(viewport);
  await page.evaluateOnNewDocument(STAND_IN);
  await page.goto(base + where, { waitUntil: 'load' });
  await page.evaluate(() => window.__open());
  page.frame = (f) => page.evaluate((x) => window.__frame(x), f);
  page.sent = () => page.evaluate(() => window.__sent.splice(0));
  page.text = (sel) => page.$eval(sel, (e) => e.textContent);
  page.texts = (sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent));
  return page;
}

const track = (id, over = {}) => ({
  id, path: `/books/t${id}.mp3`, title: `Title ${id}`, artist: '', album: '', dur_ms: 1000, technical_info: '', ...over,
});
const snapshot = (active, playlists) => ({ type: 'playlists_snapshot', data: { active_id: active, playlists } });

describe('the desktop page', () => {
  let page;
  before(async () => { page = await openPage('/?view=d'); });
  after(async () => { await page.close(); });

  test('opens one WebSocket to /ws of the host it came from', async () => {
    const urls = await page.evaluate(() => window.__sockets.map((s) => s.url));
    assert.deepEqual(urls, [`${base.replace('http', 'ws')}/ws`]);
    assert.equal(await page.title(), 'Vantoli Web UI');
    assert.equal(await page.text('#nowPlayingText'), '—');
  });

  test('lists playlists and the shown playlist\'s tracks as plain text', async () => {
    await page.frame(snapshot(42, [
      { id: 7, name: '', tracks: [track(1, { title: '<b>bold</b> & <img src=x onerror=window.__injected=1>', artist: ' A ', album: 'B ', dur_ms: 3725000, technical_info: 'FLAC • 44.1 kHz' })] },
      { id: 8, name: 'Second', tracks: [track(2)] },
    ]));
    // No playlist has id 42: the first one is shown and none is highlighted.
    assert.deepEqual(await page.texts('#plList .plRow'), ['Playlist 7', 'Second']);
    assert.equal(await page.$$eval('#plList .plRow.active', (els) => els.length), 0);
    assert.deepEqual(await page.texts('#tracksPane .rowTitle'), ['<b>bold</b> & <img src=x onerror=window.__injected=1>']);
    assert.deepEqual(await page.texts('#tracksPane .rowMeta'), ['A • B', '62:05 • FLAC • 44.1 kHz']);
    assert.equal(await page.$$eval('#tracksPane b, #tracksPane img', (els) => els.length), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);

    await page.frame(snapshot(8, [
      { id: 7, name: 'First', tracks: [] },
      { id: 8, name: 'Second', tracks: [track(5, { title: ' ', path: '' }), track(6, { title: '', path: 'C:\\x\\y.mp3' }), track(9, { dur_ms: -5 })] },
    ]));
    assert.deepEqual(await page.texts('#plList .plRow.active'), ['Second']);
    assert.deepEqual(await page.texts('#tracksPane .rowTitle'), ['Track 5', 'C:\\x\\y.mp3', 'Title 9']);
    assert.deepEqual((await page.texts('#tracksPane .rowMeta')).filter((_, i) => i % 2 === 1), ['0:01 • ', '0:01 • ', '0:00 • ']);
  });

  test('a growing playlist takes its new and changed rows', async () => {
    await page.frame(snapshot(3, [
      { id: 2, name: 'Other', tracks: [track(1)] },
      { id: 3, name: 'Book', tracks: [track(1), track(1, { title: 'Twice' })] },
    ]));
    await page.frame({ type: 'playlist_tracks_added', data: { pid: 3, tracks: [track(4), track(5)] } });
    await page.frame({ type: 'playlist_tracks_added', data: { pid: 99, tracks: [track(6)] } });
    assert.deepEqual(await page.texts('#tracksPane .rowTitle'), ['Title 1', 'Twice', 'Title 4', 'Title 5']);
    // A changed row replaces the last track with its id, in the playlist named only.
    await page.frame({ type: 'playlist_tracks_updated', data: { pid: 3, tracks: [track(1, { title: 'Tagged' }), track(5, { title: '<i>Five</i>' })] } });
    assert.deepEqual(await page.texts('#tracksPane .rowTitle'), ['Title 1', 'Tagged', 'Title 4', '<i>Five</i>']);
    assert.equal(await page.$$eval('#tracksPane i', (els) => els.length), 0);
    await page.frame(snapshot(2, [{ id: 2, name: 'Other', tracks: [track(1)] }]));
    assert.deepEqual(await page.texts('#tracksPane .rowTitle'), ['Title 1']);
  });

  test('highlights the playing track, in the Default playlist too, and names it', async () => {
    await page.frame(snapshot(0, [
      { id: 0, name: 'Default', tracks: [track(1, { artist: 'Reader', album: 'Book' }), track(2, { title: '', path: '/a/b/file two.mp3' })] },
    ]));
    const cases = [
      // [frame data, highlighted row, now-playing text]
      [{ pid: 0, tid: 1, path: '/books/t1.mp3', state: 1 }, 0, 'Reader - Title 1 - Book'],
      [{ pid: 0, tid: 2, path: '/a/b/file two.mp3', state: 2 }, 1, 'file two.mp3'],
      [{ pid: 0, tid: 0, path: '/x/y/z.ogg', state: 1 }, -1, 'z.ogg'],
      [{ pid: 0, tid: 0, path: '', state: 1 }, -1, '—'],
      [{ pid: 5, tid: 1, path: '/books/t1.mp3', state: 1 }, -1, 'Reader - Title 1 - Book'],
      // Stopped, or failed to open: no track is shown as the one playing.
      [{ pid: 0, tid: 1, path: '/books/t1.mp3', state: 0 }, -1, '—'],
    ];
    for (const [data, row, label] of cases) {
      await page.frame({ type: 'transport_playback_state', data: { ...data, pos: 0.5, dur_ms: 1 } });
      const playing = await page.$$eval('#tracksPane .trRow', (els) => els.findIndex((e) => e.classList.contains('playing')));
      assert.equal(playing, row, JSON.stringify(data));
      assert.equal(await page.text('#nowPlayingText'), label, JSON.stringify(data));
    }
    // The playing keys of a transport state count the same.
    await page.frame({ type: 'transport_state', data: { play_pid: 0, play_tid: 2, play_path: '/a/b/file two.mp3', play_state: 1 } });
    assert.equal(await page.$$eval('#tracksPane .trRow.playing .rowTitle', (els) => els[0]?.textContent), '/a/b/file two.mp3');
  });

  test('shows bookmarks with their texts and times', async () => {
    await page.frame({ type: 'bookmarks_state', data: {
      last_playing_bookmark: { bookmark_id: 'b9', position: 0.5, created_at: 0, track_metadata: { title: 'Last', path: '/p/last.mp3' } },
      bookmarks: [
        { bookmark_id: 'b1', position: 0.254, created_at: Date.UTC(2024, 2, 5, 7, 9), track_metadata: { title: ' T1 ', artist: 'Ar', album: 'Al' } },
        { bookmark_id: 'b2', position: 1, created_at: 'never', track_metadata: { title: '', path: 'C:\\books\\<i>x.mp3' } },
        { bookmark_id: 'b3', position: 0, title: '', path: '' },
      ],
    } });
    assert.deepEqual(await page.texts('#bmList .rowTitle'), ['LAST PLAYING • Last', 'T1', '<i>x.mp3', 'Bookmark b3']);
    assert.deepEqual(await page.texts('#bmList .rowMeta'),
      ['50%  —  1970-01-01 00:00', '25%  —  Ar • Al  —  2024-03-05 07:09', '100%', '0%']);
    assert.deepEqual(await page.$$eval('#bmList .bmRow', (rows) => rows.map((r) => [...r.querySelectorAll('button')].map((b) => b.textContent))),
      [['Play'], ['Play', 'Remove'], ['Play', 'Remove'], ['Play', 'Remove']]);
    assert.equal(await page.$$eval('#bmList i', (els) => els.length), 0);
  });

  test('shows the device and back-end lists as the transport reports them', async () => {
    await page.frame({ type: 'transport_devices', data: { devices: [
      { name: 'Speakers', api: 'ALSA', max_out: 2, device_index: 3 }, { name: '<Phones>', api: 'Pulse', device_index: 4 }] } });
    await page.frame({ type: 'transport_state', data: { device_index: 4 } });
    assert.deepEqual(await page.$$eval('#deviceSel option', (os) => os.map((o) => [o.value, o.textContent, o.selected])),
      [['3', 'Speakers - ALSA', false], ['4', '<Phones> - Pulse', true]]);
    // With no device chosen the back end's default one is the one in use.
    await page.frame({ type: 'transport_devices', data: { devices: [
      { name: 'pulse', api: 'ALSA', max_out: 32, device_index: 3, default: false },
      { name: 'default', api: 'ALSA', max_out: 32, device_index: 4, default: true }] } });
    await page.frame({ type: 'transport_state', data: { device_index: -1 } });
    assert.deepEqual(await page.$$eval('#deviceSel option', (os) => os.map((o) => [o.value, o.selected])),
      [['3', false], ['4', true]]);
    await page.frame({ type: 'transport_backends', data: { backends: [
      { backend_id: 'ffav', display_name: 'FFmpeg', available: true },
      { backend_id: 'bass', display_name: '', available: false }], selected_backend_id: 'ffav', backend_switching: true } });
    assert.deepEqual(await page.$$eval('#backendSel option', (os) => os.map((o) => [o.value, o.textContent, o.disabled, o.selected])),
      [['ffav', 'FFmpeg', false, true], ['bass', 'bass', true, false]]);
    assert.equal(await page.$eval('#backendSel', (s) => s.disabled), true);
    await page.frame({ type: 'transport_backends', data: { backend_switching: false } });
    assert.equal(await page.$eval('#backendSel', (s) => s.disabled), false);
  });

  test('sends one command per control', async () => {
    await page.frame(snapshot(0, [{ id: 0, name: 'Default', tracks: [track(11), track(12)] }, { id: 3, name: 'Other', tracks: [] }]));
    await page.frame({ type: 'bookmarks_state', data: { bookmarks: [{ bookmark_id: 21, position: 0.1, track_metadata: { title: 'B' } }] } });
    await page.frame({ type: 'transport_devices', data: { devices: [{ name: 'D0', api: 'X', device_index: 0 }, { name: 'D5', api: 'X', device_index: 5 }] } });
    await page.frame({ type: 'transport_backends', data: { backends: [{ backend_id: 'a', display_name: 'A', available: true }, { backend_id: 'b', display_name: 'B', available: true }], selected_backend_id: 'a', backend_switching: false } });
    await page.frame({ type: 'transport_state', data: { gain_a: 1, gain_b: 1 } });
    await page.sent();
    const cases = [
      ['#prevBtn', 'click', { cmd: 'CMD_PREV', data: {} }],
      ['#playBtn', 'click', { cmd: 'CMD_PLAY', data: {} }],
      ['#pauseBtn', 'click', { cmd: 'CMD_PAUSE', data: {} }],
      ['#stopBtn', 'click', { cmd: 'CMD_STOP', data: {} }],
      ['#nextBtn', 'click', { cmd: 'CMD_NEXT', data: {} }],
      ['#rescanBtn', 'click', { cmd: 'CMD_AUDIO_DEVICES_RESCAN', data: {} }],
      ['#bmClearBtn', 'click', { cmd: 'CMD_BOOKMARK_CLEAR', data: {} }],
      ['#plList .plRow:nth-child(2)', 'click', { cmd: 'CMD_SET_ACTIVE', data: { PID: 3 } }],
      ['#tracksPane .trRow:nth-child(2) .rowTitle', 'click', { cmd: 'CMD_TRACK_PLAY', data: { PIDS: [0], TIDS: [12] } }],
      ['#tracksPane .trRow:nth-child(1) button', 'click', { cmd: 'CMD_TRACK_PLAY', data: { PIDS: [0], TIDS: [11] } }],
      ['#bmList .bmRow .rowTitle', 'dblclick', { cmd: 'CMD_BOOKMARK_PLAY', data: { ID: 21 } }],
      ['#bmList .bmRow button:nth-child(1)', 'click', { cmd: 'CMD_BOOKMARK_PLAY', data: { ID: 21 } }],
      ['#bmList .bmRow button:nth-child(2)', 'click', { cmd: 'CMD_BOOKMARK_REMOVE', data: { ID: 21 } }],
      ['#deviceSel', 'select:5', { cmd: 'CMD_AUDIO_DEVICE_SELECT', data: { DEVICE_INDEX: 5 } }],
      ['#backendSel', 'select:b', { cmd: 'CMD_PLAYBACK_BACKEND_SELECT', data: { BACKEND_ID: 'b' } }],
    ];
    for (const [sel, action, expected] of cases) {
      if (action === 'click') await page.click(sel);
      else if (action === 'dblclick') await page.click(sel, { clickCount: 2 });
      else await page.select(sel, action.slice('select:'.length));
      const sent = await page.sent();
      // A double click is two clicks and one double click: only the double click sends.
      assert.deepEqual(sent, [expected], `${sel} ${action}`);
    }
    // Each movement of a slider sends its value.
    await page.$eval('#volA', (s) => { s.value = '30'; s.dispatchEvent(new Event('input')); });
    await page.$eval('#volB', (s) => { s.value = '0'; s.dispatchEvent(new Event('input')); });
    assert.deepEqual(await page.sent(), [{ cmd: 'CMD_VOLUME_A', data: { VALUE: 30 } }, { cmd: 'CMD_VOLUME_B', data: { VALUE: 0 } }]);
  });

  test('the sliders show the volumes the program holds, once known, but not while being moved', async () => {
    const fresh = await openPage('/?view=d');
    try {
      const sliders = () => fresh.$$eval('input[type=range]', (s) => s.map((x) => [x.value, x.disabled]));
      // Not movable before the program has said what plays: a first touch would change it.
      assert.deepEqual((await sliders()).map(([, off]) => off), [true, true]);
      await fresh.frame({ type: 'transport_state', data: { gain_a: 1, gain_b: 1.5, mute_a: 0, mute_b: 0 } });
      assert.deepEqual(await sliders(), [['100', false], ['100', false]]);
      await fresh.evaluate(() => { window.__clock = 2000000; });
      await fresh.$eval('#volA', (s) => { s.value = '30'; s.dispatchEvent(new Event('input')); });
      assert.deepEqual(await fresh.sent(), [{ cmd: 'CMD_VOLUME_A', data: { VALUE: 30 } }]);
      // The echo of an earlier step, 300 ms later, leaves the slider where the listener holds it;
      // the other slider follows at once.
      await fresh.evaluate(() => { window.__clock = 2000300; });
      await fresh.frame({ type: 'transport_state', data: { gain_a: 0.42, gain_b: 0.25 } });
      assert.deepEqual(await sliders(), [['30', false], ['25', false]]);
      // From 700 ms on, another page's volume moves it.
      await fresh.evaluate(() => { window.__clock = 2000700; });
      await fresh.frame({ type: 'transport_state', data: { gain_a: 0.55, gain_b: 0.25 } });
      assert.deepEqual(await sliders(), [['55', false], ['25', false]]);
      await fresh.evaluate(() => { window.__clock = null; });
    } finally {
      await fresh.close();
    }
  });

  test('shows what failed until something plays', async () => {
    assert.equal(await page.$eval('#errorText', (e) => e.classList.contains('hidden')), true);
    await page.frame({ type: 'playback_error', data: { message: 'Не удалось открыть <b>аудиофайл</b>' } });
    assert.equal(await page.text('#errorText'), 'Не удалось открыть <b>аудиофайл</b>');
    assert.equal(await page.$eval('#errorText', (e) => e.classList.contains('hidden')), false);
    assert.equal(await page.$$eval('#errorText b', (els) => els.length), 0);
    await page.frame({ type: 'transport_playback_state', data: { pid: 0, tid: 1, path: '/books/t1.mp3', state: 2 } });
    assert.equal(await page.$eval('#errorText', (e) => e.classList.contains('hidden')), false, 'paused is no new start');
    await page.frame({ type: 'transport_playback_state', data: { pid: 0, tid: 1, path: '/books/t1.mp3', state: 1 } });
    assert.equal(await page.$eval('#errorText', (e) => e.classList.contains('hidden')), true);
  });

  test('says what an add could not open, as text', async () => {
    const notices = [
      { count: 1, names: ['/b/caf\ufffd.mp3'], message: 'This could not be opened and was not added:\n/b/caf\ufffd <i>.mp3</i>' },
      { count: 3, names: ['/c/1.mp3'], message: 'These could not be opened and were not added:\n/c/1.mp3\nand 2 more' },
    ];
    await page.frame({ type: 'add_notices', data: { notices } });
    assert.equal(await page.text('#errorText'), notices.map((n) => n.message).join('\n\n'));
    assert.equal(await page.$eval('#errorText', (e) => e.classList.contains('hidden')), false);
    assert.equal(await page.$$eval('#errorText i', (els) => els.length), 0);
    await page.frame({ type: 'transport_playback_state', data: { pid: 0, tid: 1, path: '/books/t1.mp3', state: 1 } });
    assert.equal(await page.$eval('#errorText', (e) => e.classList.contains('hidden')), true);
  });

  test('says what saved state could not be read and where it was put, as text', async () => {
    const notices = [
      { kind: 'state_file', path: '/d/state-unreadable-2024-03-09-070502.bin',
        message: 'The damaged file was moved to /d/state-unreadable-2024-03-09-070502.bin <i>now</i>' },
      { kind: 'bookmarks', path: '/d/bookmarks-unreadable-2024-03-09-070502.bin',
        message: 'A copy of them was kept in /d/bookmarks-unreadable-2024-03-09-070502.bin' },
    ];
    await page.frame({ type: 'state_notices', data: { notices } });
    assert.equal(await page.text('#errorText'), notices.map((n) => n.message).join('\n'));
    assert.equal(await page.$eval('#errorText', (e) => e.classList.contains('hidden')), false);
    assert.equal(await page.$$eval('#errorText i', (els) => els.length), 0);
    // Each on a line of its own, as the page renders it.
    assert.equal(await page.$eval('#errorText', (e) => e.innerText), notices.map((n) => n.message).join('\n'));
    // The state saved again: the list without its "not saved" entry takes that line down, the rest
    // stays; with nothing left the line goes.
    const notSaved = { kind: 'not_saved', path: '/d/state.bin', message: 'The playlists are not being saved' };
    await page.frame({ type: 'state_notices', data: { notices: [...notices, notSaved] } });
    assert.equal(await page.text('#errorText'), [...notices, notSaved].map((n) => n.message).join('\n'));
    await page.frame({ type: 'state_notices', data: { notices } });
    assert.equal(await page.text('#errorText'), notices.map((n) => n.message).join('\n'));
    await page.frame({ type: 'state_notices', data: { notices: [] } });
    assert.equal(await page.$eval('#errorText', (e) => e.classList.contains('hidden')), true);
    // News of another kind since is left alone by a list that shrinks.
    await page.frame({ type: 'state_notices', data: { notices: [notSaved] } });
    await page.frame({ type: 'playback_error', data: { message: 'Cannot open the chapter' } });
    await page.frame({ type: 'state_notices', data: { notices: [] } });
    assert.equal(await page.text('#errorText'), 'Cannot open the chapter');
    await page.frame({ type: 'transport_playback_state', data: { pid: 0, tid: 1, path: '/books/t1.mp3', state: 1 } });
    assert.equal(await page.$eval('#errorText', (e) => e.classList.contains('hidden')), true);
  });

  test('a seek holds the handle for 700 ms against progress, then follows it', async () => {
    await page.evaluate(() => { window.__clock = 1000000; });
    await page.frame({ type: 'transport_progress', data: { pos_norm: 0.1, duration_ms: 100000 } });
    assert.equal(await page.text('#posText'), '0:10');
    const box = await (await page.$('#wave')).boundingBox();
    await page.mouse.click(box.x + box.width * 0.5, box.y + 10);
    const [seek] = await page.sent();
    assert.equal(seek.cmd, 'CMD_SEEK');
    assert.ok(Math.abs(seek.data.VALUE - 0.5) < 0.005, JSON.stringify(seek));
    // The handle's bar, give or take the rounding of the strip's width to whole pixels.
    const handle = async () => (await readWaveBars(page)).handleBar;
    const near = (bar, expected) => assert.ok(Math.abs(bar - expected) <= 1, `handle on bar ${bar}, not ${expected}`);
    near(await handle(), 110);
    // 300 ms later: the handle stays where the click put it; the duration is taken.
    await page.evaluate(() => { window.__clock = 1000300; });
    await page.frame({ type: 'transport_progress', data: { pos_norm: 0.12, duration_ms: 200000 } });
    near(await handle(), 110);
    assert.equal(await page.text('#durText'), '3:20');
    // From 700 ms on, progress moves it again.
    await page.evaluate(() => { window.__clock = 1000700; });
    await page.frame({ type: 'transport_progress', data: { pos_norm: 0.25, duration_ms: 200000 } });
    near(await handle(), 55);
    assert.equal(await page.text('#posText'), '0:50');
    await page.evaluate(() => { window.__clock = null; });
  });

  test('draws peaks from the chunks that fit, and the played part orange', async () => {
    await page.frame({ type: 'transport_progress', data: { pos_norm: 0.5, duration_ms: 1000 } });
    await page.frame({ type: 'waveform_started', data: { wave_id: 'w1', path: '/a.mp3', points: 4, duration_ms: 1000 } });
    // Past the end of the four points: the last two values are dropped.
    await page.frame({ type: 'waveform_chunk', data: { wave_id: 'w1', start: 2, mins: [-0.5, -0.1, -1, -1], maxs: [0.2, 0.9, 1, 1] } });
    const { bars, handleBar } = await readWaveBars(page);
    const heights = (from, to) => [...new Set(bars.slice(from, to).map((b) => b.height))];
    // Bars under the time label in the corner are left out.
    assert.deepEqual(heights(30, 110), [4], 'points without peaks stay at the floor');
    assert.deepEqual(heights(110, 165), [30]);
    assert.deepEqual(heights(165, 220), [54]);
    assert.ok(Math.abs(handleBar - 110) <= 1, `handle on bar ${handleBar}`);
    assert.ok(bars.slice(30, handleBar).every((b) => b.played) && bars.slice(handleBar + 1).every((b) => !b.played));
    // A non-finite peak arrives as null and counts as 0; text that is no JSON is ignored.
    await page.frame('not json {');
    await page.frame({ type: 'waveform_chunk', data: { wave_id: 'w1', start: 3, mins: [null], maxs: [null] } });
    assert.deepEqual([...new Set((await readWaveBars(page)).bars.slice(165, 220).map((b) => b.height))], [4]);
  });

  test('a lost connection is shown, takes no commands, and is made again', async () => {
    assert.equal(await page.$eval('#connBanner', (e) => e.classList.contains('hidden')), true);
    await page.evaluate(() => window.__close());
    assert.equal(await page.$eval('#connBanner', (e) => e.classList.contains('hidden')), false);
    assert.match(await page.text('#connBanner'), /lost/);
    assert.equal(await page.$eval('#stopBtn', (b) => b.disabled), true);
    assert.equal(await page.$eval('#volA', (b) => b.disabled), true);
    // A disabled control takes no click, and a row's command is dropped, not queued.
    await page.$eval('#stopBtn', (b) => b.click());
    await page.$eval('#tracksPane .trRow', (r) => r.click());
    assert.deepEqual(await page.sent(), []);
    // The page tries again on its own, and once the program answers all is as before.
    await page.waitForFunction(() => window.__sockets.length === 2, { polling: 50, timeout: WAIT_LIMIT_MS });
    await page.evaluate(() => window.__open());
    assert.equal(await page.$eval('#connBanner', (e) => e.classList.contains('hidden')), true);
    await page.click('#stopBtn');
    assert.deepEqual(await page.sent(), [{ cmd: 'CMD_STOP', data: {} }]);
    // A connection that fails at once is tried again, and the page keeps saying it is lost.
    await page.evaluate(() => window.__close());
    await page.waitForFunction(() => window.__sockets.length === 3, { polling: 50, timeout: WAIT_LIMIT_MS });
    await page.evaluate(() => window.__close());
    assert.equal(await page.$eval('#connBanner', (e) => e.classList.contains('hidden')), false);
    await page.waitForFunction(() => window.__sockets.length === 4, { polling: 50, timeout: WAIT_LIMIT_MS });
    await page.evaluate(() => window.__open());
    assert.equal(await page.$eval('#connBanner', (e) => e.classList.contains('hidden')), true);
  });
});

describe('the mobile page', () => {
  let page;
  before(async () => {
    page = await openPage('/m', { width: 390, height: 700, isMobile: true, hasTouch: true });
  });
  after(async () => { await page.close(); });

  test('has one column, no device selection and the toggle instead of Play and Pause', async () => {
    assert.equal(await page.evaluate(() => document.body.classList.contains('mobile')), true);
    for (const absent of ['#deviceSel', '#rescanBtn', '#playBtn', '#pauseBtn']) assert.equal(await page.$(absent), null, absent);
    assert.equal(await page.text('#playPauseBtn'), 'Play');
    await page.frame({ type: 'transport_devices', data: { devices: [{ name: 'Speakers', api: 'ALSA', device_index: 1 }] } });
    assert.equal((await page.content()).includes('Speakers'), false);
  });

  test('the toggle follows the playback state and sends Pause or Play', async () => {
    const cases = [
      // [frame, label, command sent by a tap]
      [{ type: 'transport_state', data: { play_state: 1, play_pid: 0, play_tid: 1, play_path: '/a' } }, 'Pause', 'CMD_PAUSE'],
      [{ type: 'transport_playback_state', data: { pid: 0, tid: 1, path: '/a', state: 2 } }, 'Play', 'CMD_PLAY'],
      [{ type: 'transport_playback_state', data: { pid: 0, tid: 1, path: '/a', state: 1 } }, 'Pause', 'CMD_PAUSE'],
      [{ type: 'transport_playback_state', data: { pid: 0, tid: 0, path: '', state: 0 } }, 'Play', 'CMD_PLAY'],
    ];
    for (const [frame, label, cmd] of cases) {
      await page.frame(frame);
      assert.equal(await page.text('#playPauseBtn'), label, JSON.stringify(frame));
      await page.tap('#playPauseBtn');
      assert.deepEqual(await page.sent(), [{ cmd, data: {} }]);
    }
    // Progress does not touch it.
    await page.frame({ type: 'transport_progress', data: { pos_norm: 0.3, duration_ms: 1000 } });
    assert.equal(await page.text('#playPauseBtn'), 'Play');
  });

  test('the header slides away on a jump down, not on a slow scroll, and returns at the top', async () => {
    const many = Array.from({ length: 80 }, (_, i) => track(i + 1));
    await page.frame(snapshot(0, [{ id: 0, name: 'Default', tracks: many }]));
    const away = () => page.$eval('#headerBar', (h) => h.classList.contains('away'));
    // Scrolls to y and resolves once the page has seen the scroll event.
    const scrollTo = (y) => page.evaluate((to) => new Promise((resolve) => {
      window.addEventListener('scroll', () => resolve(window.scrollY), { once: true });
      window.scrollTo(0, to);
    }), y);
    for (let y = 20; y <= 200; y += 20) {
      await scrollTo(y);
      assert.equal(await away(), false, `slow scroll at ${y}`);
    }
    await scrollTo(240);
    assert.equal(await away(), true, 'a 40 px jump down hides it');
    await scrollTo(220);
    assert.equal(await away(), true, 'a small step up leaves it hidden');
    await scrollTo(4);
    assert.equal(await away(), false, 'near the top it shows');
  });

  test('a reload frame loads the page again with a new connection', async () => {
    const reloaded = page.waitForNavigation({ timeout: WAIT_LIMIT_MS });
    await page.frame({ type: 'reload', data: {} });
    await reloaded;
    assert.equal(await page.evaluate(() => window.__sockets.length), 1);
    assert.equal(await page.text('#nowPlayingText'), '—');
  });
});
