// Shared parts of the whole-program benchmarks: the loopback fake service, a display of their
// own, the program's test build started with a fresh data folder, its boot log, and the CPU
// time and memory of a process with everything it started (the web view's processes).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
export const buildDir = path.resolve(root, process.env.QEL_BUILD_DIR || 'build');
export const programBin = path.join(buildDir, 'app', 'plivon-chat-test');
const TICKS = 100; // clock ticks a second in /proc (CLK_TCK on Linux)
const PAGE = 4096;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits for `probe()` to give something other than undefined/false, polling every 20 ms.
export async function until(probe, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await probe();
    if (v !== undefined && v !== false && v !== null) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

export function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  if (!s.length) return NaN;
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

export function tempDir(tag) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `qel-bench-${tag}-`));
}

// The fake service, with the calls the benchmarks use.
export async function startFake() {
  const child = spawn('node', [path.join(root, 'tests/fake-service/fake.js')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const info = await new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) resolve(JSON.parse(buf.slice(0, nl)));
    });
    child.once('exit', (code) => reject(new Error(`fake service ended with ${code}`)));
  });
  const base = `http://127.0.0.1:${info.http}/__fake/`;
  const call = async (method, name, body) => {
    const r = await fetch(base + name, {
      method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    if (!r.ok) throw new Error(`fake ${method} ${name}: ${r.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  return {
    info,
    httpsBase: `https://localhost:${info.https}`,
    control: call,
    route: (method, p, answer) => call('POST', 'route', { method, path: p, ...answer }),
    requests: () => call('GET', 'requests'),
    clearRequests: () => call('DELETE', 'requests'),
    stop: () => { child.stdin.end(); child.kill('SIGTERM'); },
  };
}

// A channel that the viewer follows, offline or live with a stream from the fake's HLS host.
// A boot-log line's message: the line without its "<UTC time> [<pid>] " prefix.
const LOG_PREFIX = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[\d+\] /;
export function logMessage(line) {
  const m = LOG_PREFIX.exec(line);
  return m ? line.slice(m[0].length) : line;
}

export async function offlineChannel(fake, login) {
  await fake.route('GET', '/helix/users', { json: { data: [{ id: '4242', login, display_name: login, profile_image_url: '' }] } });
  await fake.route('GET', '/helix/streams', { json: { data: [] } });
  await fake.route('GET', '/helix/channels/followed', { json: { data: [{ broadcaster_id: '4242', broadcaster_login: login, broadcaster_name: login }] } });
}

export async function liveChannel(fake, login, stream) {
  const s = await fake.control('POST', 'hls/stream', { live: 8, ads: 0, window: 6, clock_from_first_request: true, ...stream });
  await fake.route('GET', '/helix/users', { json: { data: [{ id: '4242', login, display_name: login, profile_image_url: '' }] } });
  await fake.route('GET', '/helix/streams', { json: { data: [{ id: '9001', user_id: '4242', user_login: login, user_name: login,
    game_name: 'Testing', type: 'live', title: 'Bench', viewer_count: 7, started_at: '2026-12-15T18:00:00Z' }] } });
  await fake.route('GET', '/helix/channels/followed', { json: { data: [{ broadcaster_id: '4242', broadcaster_login: login, broadcaster_name: login }] } });
  await fake.control('POST', 'gql/op', { operationName: 'PlaybackAccessToken',
    json: { data: { streamPlaybackAccessToken: { value: JSON.stringify({ channel: login }), signature: '5ig' } } } });
  const master = '#EXTM3U\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-STREAM-INF:BANDWIDTH=8000000,RESOLUTION=1920x1080,' +
    `CODECS="avc1.42c00d,mp4a.40.2",VIDEO="chunked"\n${s.media}\n`;
  await fake.route('GET', `/api/channel/hls/${login}.m3u8`, { status: 200, body: master,
    headers: [['Content-Type', 'application/vnd.apple.mpegurl']] });
  return s;
}

// An X display of our own for as long as the benchmark runs.
export async function startDisplay() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1024x900x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const n = await new Promise((resolve, reject) => {
    let buf = '';
    child.stdio[3].on('data', (d) => { buf += d; if (buf.includes('\n')) resolve(buf.trim()); });
    child.once('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
  return { display: `:${n}`, stop: () => child.kill('SIGTERM') };
}

// Starts `bin` in a process group of its own with a data folder and, unless `cache` names a
// shared one, fresh XDG folders (the web view keeps its caches there).
export function startProgram({ display, env = {}, home, cache, bin = programBin, args = [] }) {
  const dir = home || tempDir('run');
  const xdg = {
    XDG_DATA_HOME: path.join(dir, 'xdg', 'data'),
    XDG_CONFIG_HOME: path.join(dir, 'xdg', 'config'),
    XDG_CACHE_HOME: cache || path.join(dir, 'xdg', 'cache'),
  };
  const out = fs.openSync(path.join(dir, 'out.log'), 'w');
  const started = Date.now();
  const child = spawn(bin, args, {
    detached: true,
    stdio: ['ignore', out, out],
    env: { ...process.env, DISPLAY: display, LOCALAPPDATA: dir, WEBKIT_DISABLE_DMABUF_RENDERER: '1',
      QEL_TEST_TIMES: '1', ...xdg, ...env },
  });
  fs.closeSync(out);
  const bootLog = path.join(dir, 'PlivonChat', 'qel-boot.log');
  // Each boot-log line is read as its message, without the time and process id in front of it.
  const lines = () => {
    try { return fs.readFileSync(bootLog, 'utf8').split('\n').map(logMessage); } catch { return []; }
  };
  return {
    child, pid: child.pid, dir, started, lines,
    output: () => fs.readFileSync(path.join(dir, 'out.log'), 'utf8'),
    // The first boot-log line matching `re`, as its match.
    find: (re) => { for (const l of lines()) { const m = re.exec(l); if (m) return m; } return undefined; },
    findAll: (re) => lines().map((l) => re.exec(l)).filter(Boolean),
    stop: async () => {
      try { process.kill(-child.pid, 'SIGTERM'); } catch { /* gone */ }
      const end = Date.now() + 3000;
      while (child.exitCode === null && child.signalCode === null && Date.now() < end) await sleep(20);
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
    },
  };
}

// Starts the program as startProgram does and waits for the page's "ready". A start that never
// gets there is a fault of the program, not noise: it is not started again. The benchmark fails
// with what could be seen at that moment (does the local server answer, which processes run,
// the end of the boot log), so the hang can be looked into.
export async function startReady(opts, { limitMs = 30000 } = {}) {
  const p = startProgram(opts);
  try {
    await until(() => p.find(/^test: at \d+ worker got Ready$/), limitMs, '"ready"');
    return p;
  } catch (e) {
    console.log(await describeHang(p, `no "ready" within ${limitMs / 1000} s`));
    await p.stop();
    throw e;
  }
}

// What a start that hangs shows from outside, in a few lines.
export async function describeHang(p, what) {
  const port = (p.find(/^proxy http:\/\/127\.0\.0\.1:(\d+)$/) || [])[1];
  let server = 'no port';
  if (port) {
    try {
      const r = await fetch(`http://127.0.0.1:${port}/index.html`, { signal: AbortSignal.timeout(2000) });
      server = `answers ${r.status}`;
    } catch (err) { server = `does not answer (${err.name})`; }
  }
  const procs = processTree(p.pid).map((t) => `${t.name} ${fmt(t.cpu, 1)} s`).join(', ');
  const tail = p.lines().filter(Boolean).slice(-25).map((l) => `  | ${l}`).join('\n');
  return `HANG: ${what} (local server ${server}; processes ${procs}; files in ${p.dir}); the boot log ends:\n${tail}`;
}

// Signed in with a plain token, as a settings file written by hand reads.
export function signIn(dir) {
  fs.mkdirSync(path.join(dir, 'PlivonChat'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'PlivonChat', 'config.json'),
    JSON.stringify({ twitch: { clientId: 'cid', oauthToken: 'tok-bench', username: 'viewer', tvToken: '' } }));
}

export function programEnv(fake, extra = {}) {
  return {
    QEL_TEST_SERVICE_BASE: fake.httpsBase,
    QEL_TEST_CHAT_PORT: String(fake.info.chat),
    QEL_TEST_CA_FILE: fake.info.ca,
    QEL_TEST_PROXY_ALLOW: 'localhost',
    ...extra,
  };
}

function stat(pid) {
  try {
    const s = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = s.lastIndexOf(')');
    const f = s.slice(close + 2).split(' ');
    return { pid, name: s.slice(s.indexOf('(') + 1, close), ppid: Number(f[1]), cpu: (Number(f[11]) + Number(f[12])) / TICKS };
  } catch {
    return null;
  }
}

// The process and every process under it, with name and CPU seconds so far.
export function processTree(pid) {
  const all = [];
  for (const e of fs.readdirSync('/proc')) if (/^\d+$/.test(e)) { const s = stat(Number(e)); if (s) all.push(s); }
  const out = [];
  const want = new Set([pid]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const s of all) if (!want.has(s.pid) && want.has(s.ppid)) { want.add(s.pid); grew = true; }
  }
  for (const s of all) if (want.has(s.pid)) out.push(s);
  return out;
}

// Resident and proportional memory of one process, in MB.
export function memory(pid) {
  try {
    const t = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const kb = (k) => Number((new RegExp(`^${k}:\\s+(\\d+)`, 'm').exec(t) || [0, 0])[1]);
    return { rss: kb('Rss') / 1024, pss: kb('Pss') / 1024 };
  } catch {
    try {
      const f = fs.readFileSync(`/proc/${pid}/statm`, 'utf8').split(' ');
      return { rss: (Number(f[1]) * PAGE) / 1048576, pss: NaN };
    } catch { return { rss: 0, pss: 0 }; }
  }
}

// Memory of a process tree, in MB, summed, and by process name.
export function treeMemory(pid) {
  const by = {};
  let rss = 0;
  let pss = 0;
  for (const p of processTree(pid)) {
    const m = memory(p.pid);
    rss += m.rss;
    pss += m.pss;
    by[p.name] = (by[p.name] || 0) + m.rss;
  }
  return { rss, pss, by };
}

// CPU seconds of a process tree by role: the program itself, its web-view processes, others.
export function treeCpu(pid) {
  const out = { main: 0, web: 0, network: 0, other: 0, total: 0 };
  for (const p of processTree(pid)) {
    const role = p.pid === pid ? 'main' : /WebProces/.test(p.name) ? 'web' : /NetworkPr/.test(p.name) ? 'network' : 'other';
    out[role] += p.cpu;
    out.total += p.cpu;
  }
  return out;
}

export function cpuSince(a, b, seconds) {
  const pct = {};
  for (const k of Object.keys(b)) pct[k] = ((b[k] - (a[k] || 0)) / seconds) * 100;
  return pct;
}

// One line per figure, picked up by scripts/bench for its summary.
export function figure(text) {
  console.log(`figure: ${text}`);
}

export const fmt = (x, d = 0) => (Number.isFinite(x) ? x.toFixed(d) : 'n/a');
