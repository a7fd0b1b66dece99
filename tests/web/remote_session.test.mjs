// A listener's session with the browser remote against the real program: the state read before
// any page, the volume sliders of two pages, a second start that hands over a new book whose
// first chapter cannot be opened, and the program quitting and coming back on the same port.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  FrameLog, Program, domState, endSession, freePort, programBuilt, saveScreenshot, secondStart, startSession, waitUntil,
} from './support.mjs';

const skip = programBuilt() ? false : 'the program is not built (build the vantoli target first)';

let session;
let pageA;
let pageB;
let framesA;
let framesB;

before(async () => {
  if (skip) return;
  session = await startSession('session');
});

after(async () => {
  if (!session) return;
  const exit = await endSession(session);
  assert.deepEqual(exit, { code: 0, signal: null }, `the program's exit after SIGTERM:\n${session.program.output}`);
});

async function readState() {
  const r = await fetch(`${session.program.base}/api/v1/state`);
  return r.json();
}

// Waits until the state read satisfies `check`, asking again after each answer.
function stateUntil(what, check) {
  let last = null;
  return waitUntil(what, () => (last && check(last) ? last : null), {
    poll: async () => {
      try {
        last = await readState();
      } catch {
        last = null;
      }
      await new Promise((resolve) => setTimeout(resolve, 50));
    },
  });
}

async function openPage() {
  const page = await session.browser.newPage();
  await page.setViewport({ width: 1600, height: 900 });
  const frames = await FrameLog.attach(page);
  await page.goto(`${session.program.base}/?view=d`, { waitUntil: 'load' });
  return { page, frames };
}

const rowTitles = (page) => page.$$eval('#tracksPane .trRow .rowTitle', (els) => els.map((e) => e.textContent));
const slider = (page, id) => page.$eval(`#${id}`, (s) => ({ value: s.value, disabled: s.disabled }));
const isPlayback = (state, tid) => (f) => f.type === 'transport_playback_state' && f.data.state === state
  && (tid === undefined || f.data.tid === tid);

test('a listener\'s session with the browser remote', { skip, timeout: 300000 }, async (t) => {
  await t.test('before any page connects, the state read shows the Default playlist and the volumes that play', async () => {
    // The volumes are the transport's report, which may come after the playlist on a loaded
    // machine; until then the record holds none.
    const s = await stateUntil('the Default playlist with the three chapters and the volumes in the state read', (st) => {
      const pl = st.playlists.playlists.find((p) => p.id === 0);
      return pl && pl.tracks.length === 3 && st.transport.gain_a !== 0;
    });
    assert.equal(s.playlists.playlists.find((p) => p.id === 0).name, 'Default');
    assert.equal(s.transport.gain_a, 1);
    assert.equal(s.transport.gain_b, 1);
    assert.equal(s.transport.mute_a, 0);
    assert.equal(s.transport.mute_b, 0);
  });

  await t.test('the sliders show the volume that plays, and a change on one page shows on the other', async () => {
    ({ page: pageA, frames: framesA } = await openPage());
    ({ page: pageB, frames: framesB } = await openPage());
    for (const page of [pageA, pageB]) {
      await domState(page, 'the main slider at the volume that plays', () => {
        const s = document.getElementById('volA');
        return s.value === '100' && !s.disabled;
      });
      assert.deepEqual(await slider(page, 'volB'), { value: '100', disabled: false });
    }
    await pageA.bringToFront();
    await pageA.$eval('#volA', (s) => { s.value = '30'; s.dispatchEvent(new Event('input')); });
    await domState(pageB, 'the other page\'s slider at 30', () => document.getElementById('volA').value === '30');
    await stateUntil('the volume in the state read', (st) => st.transport.gain_a === 0.3);
    // Muting is the transport's too: the state read shows it.
    await fetch(`${session.program.base}/api/v1/command`, { method: 'POST', body: JSON.stringify({ cmd: 'CMD_MUTE_B' }) });
    await stateUntil('the back pair muted in the state read', (st) => st.transport.mute_b === 1);
    await fetch(`${session.program.base}/api/v1/command`, { method: 'POST', body: JSON.stringify({ cmd: 'CMD_MUTE_B' }) });
    await pageB.bringToFront();
    await pageB.$eval('#volA', (s) => { s.value = '100'; s.dispatchEvent(new Event('input')); });
    await domState(pageA, 'the first page\'s slider back at 100', () => document.getElementById('volA').value === '100');
    await stateUntil('the volume and mute back', (st) => st.transport.gain_a === 1 && st.transport.mute_b === 0);
  });

  let remoteTid;
  await t.test('a second start\'s book replaces the Default playlist on both pages', async () => {
    // A book whose first chapter lies on a server that is not there (a loopback port with
    // nothing listening), and whose second is a file.
    const closed = await freePort();
    const book = path.join(session.home, 'audio', 'book.m3u');
    fs.writeFileSync(book, `#EXTM3U\n#EXTINF:600,Remote Chapter\nhttp://127.0.0.1:${closed}/chapter.mp3\n`
      + `${session.files[1]}\n`);
    const fromA = framesA.received.length;
    const handed = await secondStart({ home: session.home, sink: session.sink, files: [book] });
    assert.equal(handed.code, 0, handed.output);
    for (const page of [pageA, pageB]) {
      await domState(page, 'the book\'s two chapters alone', () => {
        const titles = [...document.querySelectorAll('#tracksPane .trRow .rowTitle')].map((e) => e.textContent);
        return titles.length === 2 && titles[0] === 'Remote Chapter' && titles[1] === 'Chapter Two';
      });
    }
    const s = await readState();
    assert.deepEqual(s.playlists.playlists.find((p) => p.id === 0).tracks.map((tr) => tr.title), ['Remote Chapter', 'Chapter Two']);
    remoteTid = s.playlists.playlists.find((p) => p.id === 0).tracks[0].id;
    // The start of the book plays its first chapter, which fails: wait for its error.
    await framesA.frame('the error of the chapter that cannot be opened', (f) => f.type === 'playback_error', fromA);
  });

  await t.test('a chapter that cannot be opened is never shown as playing, and the pages show why', async () => {
    const failed = framesA.received.filter((f) => f.type === 'transport_playback_state' && f.data.tid === remoteTid);
    assert.ok(failed.length > 0, 'its stopped state came');
    assert.ok(failed.every((f) => f.data.state === 0), JSON.stringify(failed));
    for (const page of [pageA, pageB]) {
      await domState(page, 'the error shown', () => !document.getElementById('errorText').classList.contains('hidden'));
      assert.match(await page.$eval('#errorText', (e) => e.textContent), /\S/);
      assert.equal(await page.$$eval('#tracksPane .trRow.playing', (els) => els.length), 0);
      assert.equal(await page.$eval('#nowPlayingText', (e) => e.textContent), '—');
    }
    // A page in a background tab draws nothing, and a click waits for it to draw.
    await pageA.bringToFront();
    await saveScreenshot(pageA, 'session-chapter-failed.png');
    // A click on the other chapter of the book plays it, where the sink hears it.
    const from = framesA.received.length;
    const heard = session.recorder.levels.length;
    const rows = await pageA.$$('#tracksPane .trRow .rowTitle');
    await rows[1].click();
    const playing = await framesA.frame('the second chapter playing', isPlayback(1), from);
    assert.notEqual(playing.data.tid, remoteTid);
    await session.recorder.waitForSound(heard);
    await domState(pageB, 'the second row highlighted on the other page', () => {
      const rows = [...document.querySelectorAll('#tracksPane .trRow')];
      return rows.length === 2 && rows[1].classList.contains('playing') && !rows[0].classList.contains('playing');
    });
    assert.equal(await pageA.$eval('#errorText', (e) => e.classList.contains('hidden')), true, 'the error is gone');
  });

  await t.test('when the program quits the page says the connection is lost, and it comes back with the program', async () => {
    const port = session.program.port;
    const exit = await session.program.stop();
    assert.deepEqual(exit, { code: 0, signal: null }, session.program.output);
    await domState(pageA, 'the connection lost notice', () => !document.getElementById('connBanner').classList.contains('hidden'));
    assert.match(await pageA.$eval('#connBanner', (e) => e.textContent), /lost/);
    for (const id of ['playBtn', 'pauseBtn', 'stopBtn', 'volA']) {
      assert.equal(await pageA.$eval(`#${id}`, (e) => e.disabled), true, `#${id} is off`);
    }
    const shot = await saveScreenshot(pageA, 'connection-lost.png');
    assert.ok(fs.statSync(shot).size > 0);

    // The program again, on the same port and home, with what it stored.
    const sentFrom = framesA.sent.length;
    session.program = new Program({ home: session.home, port, sink: session.sink });
    await session.program.waitReady();
    for (const page of [pageA, pageB]) {
      await domState(page, 'the connection back', () => document.getElementById('connBanner').classList.contains('hidden')
        && !document.getElementById('playBtn').disabled);
    }
    // The rows come with the playlists' snapshot, which may follow the connection's first frames.
    await domState(pageA, 'the stored playlist back', () => document.querySelectorAll('#tracksPane .trRow .rowTitle').length > 0);
    assert.deepEqual(await rowTitles(pageA), ['Remote Chapter', 'Chapter Two']);
    await saveScreenshot(pageA, 'connection-back.png');
    // Its controls reach the program again.
    const from = framesA.received.length;
    const heard = session.recorder.levels.length;
    const rows = await pageA.$$('#tracksPane .trRow .rowTitle');
    await rows[1].click();
    await framesA.until('the play command sent', () => framesA.sent.slice(sentFrom).find((m) => m.cmd === 'CMD_TRACK_PLAY'));
    await framesA.frame('the chapter playing again', isPlayback(1), from);
    await session.recorder.waitForSound(heard);
    assert.ok(framesB.sockets.length >= 2, 'the other page connected again too');
  });
});
