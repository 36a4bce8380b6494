// The cost of watching: CPU time of the program's own process (the web view decodes elsewhere)
// while it relays a stream of about 8 Mbit/s of segments (the size of a 1080p stream; the
// picture is small, the segments padded) from the fake's HLS host through its proxy. Reference:
// the same segments fetched directly over HTTPS by a plain client in the same run. The stream
// is long enough that no segment address comes round again while it is measured.
//   node bench/program/watching.mjs [seconds to measure, default 60]
import path from 'node:path';
import { spawn } from 'node:child_process';
import { figure, fmt, liveChannel, programEnv, signIn, sleep, startDisplay, startFake, startProgram, startReady, tempDir, treeCpu, until } from './lib.mjs';

const SECONDS = Number(process.argv[2] || 60);
const BYTES_PER_SEGMENT = 2000000; // 2 s segments at 8 Mbit/s
const login = 'watchchan';

async function direct(fake, urls) {
  const script = `
    const https = require('https'); const fs = require('fs');
    const agent = new https.Agent({ keepAlive: true, ca: fs.readFileSync(process.argv[1]) });
    const urls = JSON.parse(process.argv[2]);
    const get = (u) => new Promise((ok, bad) => https.get(u, { agent }, (r) => { let n = 0; r.on('data', (d) => { n += d.length; }); r.on('end', () => ok(n)); }).on('error', bad));
    (async () => { const c0 = process.cpuUsage(); let bytes = 0; for (const u of urls) bytes += await get(u);
      const c = process.cpuUsage(c0); console.log(JSON.stringify({ bytes, cpu_s: (c.user + c.system) / 1e6 })); agent.destroy(); })();`;
  const child = spawn('node', ['-e', script, fake.info.ca, JSON.stringify(urls)], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  await new Promise((r) => child.once('exit', r));
  return JSON.parse(out.trim());
}

const fake = await startFake();
const x = await startDisplay();
try {
  const stream = await liveChannel(fake, login, { name: 'watch', live: Math.ceil(SECONDS / 2) + 12, segment_bytes: BYTES_PER_SEGMENT });
  const home = tempDir('watch');
  signIn(home);
  const p = await startReady({ display: x.display, home, env: programEnv(fake, { QEL_TEST_CONNECT: login, QEL_TEST_PROBE: '1' }) });
  let measured;
  try {
    await until(() => p.find(/^js log: probe first frame at/), 60000, 'the first frame');
    await sleep(5000); // past the start-up burst of the player's buffer
    await fake.clearRequests();
    console.log(`measuring: program pid ${p.pid}`);
    const c0 = treeCpu(p.pid);
    const t0 = Date.now();
    await sleep(SECONDS * 1000);
    const c1 = treeCpu(p.pid);
    const wall = (Date.now() - t0) / 1000;
    const segs = (await fake.requests()).filter((r) => /^\/hls\/watch\/live\/\d+\.ts$/.test(r.path));
    const playing = p.findAll(/^js log: hls error/).length;
    measured = { main: c1.main - c0.main, web: c1.web - c0.web, wall, segs: segs.length, errors: playing };
  } finally {
    await p.stop();
  }
  const urls = [];
  for (let i = 0; i < measured.segs; i++) urls.push(stream.live[i % stream.live.length]);
  const ref = await direct(fake, urls);
  const mbit = (ref.bytes * 8) / 1e6 / measured.wall;
  const pct = (measured.main / measured.wall) * 100;
  const refPct = (ref.cpu_s / measured.wall) * 100;
  console.log(`program: ${fmt(measured.main, 2)} s CPU over ${fmt(measured.wall, 1)} s of playing, ${measured.segs} segments ` +
    `(${fmt(mbit, 1)} Mbit/s); web view ${fmt(measured.web, 1)} s; player errors logged ${measured.errors}`);
  console.log(`direct fetch of the same ${measured.segs} segments (${fmt(ref.bytes / 1e6, 1)} MB): ${fmt(ref.cpu_s, 2)} s CPU`);
  figure(`cost of watching ${fmt(mbit, 1)} Mbit/s: program ${fmt(pct, 2)} % of one core (${fmt((measured.main / measured.wall) * 60, 2)} s CPU a minute; ` +
    `goal < 1 %); reference direct fetch of the same segments ${fmt(refPct, 2)} % (${fmt((ref.cpu_s / measured.wall) * 60, 2)} s a minute)`);
} finally {
  x.stop();
  fake.stop();
}
