// The desktop page in headless Chromium against the real program in browser mode: what it
// shows, what its controls do to the playback heard on the sink, and that a page from another
// origin cannot take control.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  TRACKS, WAIT_LIMIT_MS, FrameLog, domState, endSession, median, programBuilt, readWaveBars, saveScreenshot, serveForeignPage,
  startSession,
} from './support.mjs';

const skip = programBuilt() ? false : 'the program is not built (build the vantoli target first)';

let session;
let page;
let frames;

before(async () => {
  if (skip) return;
  session = await startSession('desktop');
  page = await session.browser.newPage();
  await page.setViewport({ width: 1600, height: 900 });
  frames = await FrameLog.attach(page);
  await page.goto(`${session.program.base}/?view=d`, { waitUntil: 'load' });
});

after(async () => {
  if (!session) return;
  const exit = await endSession(session);
  assert.deepEqual(exit, { code: 0, signal: null }, `the program's exit after SIGTERM:\n${session.program.output}`);
});

const rowTitles = () => page.$$eval('#tracksPane .trRow .rowTitle', (els) => els.map((e) => e.textContent));
const playingRow = () => page.$$eval('#tracksPane .trRow', (els) => els.findIndex((e) => e.classList.contains('playing')));
const waitPlayingRow = (index) => domState(page, `track row ${index} to be the highlighted one`, (i) => {
  const rows = [...document.querySelectorAll('#tracksPane .trRow')];
  return rows.length === 3 && rows.findIndex((r) => r.classList.contains('playing')) === i
    && rows.filter((r) => r.classList.contains('playing')).length === 1;
}, index);
const isPlayback = (state, file) => (f) => f.type === 'transport_playback_state' && f.data.state === state
  && (file === undefined || f.data.path === file);
const sentCommand = (cmd, from) => frames.until(`${cmd} sent`, () => frames.sent.slice(from).find((m) => m.cmd === cmd));

test('the desktop page shows and controls the playing program', { skip, timeout: 300000 }, async (t) => {
  await t.test('loads with one WebSocket and receives the greeting and state frames', async () => {
    assert.equal(await page.title(), 'Vantoli Web UI');
    for (const id of ['prevBtn', 'playBtn', 'pauseBtn', 'stopBtn', 'nextBtn', 'deviceSel', 'backendSel', 'wave']) {
      assert.ok(await page.$(`#${id}`), `#${id} is on the page`);
    }
    for (const type of ['playlists_snapshot', 'transport_state', 'bookmarks_state', 'waveform_state']) {
      await frames.frame(`a ${type} frame`, (f) => f.type === type);
    }
    assert.deepEqual(frames.sockets, [`ws://127.0.0.1:${session.program.port}/ws`]);
    assert.ok(frames.received.every((f) => f.type !== '(not json)' && typeof f.data === 'object'));
  });

  await t.test('lists the three tracks, the markup name as plain text', async () => {
    await domState(page, 'three track rows', () => document.querySelectorAll('#tracksPane .trRow').length === 3);
    const titles = await rowTitles();
    assert.equal(titles[0], 'Chapter One');
    assert.equal(titles[1], 'Chapter Two');
    assert.ok(titles[2].includes(TRACKS[2].file.replace(/\.flac$/, '')), `third title ${titles[2]}`);
    assert.equal(await page.$$eval('#tracksPane img, #tracksPane i', (els) => els.length), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    // One playlist, the Default one with id 0, shown as the active row.
    const snapshot = frames.received.findLast((f) => f.type === 'playlists_snapshot');
    const pl = snapshot.data.playlists.find((p) => p.tracks.length === 3);
    assert.equal(pl.id, 0);
    assert.equal(await page.$$eval('#plList .plRow.active', (els) => els.length), 1);
  });

  await t.test('follows the playing first track with flowing progress', async () => {
    // The program started playing before the page came: the greeting's transport state says so.
    await waitPlayingRow(0);
    const first = frames.received.length;
    const a = await frames.frame('a progress frame', (f) => f.type === 'transport_progress' && f.data.pos_norm > 0, first);
    const at = frames.received.indexOf(a) + 1;
    await frames.frame('a later progress frame further on', (f) => f.type === 'transport_progress'
      && f.data.pos_norm > a.data.pos_norm, at);
    assert.ok(a.data.duration_ms > 19000 && a.data.duration_ms < 21000, `duration ${a.data.duration_ms}`);
    assert.match(await page.$eval('#nowPlayingText', (e) => e.textContent), /Chapter One/);
  });

  await t.test('Pause silences the sink and a second Pause resumes the sound', async () => {
    const rec = session.recorder;
    await rec.waitForSound(rec.levels.length);
    let from = frames.received.length;
    let sentFrom = frames.sent.length;
    await page.click('#pauseBtn');
    assert.deepEqual(await sentCommand('CMD_PAUSE', sentFrom), { cmd: 'CMD_PAUSE', data: {} });
    await frames.frame('the paused state', isPlayback(2), from);
    await rec.waitForSilence(rec.levels.length);
    from = frames.received.length;
    sentFrom = frames.sent.length;
    await page.click('#pauseBtn');
    await sentCommand('CMD_PAUSE', sentFrom);
    await frames.frame('the playing state again', isPlayback(1), from);
    await rec.waitForSound(rec.levels.length);
    await waitPlayingRow(0);
  });

  let secondWave;
  await t.test('Next makes the second track the playing, highlighted one', async () => {
    const from = frames.received.length;
    await page.click('#nextBtn');
    const f = await frames.frame('the second track playing', isPlayback(1, session.files[1]), from);
    await waitPlayingRow(1);
    assert.ok(f.data.tid > 0);
    assert.match(await page.$eval('#nowPlayingText', (e) => e.textContent), /Chapter Two/);
    secondWave = frames.frame('the second track\'s wave', (x) => x.type === 'waveform_started'
      && x.data.path === session.files[1], from);
    await secondWave;
  });

  await t.test('draws the playing track\'s real waveform', async () => {
    const started = await secondWave;
    await frames.frame('its peaks done', (f) => f.type === 'waveform_done' && f.data.wave_id === started.data.wave_id
      && f.data.has_chunks === true);
    // The file is quiet for its first half and loud after: the bars of a placeholder have no
    // such step. Bars under the time label in the corner are left out.
    const { bars } = await readWaveBars(page);
    const quiet = median(bars.slice(30, 100).map((b) => b.height));
    const loud = median(bars.slice(120, 210).map((b) => b.height));
    assert.ok(loud > 3 * quiet && loud > 30, `bar heights: first half ${quiet}, second half ${loud}`);
  });

  await t.test('a click at three quarters of the waveform seeks there, drawn orange up to it', async () => {
    const box = await (await page.$('#wave')).boundingBox();
    const from = frames.received.length;
    const sentFrom = frames.sent.length;
    await page.mouse.click(box.x + box.width * 0.75, box.y + box.height / 2);
    const seek = await sentCommand('CMD_SEEK', sentFrom);
    assert.ok(Math.abs(seek.data.VALUE - 0.75) < 0.01, `sent ${JSON.stringify(seek)}`);
    await frames.frame('progress near three quarters', (f) => f.type === 'transport_progress'
      && Math.abs(f.data.pos_norm - 0.75) < 0.05, from);
    // Once the seek lock is over, the page takes the position from the progress frames again.
    await domState(page, 'the position text past 0:15', () => /^0:1[6-9]$/.test(document.getElementById('posText').textContent));
    // Paused, the position holds still while the strip is read.
    const pausedFrom = frames.received.length;
    await page.click('#pauseBtn');
    await frames.frame('the paused state', isPlayback(2), pausedFrom);
    const { bars, handleBar } = await readWaveBars(page);
    const pos = frames.received.findLast((f) => f.type === 'transport_progress').data.pos_norm;
    assert.ok(pos >= 0.78 && pos < 1, `paused at ${pos}`);
    assert.ok(Math.abs(handleBar - pos * 220) <= 2, `handle on bar ${handleBar} at ${pos}`);
    assert.ok(bars.slice(40, handleBar - 1).every((b) => b.played), 'bars before the handle are orange');
    assert.ok(bars.slice(handleBar + 2).every((b) => !b.played), 'bars after the handle are grey');
  });

  await t.test('a click on the third row plays the third track', async () => {
    const from = frames.received.length;
    const sentFrom = frames.sent.length;
    const rows = await page.$$('#tracksPane .trRow .rowTitle');
    await rows[2].click();
    const sent = await sentCommand('CMD_TRACK_PLAY', sentFrom);
    assert.deepEqual(sent.data.PIDS, [0]);
    await frames.frame('the third track playing', isPlayback(1, session.files[2]), from);
    await waitPlayingRow(2);
    await saveScreenshot(page, 'desktop.png');
  });

  await t.test('a page from another loopback port can neither open the WebSocket nor stop playback', async () => {
    const foreign = await serveForeignPage(session.program.base);
    const other = await session.browser.newPage();
    try {
      const otherLog = await FrameLog.attach(other);
      await other.goto(`http://127.0.0.1:${foreign.address().port}/`, { waitUntil: 'load' });
      const refused = await otherLog.until('the command POST answered', () => otherLog.responses.find(
        (r) => r.method === 'POST' && r.url.endsWith('/api/v1/command')));
      assert.equal(refused.status, 403);
      await other.waitForFunction(() => window.result.closed, { polling: 50, timeout: WAIT_LIMIT_MS });
      const result = await other.evaluate(() => window.result);
      assert.equal(result.messages, 0, 'no frame reached the foreign page');
      assert.equal(result.code, 1008, 'closed as a policy violation');
      assert.equal(otherLog.received.length, 0);
      // Playing goes on: progress moves a second further on, and no stop arrives on the way.
      const from = frames.received.length;
      const p = await frames.frame('progress', (f) => f.type === 'transport_progress', from);
      const at = frames.received.indexOf(p) + 1;
      await frames.frame('progress a second later', (f) => f.type === 'transport_progress'
        && f.data.pos_norm >= p.data.pos_norm + 0.05, at);
      assert.ok(!frames.received.slice(from).some((f) => f.type === 'transport_playback_state' && f.data.state !== 1));
    } finally {
      await other.close();
      foreign.close();
    }
  });
});
