// What the browser tests share: a private home with generated audio, the built program in
// browser mode on a free loopback port, a null sink of its own with a recorder on its monitor,
// and headless Chromium whose WebSocket frames are read through the DevTools protocol.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

export const SOURCE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
// The pages as the build writes them, with their shared script put in: what the program serves.
export const STATIC_DIR =
  process.env.VANTOLI_WEB_PAGES_DIR || path.join(SOURCE_DIR, 'build-tests', 'generated', 'web_static');
export const PROGRAM = process.env.VANTOLI_PROGRAM || path.join(SOURCE_DIR, 'build-tests', 'bin', 'vantoli');
export const ARTIFACT_DIR = process.env.VANTOLI_WEB_ARTIFACT_DIR || path.join(SOURCE_DIR, 'build-tests', 'web-artifacts');
export const CHROMIUM = process.env.VANTOLI_CHROMIUM || '/usr/bin/chromium';

// The upper bound of every wait below. It only turns a missing event into a failure with a
// message instead of a hang; no check passes because time went by.
export const WAIT_LIMIT_MS = Number(process.env.VANTOLI_WEB_WAIT_LIMIT_MS || 60000);

export function programBuilt() {
  try {
    fs.accessSync(PROGRAM, fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// Resolves when `check` returns a truthy value, re-checked on every `emitter` event named in
// `events` (or, for conditions outside this process, each time `poll` resolves).
export function waitUntil(what, check, { emitter = null, events = [], poll = null, limitMs = WAIT_LIMIT_MS } = {}) {
  return new Promise((resolve, reject) => {
    let done = false;
    const finish = (err, value) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      if (emitter) for (const ev of events) emitter.off(ev, onEvent);
      if (err) reject(err);
      else resolve(value);
    };
    const onEvent = () => {
      try {
        const v = check();
        if (v) finish(null, v);
      } catch (e) {
        finish(e);
      }
    };
    const timer = setTimeout(() => finish(new Error(`gave up waiting for ${what}`)), limitMs);
    if (emitter) for (const ev of events) emitter.on(ev, onEvent);
    onEvent();
    if (poll) {
      (async () => {
        while (!done) {
          await poll();
          onEvent();
        }
      })().catch((e) => finish(e));
    }
  });
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// ---- audio ------------------------------------------------------------------------------------

// Three 20 s files. The second is quiet for 10 s and loud after, so its waveform has a shape no
// placeholder has; the third is named with markup and has no title tag, so its name is shown.
export const TRACKS = [
  { file: 'one.flac', title: 'Chapter One', expr: '0.5*sin(2*PI*440*t)' },
  { file: 'two.flac', title: 'Chapter Two', expr: 'if(lt(t,10),0.1,0.9)*sin(2*PI*660*t)' },
  { file: '<img src=x onerror=window.__injected=1><i>Three & "co".flac', title: '', expr: '0.5*sin(2*PI*550*t)' },
];
export function generateTracks(dir) {
  return TRACKS.map((t) => {
    const out = path.join(dir, t.file);
    const args = ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi',
      '-i', `aevalsrc=exprs='${t.expr}':s=44100:d=20`, '-ac', '2'];
    if (t.title) args.push('-metadata', `title=${t.title}`);
    args.push(out);
    const r = spawnSync('ffmpeg', args, { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`ffmpeg failed for ${t.file}: ${r.stderr || r.error}`);
    return out;
  });
}

// ---- the test audio server --------------------------------------------------------------------

function pulseSocket() {
  const own = process.env.VANTOLI_TEST_PULSE_DIR;
  if (own) return path.join(own, 'native');
  if (process.getuid && process.getuid() === 0) return '/run/pulse/native';
  return `/tmp/vantoli-pulse-${process.getuid()}/native`;
}

function pactl(server, args) {
  const r = spawnSync('pactl', args, { encoding: 'utf8', env: { ...process.env, PULSE_SERVER: `unix:${server}` } });
  if (r.status !== 0) throw new Error(`pactl ${args.join(' ')} failed: ${r.stderr || r.error}`);
  return r.stdout.trim();
}

// A null sink of this test's own on the server of scripts/start-test-audio.sh, so that test runs
// side by side never hear one another.
export class Sink {
  constructor() {
    this.server = pulseSocket();
    const sinks = (() => {
      try {
        return pactl(this.server, ['list', 'short', 'sinks']);
      } catch (e) {
        throw new Error(`no test audio server at ${this.server}: run scripts/start-test-audio.sh (${e.message})`);
      }
    })();
    if (!sinks.includes('vantoli_null')) throw new Error(`the test audio server at ${this.server} has no vantoli_null sink`);
    this.name = `vantoli_web_${process.pid}`;
    this.module = pactl(this.server, ['load-module', 'module-null-sink', `sink_name=${this.name}`, 'rate=48000', 'channels=2']);
  }

  env() {
    return { PULSE_SERVER: `unix:${this.server}`, PULSE_SINK: this.name };
  }

  close() {
    if (!/^\d+$/.test(this.module || '')) return;
    try {
      pactl(this.server, ['unload-module', this.module]);
    } catch {
      // The server may be gone already at the end of a run; nothing is left to clean then.
    }
    this.module = '';
  }
}

// Records the sink's monitor as 48 kHz stereo floats and keeps the level of every 50 ms block.
export class MonitorRecorder {
  static BLOCK_FRAMES = 2400;

  constructor(sink) {
    this.levels = [];  // RMS of each 50 ms block, in arrival order
    this._pending = Buffer.alloc(0);
    this._listeners = new Set();
    this.proc = spawn('parec', ['-d', `${sink.name}.monitor`, '--format=float32le', '--rate=48000', '--channels=2',
      '--raw', '--latency-msec=20'], { env: { ...process.env, ...sink.env() }, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (chunk) => this._take(chunk));
    this.proc.stderr.on('data', () => {});
  }

  _take(chunk) {
    this._pending = Buffer.concat([this._pending, chunk]);
    const blockBytes = MonitorRecorder.BLOCK_FRAMES * 8;
    while (this._pending.length >= blockBytes) {
      let sum = 0;
      for (let i = 0; i < blockBytes; i += 4) {
        const v = this._pending.readFloatLE(i);
        sum += v * v;
      }
      this.levels.push(Math.sqrt(sum / (blockBytes / 4)));
      this._pending = this._pending.subarray(blockBytes);
    }
    for (const l of this._listeners) l();
  }

  // Resolves once `blocks` consecutive blocks recorded after block `from` satisfy `pred`.
  waitForRun(what, from, blocks, pred) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this._listeners.delete(check);
        reject(new Error(`gave up waiting for ${what} on the sink monitor (levels after ${from}: ` +
          `${this.levels.slice(from).slice(-20).map((v) => v.toFixed(4)).join(' ')})`));
      }, WAIT_LIMIT_MS);
      const check = () => {
        let run = 0;
        for (let i = from; i < this.levels.length; i++) {
          run = pred(this.levels[i]) ? run + 1 : 0;
          if (run >= blocks) {
            clearTimeout(timer);
            this._listeners.delete(check);
            resolve(i);
            return;
          }
        }
      };
      this._listeners.add(check);
      check();
    });
  }

  // Half a second of silence, then of sound: the quietest test tone has an RMS near 0.07.
  waitForSilence(from) {
    return this.waitForRun('silence', from, 10, (v) => v < 0.001);
  }

  waitForSound(from) {
    return this.waitForRun('sound', from, 10, (v) => v > 0.02);
  }

  close() {
    if (this.proc.exitCode === null) this.proc.kill('SIGTERM');
  }
}

// ---- the program ------------------------------------------------------------------------------

// The environment the program runs in: the private home and its folders, and the sink.
export function programEnv(home, sink) {
  return {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_STATE_HOME: path.join(home, '.local', 'state'),
    // Nothing leaves the machine: the book catalogue's address is a closed loopback port.
    VANTOLI_BOOKS_DB_URL: 'http://127.0.0.1:9/books_db.json',
    QT_QPA_PLATFORM: 'offscreen',
    ...sink.env(),
  };
}

// A second start of the program on the same home: it hands its files to the running one and
// ends. Resolves with its exit and what it wrote.
export function secondStart({ home, sink, files }) {
  return new Promise((resolve) => {
    const proc = spawn(PROGRAM, ['--play_file', ...files], { cwd: home, env: programEnv(home, sink), stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    proc.stdout.on('data', (d) => { output += d.toString(); });
    proc.stderr.on('data', (d) => { output += d.toString(); });
    proc.on('exit', (code, signal) => resolve({ code, signal, output }));
  });
}

export class Program {
  // `files`: played at the start (none: the program starts with what it had stored).
  constructor({ home, port, sink, files = [] }) {
    this.port = port;
    this.base = `http://127.0.0.1:${port}`;
    this.output = '';
    const args = ['--ui', 'web', '--host', '127.0.0.1', '--port', String(port)];
    if (files.length) args.push('--play_file', ...files);
    this.proc = spawn(PROGRAM, args, {
      cwd: home,
      env: programEnv(home, sink),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    const keep = (d) => { this.output += d.toString(); };
    this.proc.stdout.on('data', keep);
    this.proc.stderr.on('data', keep);
  }

  async waitReady() {
    let gone = false;
    this.exited.then(() => { gone = true; });
    await waitUntil(`the program to answer ${this.base}/api/v1/ping`, () => {
      if (gone) throw new Error(`the program ended before it served:\n${this.output}`);
      return this._pinged;
    }, {
      poll: async () => {
        try {
          const r = await fetch(`${this.base}/api/v1/ping`);
          const body = await r.json();
          this._pinged = r.status === 200 && body.ok === true;
        } catch {
          // Not listening yet: the next attempt follows the connection refusal.
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
      },
    });
  }

  // SIGTERM runs the ordinary quit: exit status 0 within 10 s, else it is killed and the
  // returned status tells why.
  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return this.exited;
    this.proc.kill('SIGTERM');
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve(null), 10000); });
    const result = await Promise.race([this.exited, late]);
    clearTimeout(timer);
    if (result === null) {
      this.proc.kill('SIGKILL');
      await this.exited;
      return { code: null, signal: 'SIGKILL', late: true };
    }
    return result;
  }
}

// ---- the browser ------------------------------------------------------------------------------

export async function launchBrowser(profileDir) {
  // Chromium puts its single-instance socket in a folder under TMPDIR and will not start when
  // that socket's path is longer than a Unix socket address holds (108 bytes): a long TMPDIR
  // must not fail the pages, so the browser gets a short temporary folder of its own.
  const browserTmp = fs.mkdtempSync('/tmp/vw-');
  // This machine's network is closed: without these, Chromium keeps trying to reach its
  // vendor's services.
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  // Chromium will not start as root with its sandbox on; any other user keeps it.
  if (process.getuid?.() === 0) args.unshift('--no-sandbox');
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath: CHROMIUM,
      headless: true,
      userDataDir: profileDir,
      env: { ...process.env, TMPDIR: browserTmp },
      args,
    });
  } catch (e) {
    fs.rmSync(browserTmp, { recursive: true, force: true });
    throw e;
  }
  browser.on('disconnected', () => fs.rmSync(browserTmp, { recursive: true, force: true }));
  return browser;
}

// Every WebSocket frame a page receives and sends, read through the DevTools protocol, with
// waits on the frames to come.
export class FrameLog {
  static async attach(page) {
    const log = new FrameLog();
    const cdp = await page.createCDPSession();
    await cdp.send('Network.enable');
    cdp.on('Network.webSocketCreated', (e) => { log.sockets.push(e.url); log._notify(); });
    cdp.on('Network.webSocketHandshakeResponseReceived', (e) => { log.handshakes.push(e.response.status); log._notify(); });
    cdp.on('Network.webSocketClosed', () => { log.closed += 1; log._notify(); });
    cdp.on('Network.webSocketFrameReceived', (e) => {
      let msg = null;
      try { msg = JSON.parse(e.response.payloadData); } catch { msg = { type: '(not json)', raw: e.response.payloadData }; }
      log.received.push({ at: Date.now(), ...msg });
      log._notify();
    });
    cdp.on('Network.webSocketFrameSent', (e) => {
      let msg = null;
      try { msg = JSON.parse(e.response.payloadData); } catch { msg = { raw: e.response.payloadData }; }
      log.sent.push(msg);
      log._notify();
    });
    cdp.on('Network.responseReceived', (e) => {
      log.responses.push({ url: e.response.url, status: e.response.status, method: log._methods.get(e.requestId) });
      log._notify();
    });
    cdp.on('Network.requestWillBeSent', (e) => { log._methods.set(e.requestId, e.request.method); });
    cdp.on('Network.loadingFailed', (e) => { log.failures.push(e.errorText); log._notify(); });
    log.cdp = cdp;
    return log;
  }

  constructor() {
    this.received = [];
    this.sent = [];
    this.sockets = [];
    this.handshakes = [];
    this.responses = [];
    this.failures = [];
    this.closed = 0;
    this._methods = new Map();
    this._listeners = new Set();
  }

  _notify() {
    for (const l of [...this._listeners]) l();
  }

  // Resolves with the first frame at index `from` or later that `pred` accepts.
  frame(what, pred, from = 0) {
    return this.until(what, () => this.received.slice(from).find(pred));
  }

  until(what, check) {
    return new Promise((resolve, reject) => {
      const listener = () => {
        let v;
        try {
          v = check();
        } catch (e) {
          cleanup();
          reject(e);
          return;
        }
        if (v) {
          cleanup();
          resolve(v);
        }
      };
      const timer = setTimeout(() => {
        cleanup();
        const types = this.received.slice(-15).map((f) => f.type).join(', ');
        reject(new Error(`gave up waiting for ${what} (last frames: ${types})`));
      }, WAIT_LIMIT_MS);
      const cleanup = () => {
        clearTimeout(timer);
        this._listeners.delete(listener);
      };
      this._listeners.add(listener);
      listener();
    });
  }
}

// Resolves when the page's DOM satisfies `fn` (run in the page with `args`).
export function domState(page, what, fn, ...args) {
  return page.waitForFunction(fn, { timeout: WAIT_LIMIT_MS, polling: 'mutation' }, ...args)
    .catch((e) => { throw new Error(`gave up waiting for ${what}: ${e.message}`); });
}

// ---- waveform pixels --------------------------------------------------------------------------

// The strip as drawn: for every one of the 220 bars, its height in CSS pixels and whether it is
// drawn in the played colour (orange) or the rest colour (grey); and the bar the position handle
// stands on (found in the top rows, above every bar).
export async function readWaveBars(page) {
  return page.evaluate(() => {
    const canvas = document.getElementById('wave');
    const ctx = canvas.getContext('2d');
    const ratio = canvas.width / canvas.getBoundingClientRect().width;
    const W = canvas.width;
    const H = canvas.height;
    const img = ctx.getImageData(0, 0, W, H).data;
    const step = W / 220;
    const bars = [];
    for (let i = 0; i < 220; i++) {
      const x = Math.min(W - 1, Math.floor(i * step + Math.max(1, step - 2 * ratio) / 2));
      let grey = 0;
      let orange = 0;
      for (let y = 0; y < H; y++) {
        const o = (y * W + x) * 4;
        const [r, g, b] = [img[o], img[o + 1], img[o + 2]];
        if (r > 200 && g > 110 && g < 175 && b < 90) orange++;
        else if (Math.abs(r - g) < 8 && Math.abs(g - b) < 8 && r > 140 && r < 185) grey++;
      }
      bars.push({ height: Math.max(grey, orange) / ratio, played: orange > grey });
    }
    let handleBar = -1;
    for (let x = 0; x < W; x++) {
      const o = (2 * W + x) * 4;
      if (img[o] < 150 && img[o + 1] < 150 && img[o + 2] < 150) { handleBar = Math.floor(x / step); break; }
    }
    return { bars, handleBar };
  });
}

export function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s.length ? s[Math.floor(s.length / 2)] : 0;
}

// ---- a page from another origin ---------------------------------------------------------------

// A server on another loopback port whose page tries to reach the program: a WebSocket to it and
// a command POST, as a hostile site a listener visits could.
export function serveForeignPage(targetBase) {
  const wsUrl = targetBase.replace(/^http/, 'ws') + '/ws';
  const html = `<!doctype html><html><head><meta charset="utf-8"><title>elsewhere</title></head><body><script>
    window.result = { opened: false, messages: 0, closed: false, posted: false };
    const ws = new WebSocket(${JSON.stringify(wsUrl)});
    ws.onopen = () => { window.result.opened = true; };
    ws.onmessage = () => { window.result.messages += 1; };
    ws.onclose = (e) => { window.result.closed = true; window.result.code = e.code; };
    fetch(${JSON.stringify(targetBase + '/api/v1/command')}, { method: 'POST', mode: 'no-cors',
      headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ cmd: 'CMD_STOP' }) })
      .then(() => { window.result.posted = true; }, () => { window.result.posted = true; });
  </script></body></html>`;
  const srv = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve(srv)));
}

// ---- the whole set-up of one test file --------------------------------------------------------

export async function startSession(name) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), `vantoli-web-${name}-`));
  for (const d of ['.config', '.cache', '.local/share', '.local/state', 'audio', 'chromium']) {
    fs.mkdirSync(path.join(home, d), { recursive: true });
  }
  const session = { home, program: null, browser: null, sink: null, recorder: null };
  try {
    session.files = generateTracks(path.join(home, 'audio'));
    session.sink = new Sink();
    session.recorder = new MonitorRecorder(session.sink);
    const port = await freePort();
    session.program = new Program({ home, port, sink: session.sink, files: session.files });
    await session.program.waitReady();
    session.browser = await launchBrowser(path.join(home, 'chromium'));
  } catch (e) {
    await endSession(session).catch(() => {});
    throw e;
  }
  return session;
}

// Closes the browser, stops the program and removes the folder; returns the program's exit.
export async function endSession(session) {
  if (session.browser) await session.browser.close().catch(() => {});
  let exit = null;
  if (session.program) exit = await session.program.stop();
  if (session.recorder) session.recorder.close();
  if (session.sink) session.sink.close();
  fs.rmSync(session.home, { recursive: true, force: true });
  return exit;
}

export function saveScreenshot(page, name) {
  fs.mkdirSync(ARTIFACT_DIR, { recursive: true });
  const file = path.join(ARTIFACT_DIR, name);
  return page.screenshot({ path: file }).then(() => file);
}
