// The mobile page in headless Chromium, as a phone shows it, against the real program in browser
// mode: the lists, the flowing progress and the play/pause toggle that follows the state.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { TRACKS, FrameLog, domState, endSession, programBuilt, saveScreenshot, startSession } from './support.mjs';

const skip = programBuilt() ? false : 'the program is not built (build the vantoli target first)';

let session;
let page;
let frames;

before(async () => {
  if (skip) return;
  session = await startSession('mobile');
  page = await session.browser.newPage();
  await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
  frames = await FrameLog.attach(page);
  await page.goto(`${session.program.base}/m`, { waitUntil: 'load' });
});

after(async () => {
  if (!session) return;
  const exit = await endSession(session);
  assert.deepEqual(exit, { code: 0, signal: null }, `the program's exit after SIGTERM:\n${session.program.output}`);
});

const toggleText = () => page.$eval('#playPauseBtn', (e) => e.textContent);
const waitToggle = (label) => domState(page, `the toggle to read ${label}`,
  (l) => document.getElementById('playPauseBtn').textContent === l, label);
const isPlayback = (state) => (f) => f.type === 'transport_playback_state' && f.data.state === state;
const sentCommand = (cmd, from) => frames.until(`${cmd} sent`, () => frames.sent.slice(from).find((m) => m.cmd === cmd));

test('the mobile page shows the program and its toggle follows the state', { skip, timeout: 300000 }, async (t) => {
  await t.test('loads the one-column page and receives the state frames', async () => {
    assert.equal(await page.title(), 'Vantoli Web UI');
    assert.equal(await page.evaluate(() => document.body.classList.contains('mobile')), true);
    assert.equal(await page.$('#deviceSel'), null, 'no device selection');
    assert.equal(await page.$('#playBtn'), null, 'one toggle instead of Play and Pause');
    for (const type of ['playlists_snapshot', 'transport_state', 'bookmarks_state', 'waveform_state']) {
      await frames.frame(`a ${type} frame`, (f) => f.type === type);
    }
    assert.deepEqual(frames.sockets, [`ws://127.0.0.1:${session.program.port}/ws`]);
  });

  await t.test('lists the three tracks, the markup name as plain text, and the first playing', async () => {
    await domState(page, 'three track rows with the first playing', () => {
      const rows = [...document.querySelectorAll('#tracksPane .trRow')];
      return rows.length === 3 && rows[0].classList.contains('playing');
    });
    const titles = await page.$$eval('#tracksPane .trRow .rowTitle', (els) => els.map((e) => e.textContent));
    assert.deepEqual(titles.slice(0, 2), ['Chapter One', 'Chapter Two']);
    assert.ok(titles[2].includes(TRACKS[2].file.replace(/\.flac$/, '')), `third title ${titles[2]}`);
    assert.equal(await page.$$eval('#tracksPane img, #tracksPane i', (els) => els.length), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
  });

  await t.test('progress flows into the position text', async () => {
    const from = frames.received.length;
    const p = await frames.frame('a progress frame', (f) => f.type === 'transport_progress' && f.data.pos_norm > 0, from);
    await domState(page, 'the duration text', () => document.getElementById('durText').textContent === '0:20');
    const at = frames.received.indexOf(p) + 1;
    await frames.frame('progress further on', (f) => f.type === 'transport_progress' && f.data.pos_norm > p.data.pos_norm, at);
  });

  await t.test('the toggle reads Pause while playing, and sends Pause then Play as the state changes', async () => {
    await waitToggle('Pause');
    // Two seconds in, so that a start over from 0:00 could not pass for the place.
    await frames.frame('progress two seconds in', (f) => f.type === 'transport_progress' && f.data.pos_norm >= 0.1);
    let from = frames.received.length;
    let sentFrom = frames.sent.length;
    await page.tap('#playPauseBtn');
    assert.deepEqual(await sentCommand('CMD_PAUSE', sentFrom), { cmd: 'CMD_PAUSE', data: {} });
    const paused = await frames.frame('the paused state', isPlayback(2), from);
    assert.ok(paused.data.pos >= 0.1, `paused at ${paused.data.pos}`);
    await waitToggle('Play');
    from = frames.received.length;
    sentFrom = frames.sent.length;
    await page.tap('#playPauseBtn');
    assert.deepEqual(await sentCommand('CMD_PLAY', sentFrom), { cmd: 'CMD_PLAY', data: {} });
    const playing = await frames.frame('the playing state', isPlayback(1), from);
    // Play after Pause goes on where the chapter was paused, not from 0:00.
    const resumed = await frames.frame('progress after the resume', (f) => f.type === 'transport_progress',
      frames.received.indexOf(playing) + 1);
    assert.ok(resumed.data.pos_norm >= paused.data.pos - 0.01, `paused at ${paused.data.pos}, resumed at ${resumed.data.pos_norm}`);
    await waitToggle('Pause');
    assert.equal(await toggleText(), 'Pause');
    await saveScreenshot(page, 'mobile.png');
  });
});
