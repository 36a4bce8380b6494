// Hunts starts that never show a picture: starts the test build N times (default 20) on a live
// channel with a tracing page script (trace_page.js: every source-buffer append and the buffered
// ranges after it, the element's state each second, the proxied requests with their times) and
// GStreamer's log (GST_DEBUG, default "2"; HUNT_GST to change it). A start without a first frame
// within 60 s is reported with what was seen, the stacks of its processes (gdb), and its data
// folder is kept in build/hunt/; a start that recovered through the player's ladder is kept too.
// Run it beside a loaded machine (the browser tests in a loop): on a quiet one the faults it
// looks for are rare.
//   node bench/program/start_hunt.mjs [runs]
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
let hangs = 0, ok = 0, noready = 0;
try {
  await liveChannel(fake, login, { name: 'frame' });
  for (let i = 0; i < RUNS; i++) {
    const home = tempDir('hunt'); signIn(home);
    const gst = path.join(home, 'gst.log');
    let p;
    try {
      p = await startReady({ display: x.display, home, env: programEnv(fake, { QEL_TEST_CONNECT: login, QEL_TEST_PROBE: '1', QEL_TEST_SCRIPT: file, GST_DEBUG: process.env.HUNT_GST || '2', GST_DEBUG_FILE: gst, GST_DEBUG_NO_COLOR: '1' }) });
    } catch (e) { noready++; console.log(`run ${i+1}: NO READY ${home}`); continue; }
    try {
      const f = await until(() => p.find(/^js log: probe first frame at (\d+)/), 60000, 'frame');
      ok++; const st = p.lines().filter((l) => /start stalled|stall recovery|recover/.test(l)); console.log(`run ${i+1}: frame ok at ${Number(f[1]) - p.started} ms${st.length ? ' after ' + st.join(' ; ') : ''}`); if (st.length) fs.cpSync(home, path.join(keep, `recovered-${Date.now()}`), { recursive: true, filter: (s) => !s.includes('/xdg/') });
    } catch (e) {
      hangs++;
      console.log(`run ${i+1}: ` + await describeHang(p, 'no first frame in 60 s'));
      try {
        const { execSync } = await import('node:child_process');
        const kids = execSync(`pgrep -g ${p.pid} -f WebKitWebProcess || true`).toString().trim().split('\n').filter(Boolean);
        for (const k of kids) fs.writeFileSync(path.join(home, `stack-${k}.txt`), execSync(`timeout 60 gdb -p ${k} -batch -ex 'thread apply all bt' 2>&1 || true`, { maxBuffer: 64 << 20 }).toString());
        fs.writeFileSync(path.join(home, 'stack-ui.txt'), execSync(`timeout 60 gdb -p ${p.pid} -batch -ex 'thread apply all bt' 2>&1 || true`, { maxBuffer: 64 << 20 }).toString());
      } catch (e) { console.log('stacks: ' + e); }
      fs.cpSync(home, path.join(keep, `hang-${Date.now()}`), { recursive: true, filter: (s) => !s.includes('/xdg/') });
    } finally { await p.stop(); }
  }
} finally { x.stop(); fake.stop(); }
console.log(`ok ${ok} hangs ${hangs} noready ${noready}`);
