// A chapter that cannot be played, on both pages in headless Chromium against the real program in
// browser mode: a text file named notaudio.mp3 between two generated chapters. The page's Next
// into it and the page's own play of it stop the sound on the sink; the page marks the row and
// names the chapter with the reason, the "playback_failed" frame says which track it was, and a
// page opened later is greeted with the mark. The frames that existed before keep their shape.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  FrameLog, MonitorRecorder, Program, Sink, domState, endSession, freePort, launchBrowser, programBuilt, saveScreenshot,
} from './support.mjs';

const skip = programBuilt() ? false : 'the program is not built (build the vantoli target first)';

const REASON = 'fflib.open failed: Invalid argument';
const FAILED_TEXT = `Could not play \u201cnotaudio.mp3\u201d: ${REASON}`;

let session;
let page;
let frames;

function tone(file, title, seconds, freq) {
  const args = ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi',
    '-i', `aevalsrc=exprs='0.5*sin(2*PI*${freq}*t)':s=44100:d=${seconds}`, '-ac', '2', '-metadata', `title=${title}`, file];
  const r = spawnSync('ffmpeg', args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ffmpeg failed for ${file}: ${r.stderr || r.error}`);
  return file;
}

before(async () => {
  if (skip) return;
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vantoli-web-failed-'));
  for (const d of ['.config', '.cache', '.local/share', '.local/state', 'audio', 'chromium']) {
    fs.mkdirSync(path.join(home, d), { recursive: true });
  }
  session = { home, program: null, browser: null, sink: null, recorder: null };
  const audio = path.join(home, 'audio');
  const text = path.join(audio, 'notaudio.mp3');
  fs.writeFileSync(text, 'This is a text file, not a chapter.\n');
  session.files = [tone(path.join(audio, 'one.flac'), 'Chapter One', 60, 440), text,
    tone(path.join(audio, 'three.flac'), 'Chapter Three', 30, 550)];
  session.sink = new Sink();
  session.recorder = new MonitorRecorder(session.sink);
  session.program = new Program({ home, port: await freePort(), sink: session.sink, files: session.files });
  await session.program.waitReady();
  session.browser = await launchBrowser(path.join(home, 'chromium'));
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

// Which rows of a page carry which mark, and what the error line and each row's error line say.
const marks = (p) => p.evaluate(() => ({
  rows: [...document.querySelectorAll('#tracksPane .trRow')].map((r) => ({
    failed: r.classList.contains('failed'),
    playing: r.classList.contains('playing'),
    error: r.querySelector('.rowError') ? r.querySelector('.rowError').textContent : null,
  })),
  error: document.getElementById('errorText').classList.contains('hidden') ? '' : document.getElementById('errorText').textContent,
}));
const waitFailedRow = (p, what) => domState(p, what, (reason) => {
  const rows = [...document.querySelectorAll('#tracksPane .trRow')];
  return rows.length === 3 && rows[1].classList.contains('failed') && !rows[0].classList.contains('failed')
    && !rows[2].classList.contains('failed') && rows[1].querySelector('.rowError')
    && rows[1].querySelector('.rowError').textContent === `Could not be played: ${reason}`;
}, REASON);
const waitError = (p, text) => domState(p, `the error line to read ${text}`, (t) => {
  const box = document.getElementById('errorText');
  return !box.classList.contains('hidden') && box.textContent === t;
}, text);
const isFailed = (file) => (f) => f.type === 'playback_failed' && f.data.path === file;

test('a chapter that cannot be played is marked and named on the pages', { skip, timeout: 300000 }, async (t) => {
  let failedTid;
  await t.test('Next into it: the frame names the track, the row is marked, the sound stops', async () => {
    await domState(page, 'the first row playing', () => {
      const rows = [...document.querySelectorAll('#tracksPane .trRow')];
      return rows.length === 3 && rows[0].classList.contains('playing');
    });
    await session.recorder.waitForSound(0);
    const from = frames.received.length;
    await page.click('#nextBtn');
    const f = await frames.frame('the playback_failed frame', isFailed(session.files[1]), from);
    assert.deepEqual(Object.keys(f.data), ['pid', 'tid', 'path', 'message']);
    assert.equal(f.data.message, REASON);
    assert.ok(f.data.tid > 0, `track id ${f.data.tid}`);
    failedTid = f.data.tid;
    // The message the pages knew before is sent as it was.
    const before = frames.received.slice(from).filter((x) => x.type === 'playback_error');
    assert.ok(before.length > 0);
    assert.deepEqual(before.at(-1).data, { message: REASON });
    await waitFailedRow(page, 'the second row marked as failed');
    await waitError(page, FAILED_TEXT);
    assert.deepEqual((await marks(page)).rows.map((r) => r.playing), [false, false, false]);
    await session.recorder.waitForSilence(session.recorder.levels.length);
    await saveScreenshot(page, 'failed_chapter_desktop.png');
  });

  await t.test('the next chapter played from the page plays; the failed one keeps its mark', async () => {
    const from = frames.received.length;
    await page.click('#tracksPane .trRow:nth-child(3)');
    await frames.frame('the third chapter playing', (f) => f.type === 'transport_playback_state' && f.data.state === 1
      && f.data.path === session.files[2], from);
    await session.recorder.waitForSound(session.recorder.levels.length);
    await domState(page, 'the third row playing and the error line gone', () => {
      const rows = [...document.querySelectorAll('#tracksPane .trRow')];
      return rows[2].classList.contains('playing') && document.getElementById('errorText').classList.contains('hidden');
    });
    assert.deepEqual((await marks(page)).rows.map((r) => r.failed), [false, true, false]);
  });

  await t.test('the page\'s own play of it fails the same way and stops the sound', async () => {
    const from = frames.received.length;
    const sentFrom = frames.sent.length;
    await page.click('#tracksPane .trRow:nth-child(2)');
    const sent = await frames.until('the play sent', () => frames.sent.slice(sentFrom).find((m) => m.cmd === 'CMD_TRACK_PLAY'));
    assert.deepEqual(sent.data.TIDS, [failedTid]);
    await frames.frame('a new playback_failed frame', isFailed(session.files[1]), from);
    await waitError(page, FAILED_TEXT);
    await waitFailedRow(page, 'the second row still marked');
    assert.deepEqual((await marks(page)).rows.map((r) => r.playing), [false, false, false]);
    await session.recorder.waitForSilence(session.recorder.levels.length);
  });

  await t.test('a mobile page opened afterwards is greeted with the mark and the message', async () => {
    const phone = await session.browser.newPage();
    await phone.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
    const phoneFrames = await FrameLog.attach(phone);
    await phone.goto(`${session.program.base}/m`, { waitUntil: 'load' });
    await phoneFrames.frame('the greeting\'s playback_failed frame', isFailed(session.files[1]));
    await waitFailedRow(phone, 'the second row marked on the phone');
    await waitError(phone, FAILED_TEXT);
    // Each failure once, after the frames every greeting has.
    const types = phoneFrames.received.map((f) => f.type);
    assert.equal(types.filter((x) => x === 'playback_failed').length, 1);
    assert.ok(types.indexOf('playback_failed') > types.indexOf('transport_state'));
    await saveScreenshot(phone, 'failed_chapter_mobile.png');
    await phone.close();
  });
});
