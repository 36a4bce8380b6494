// Hunts starts that never show a picture: starts the test build N times (default 20) on a live
// channel with a tracing page script (trace_page.js: every source-buffer append and the buffered
// ranges after it, the element's state each second, the proxied requests with their times) and
// GStreamer's log (GST_DEBUG, default "2"; HUNT_GST to change it). A start without a first frame
// within 60 s is reported with what was seen, the stacks of its processes (gdb), and its data
// folder is kept in build/hunt/; a start that recovered through the player's ladder is kept too.
// A page that says nothing for 12 s (the web view's media back end holding its main thread) has
// its page process's stacks taken then, before the shell's watch ends it; a start that needed
// the shell's reload is kept too. HUNT_FRESH=1 gives every start a stream that has just begun,
// HUNT_LIVE its number of segments (default 8), HUNT_POLL=1 the program tests' poll of the
// element. Run it beside a loaded machine (the browser tests in a loop): on a quiet one the
// faults it looks for are rare.
//   node bench/program/start_hunt.mjs [runs]
import { execSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { buildDir, liveChannel, programEnv, signIn, startDisplay, startFake, describeHang, startReady, tempDir, until } from './lib.mjs';
const RUNS = Number(process.argv[2] || 20);
const login = 'benchchan';
const trace = fs.readFileSync(new URL('./trace_page.js', import.meta.url), 'utf8');
const keep = path.join(buildDir, 'hunt');
fs.mkdirSync(keep, { recursive: true });
const file = path.join(tempDir('hunt'), 'trace.js'); fs.writeFileSync(file, trace);
const fake = await startFake();
const x = await startDisplay();
let hangs = 0, ok = 0, noready = 0, frozen = 0, reloads = 0;
const FROZEN_MS = 12000;
// HUNT_POLL=1: the shell reads the element's state every 250 ms from outside the page, as the
// program tests' picture of the playing video does.
const poll = (home) => (process.env.HUNT_POLL === '1' ? { QEL_TEST_SNAPSHOT_WHEN_PLAYING: path.join(home, 'playing.png'), QEL_TEST_PLAY_SECONDS: '30' } : {});
// When the page last said anything in the boot log (a "js log" line, the trace's included).
const lastWord = (p) => {
  let last = p.started;
  try {
    for (const l of fs.readFileSync(path.join(p.dir, 'PlivonChat', 'qel-boot.log'), 'utf8').split('\n')) {
      const m = /^(\S+Z) \[\d+\] js log: /.exec(l);
      if (m) last = Math.max(last, Date.parse(m[1]));
    }
  } catch { /* no log yet */ }
  return last;
};
function stacks(p, home, tag, ui = false) {
  try {
    const kids = execSync(`pgrep -g ${p.pid} -f WebKitWebProcess || true`).toString().trim().split('\n').filter(Boolean);
    for (const k of kids) fs.writeFileSync(path.join(home, `${tag}stack-${k}.txt`), execSync(`timeout 60 gdb -p ${k} -batch -ex 'thread apply all bt' 2>&1 || true`, { maxBuffer: 64 << 20 }).toString());
    if (ui) fs.writeFileSync(path.join(home, `${tag}stack-ui.txt`), execSync(`timeout 60 gdb -p ${p.pid} -batch -ex 'thread apply all bt' 2>&1 || true`, { maxBuffer: 64 << 20 }).toString());
  } catch (e) { console.log('stacks: ' + e); }
}
try {
  // HUNT_FRESH=1: every start gets a stream of its own that has just begun, its playlist still
  // short, as each program test's stream is; otherwise all share one that has long been live.
  const fresh = process.env.HUNT_FRESH === '1';
  const stream = (i) => liveChannel(fake, login, { name: fresh ? `frame${i}` : 'frame', live: Number(process.env.HUNT_LIVE || 8) });
  await stream(0);
  for (let i = 0; i < RUNS; i++) {
    if (fresh && i > 0) await stream(i);
    const home = tempDir('hunt'); signIn(home);
    const gst = path.join(home, 'gst.log');
    let p;
    try {
      p = await startReady({ display: x.display, home, env: programEnv(fake, { QEL_TEST_CONNECT: login, QEL_TEST_PROBE: '1', QEL_TEST_SCRIPT: file, ...poll(home), GST_DEBUG: process.env.HUNT_GST || '2', GST_DEBUG_FILE: gst, GST_DEBUG_NO_COLOR: '1' }) });
    } catch (e) { noready++; console.log(`run ${i+1}: NO READY ${home}`); continue; }
    try {
      let stacked = false;
      const f = await until(async () => {
        const got = p.find(/^js log: probe first frame at (\d+)/);
        if (got) return got;
        if (!stacked && Date.now() - lastWord(p) > FROZEN_MS) { stacked = true; frozen++; console.log(`run ${i+1}: page silent for ${FROZEN_MS / 1000} s, stacks taken`); stacks(p, home, 'silent-'); }
        return undefined;
      }, 60000, 'frame');
      const reload = p.lines().filter((l) => /the page stopped answering|loading the page again/.test(l));
      if (reload.length) { reloads++; console.log(`run ${i+1}: RELOADED: ${reload.join(' ; ')}`); fs.cpSync(home, path.join(keep, `reload-${Date.now()}`), { recursive: true, filter: (s) => !s.includes('/xdg/') }); }
      ok++; const st = p.lines().filter((l) => /start stalled|stall recovery|recover/.test(l)); console.log(`run ${i+1}: frame ok at ${Number(f[1]) - p.started} ms${st.length ? ' after ' + st.join(' ; ') : ''}`); if (st.length) fs.cpSync(home, path.join(keep, `recovered-${Date.now()}`), { recursive: true, filter: (s) => !s.includes('/xdg/') });
    } catch (e) {
      hangs++;
      console.log(`run ${i+1}: ` + await describeHang(p, 'no first frame in 60 s'));
      stacks(p, home, '', true);
      fs.cpSync(home, path.join(keep, `hang-${Date.now()}`), { recursive: true, filter: (s) => !s.includes('/xdg/') });
    } finally { await p.stop(); }
  }
} finally { x.stop(); fake.stop(); }
console.log(`ok ${ok} hangs ${hangs} noready ${noready} silent ${frozen} reloaded ${reloads}`);
