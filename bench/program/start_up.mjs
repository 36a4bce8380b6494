// Start-up: from process start to the page's "ready" and to the first followed channel shown,
// and the memory of the program with its web-view processes after 10 s idle. Reference: a bare
// web view in a window of the same size showing an empty page, measured the same way in the
// same run. Median of RUNS runs (default 5).
//   node bench/program/start_up.mjs [runs]
import path from 'node:path';
import { buildDir, figure, fmt, liveChannel, median, programEnv, signIn, sleep, startDisplay, startFake, startProgram, startReady, tempDir, treeMemory, until } from './lib.mjs';

const RUNS = Number(process.argv[2] || 5);
const IDLE_MS = 10000;

async function program(fake, display) {
  const home = tempDir('start');
  signIn(home);
  const p = await startReady({ display, home, env: programEnv(fake, { QEL_TEST_PROBE: '1' }) });
  try {
    const ready = await until(() => p.find(/^test: at (\d+) worker got Ready$/), 60000, '"ready"');
    const shown = await until(() => p.find(/^js log: probe follows shown at (\d+)/), 60000, 'the followed list');
    await sleep(IDLE_MS);
    return { ready: Number(ready[1]) - p.started, follows: Number(shown[1]) - p.started, mem: treeMemory(p.pid) };
  } finally {
    await p.stop();
  }
}

async function bare(display) {
  const p = startProgram({ display, bin: path.join(buildDir, 'bench', 'bare_webview') });
  try {
    await until(() => p.output().includes('bare ready'), 60000, 'the bare web view');
    await sleep(IDLE_MS);
    return { mem: treeMemory(p.pid) };
  } finally {
    await p.stop();
  }
}

const fake = await startFake();
const x = await startDisplay();
try {
  await liveChannel(fake, 'benchchan', { name: 'start' });
  const runs = [];
  const refs = [];
  for (let i = 0; i < RUNS; i++) {
    const r = await program(fake, x.display);
    const b = await bare(x.display);
    runs.push(r);
    refs.push(b);
    const by = Object.entries(r.mem.by).map(([k, v]) => `${k} ${fmt(v)}`).join(', ');
    const bby = Object.entries(b.mem.by).map(([k, v]) => `${k} ${fmt(v)}`).join(', ');
    console.log(`run ${i + 1}: ready ${r.ready} ms, followed list ${r.follows} ms, memory ${fmt(r.mem.rss)} MB resident ` +
      `(${fmt(r.mem.pss)} proportional; ${by}); bare web view ${fmt(b.mem.rss)} MB (${fmt(b.mem.pss)}; ${bby})`);
  }
  const ready = median(runs.map((r) => r.ready));
  const follows = median(runs.map((r) => r.follows));
  const mem = median(runs.map((r) => r.mem.rss));
  const ref = median(refs.map((r) => r.mem.rss));
  const pss = median(runs.map((r) => r.mem.pss));
  const refPss = median(refs.map((r) => r.mem.pss));
  figure(`start-up: "ready" ${fmt(ready)} ms, followed list ${fmt(follows)} ms from process start (goal "ready" < 1000 ms); ` +
    `memory after 10 s idle ${fmt(mem)} MB resident with the web view's processes (${fmt(pss)} proportional), ` +
    `reference bare web view ${fmt(ref)} MB (${fmt(refPss)}): ${fmt(mem - ref)} MB above (goal < 150 MB); median of ${RUNS}`);
} finally {
  x.stop();
  fake.stop();
}
