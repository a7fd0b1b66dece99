// Drives the real program through its browser remote for a while, as a listener would with a few
// pages open: play, pause, seek, volume, mute, next and previous, tracks chosen from the
// playlist, state reads, pages that come and go. Made for the ThreadSanitizer build
// (scripts/tsan.sh drive), whose reports land in the program's standard error, kept in a file.
//
//   node scripts/tsan-drive.mjs PROGRAM SECONDS OUT_DIR
//
// The program runs with a private home in OUT_DIR and generated chapters, on a free loopback
// port; nothing leaves the machine. It ends with SIGTERM; the exit status and the number of
// sanitizer reports are printed, and the status is 1 when the program failed or reported.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'tests', 'web', 'package.json'));
const WebSocket = require('ws');

const [program, secondsText, outDir] = process.argv.slice(2);
if (!program || !secondsText || !outDir) {
  console.error('usage: node scripts/tsan-drive.mjs PROGRAM SECONDS OUT_DIR');
  process.exit(2);
}
const seconds = Number(secondsText);
fs.mkdirSync(outDir, { recursive: true });
const home = fs.mkdtempSync(path.join(outDir, 'home-'));
const errPath = path.join(outDir, 'program.err');

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pick = (a) => a[Math.floor(Math.random() * a.length)];

// Four chapters of 40 s with different tones, so seeks and track changes have somewhere to go.
const files = [0, 1, 2, 3].map((i) => {
  const out = path.join(home, `chapter-${i + 1}.flac`);
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
    `sine=frequency=${330 + 110 * i}:sample_rate=44100:duration=40`, '-ac', '2', '-metadata', `title=Chapter ${i + 1}`, out]);
  if (r.status !== 0) throw new Error(`ffmpeg failed: ${r.stderr}`);
  return out;
});

const port = await freePort();
const base = `http://127.0.0.1:${port}`;
const err = fs.openSync(errPath, 'w');
const proc = spawn(program, ['--ui', 'web', '--host', '127.0.0.1', '--port', String(port), '--play_file', ...files], {
  cwd: home,
  env: {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_STATE_HOME: path.join(home, '.local', 'state'),
    VANTOLI_BOOKS_DB_URL: 'http://127.0.0.1:9/books_db.json',
    QT_QPA_PLATFORM: 'offscreen',
  },
  stdio: ['ignore', 'ignore', err],
});
const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
let gone = false;
exited.then(() => { gone = true; });

async function ready() {
  for (let i = 0; i < 1200 && !gone; i++) {
    try {
      const r = await fetch(`${base}/api/v1/ping`);
      if (r.ok) return true;
    } catch {
      // not listening yet
    }
    await sleep(100);
  }
  return false;
}

const counts = {};
async function command(cmd, data) {
  counts[cmd] = (counts[cmd] || 0) + 1;
  const body = JSON.stringify(data === undefined ? { cmd } : { cmd, data });
  const r = await fetch(`${base}/api/v1/command`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
  await r.arrayBuffer();
}
async function state() {
  counts.state = (counts.state || 0) + 1;
  const r = await fetch(`${base}/api/v1/state`);
  return r.json();
}

// Pages: each counts its frames; one in three commands goes through a page instead of HTTP.
const pages = new Set();
let frames = 0;
function openPage() {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, { origin: base });
  ws.on('message', () => { frames++; });
  ws.on('error', () => {});
  ws.on('close', () => pages.delete(ws));
  pages.add(ws);
  return ws;
}

let status = 0;
if (!(await ready())) {
  console.error(`the program did not answer at ${base}`);
  status = 1;
} else {
  for (let i = 0; i < 3; i++) openPage();
  const end = Date.now() + seconds * 1000;
  let tracks = [];
  while (Date.now() < end && !gone) {
    try {
      if (tracks.length === 0 || Math.random() < 0.05) {
        const s = await state();
        tracks = [];
        for (const p of s.playlists?.playlists || []) for (const t of p.tracks || []) tracks.push([p.id, t.id]);
      }
      const r = Math.random();
      let cmd;
      if (r < 0.15) cmd = ['CMD_PLAY'];
      else if (r < 0.28) cmd = ['CMD_PAUSE'];
      else if (r < 0.45) cmd = ['CMD_SEEK', { VALUE: Math.round(Math.random() * 380) / 10 }];
      else if (r < 0.55) cmd = ['CMD_VOLUME_A', { VALUE: Math.floor(Math.random() * 101) }];
      else if (r < 0.58) cmd = ['CMD_VOLUME_B', { VALUE: Math.floor(Math.random() * 101) }];
      else if (r < 0.62) cmd = ['CMD_MUTE_A'];
      else if (r < 0.68) cmd = ['CMD_NEXT'];
      else if (r < 0.73) cmd = ['CMD_PREV'];
      else if (r < 0.83 && tracks.length) {
        const [pid, tid] = pick(tracks);
        cmd = ['CMD_TRACK_PLAY', { PIDS: [pid], TIDS: [tid] }];
      } else if (r < 0.86) cmd = ['CMD_STOP'];
      else if (r < 0.9 && tracks.length) cmd = ['CMD_SET_ACTIVE', { PID: pick(tracks)[0] }];
      else if (r < 0.95) {
        await state();
        cmd = null;
      } else {
        // A page goes and another comes, as a browser tab reloads.
        const old = [...pages][0];
        if (old) old.close();
        openPage();
        cmd = null;
      }
      if (cmd) {
        const open = [...pages].filter((ws) => ws.readyState === WebSocket.OPEN);
        if (open.length && Math.random() < 0.33) {
          counts[cmd[0]] = (counts[cmd[0]] || 0) + 1;
          pick(open).send(JSON.stringify(cmd[1] === undefined ? { cmd: cmd[0] } : { cmd: cmd[0], data: cmd[1] }));
        } else {
          await command(cmd[0], cmd[1]);
        }
      }
    } catch (e) {
      console.error(`request failed: ${e.message}`);
    }
    await sleep(50 + Math.random() * 250);
  }
  for (const ws of pages) ws.close();
}
if (!gone) proc.kill('SIGTERM');
const end = await Promise.race([exited, sleep(60000).then(() => null)]);
if (!end) {
  proc.kill('SIGKILL');
  console.error('the program did not end within 60 s of SIGTERM');
  status = 1;
}
const text = fs.readFileSync(errPath, 'utf8');
const reports = (text.match(/^WARNING: ThreadSanitizer/gm) || []).length;
console.log(`commands: ${JSON.stringify(counts)}`);
console.log(`frames received: ${frames}`);
console.log(`exit: ${end ? JSON.stringify(end) : 'killed'}; ThreadSanitizer reports: ${reports} (${errPath})`);
if (!end || end.code !== 0 || reports > 0) status = 1;
process.exit(status);
