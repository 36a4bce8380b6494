// The cost of watching: CPU time of the program's own process (the web view decodes elsewhere)
// while it relays a stream of about 8 Mbit/s of segments (the size of a 1080p stream; the
// picture is small, the segments padded) from the fake's HLS host through its proxy. Reference:
// the same segments fetched directly over HTTPS by a plain client in the same run. The stream
// is long enough that no segment address comes round again while it is measured.
//
// The same run then hides the video (it keeps playing, nothing draws it) and measures as long
// again: the difference is what drawing the moving picture costs the program's process, which
// under a display without a GPU is where the web view's frames are put on the screen. The page
// logs the video's time and decoded frames through both phases, and a picture of the window is
// saved once it plays, so a figure from a stalled player cannot pass for a cheap one.
//   node bench/program/watching.mjs [seconds to measure each phase, default 60]
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { figure, fmt, liveChannel, programEnv, signIn, sleep, startDisplay, startFake, startReady, tempDir, treeCpu, until } from './lib.mjs';

const SECONDS = Number(process.argv[2] || 60);
// Seconds from the video's first move to the measurement: the picture (3 s of playing) and the
// start-up burst of the player's buffer are over by then.
const SETTLE = 10;
const BYTES_PER_SEGMENT = 2000000; // 2 s segments at 8 Mbit/s
const login = 'watchchan';

// Page script: once the video moves, report its state every second; hide the video once the
// shown phase is over.
const pageScript = (hideAfterMs) => `(()=>{
const log=(s)=>{const a=document.createElement('a');a.href='qel://log?msg='+encodeURIComponent(s);
a.style.display='none';document.body.appendChild(a);a.click();a.remove()};
let started=0,hidden=false;
setInterval(()=>{const v=document.querySelector('video');if(!v)return;
if(!started){if(v.currentTime>0.2&&!v.paused)started=Date.now();else return}
const q=v.getVideoPlaybackQuality?v.getVideoPlaybackQuality():{};
const r=v.getBoundingClientRect();
log('watch state at '+Date.now()+' t='+v.currentTime.toFixed(2)+' frames='+(q.totalVideoFrames??-1)+
' dropped='+(q.droppedVideoFrames??-1)+' paused='+v.paused+' size='+Math.round(r.width)+'x'+Math.round(r.height)+' hidden='+hidden);
if(!hidden&&Date.now()-started>=${hideAfterMs}){hidden=true;v.style.visibility='hidden';log('watch hidden at '+Date.now())}
},1000)})()`;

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

// The video's reported state at or before `t` (epoch ms).
function stateAt(p, t) {
  let last;
  for (const m of p.findAll(/^js log: watch state at (\d+) t=([\d.]+) frames=(-?\d+) dropped=(-?\d+) paused=(\w+) size=(\S+)/)) {
    if (Number(m[1]) > t) break;
    last = { at: Number(m[1]), t: Number(m[2]), frames: Number(m[3]), dropped: Number(m[4]), paused: m[5] === 'true', size: m[6] };
  }
  return last;
}

// CPU of the program's process tree and the segments it fetched over `seconds`.
async function phase(fake, p, seconds) {
  await fake.clearRequests();
  const c0 = treeCpu(p.pid);
  const t0 = Date.now();
  await sleep(seconds * 1000);
  const c1 = treeCpu(p.pid);
  const t1 = Date.now();
  const segs = (await fake.requests()).filter((r) => /^\/hls\/watch\/live\/\d+\.ts$/.test(r.path)).length;
  const a = stateAt(p, t0);
  const b = stateAt(p, t1);
  return {
    main: c1.main - c0.main, web: c1.web - c0.web, network: c1.network - c0.network, wall: (t1 - t0) / 1000, t0, t1, segs,
    played: a && b ? b.t - a.t : NaN, frames: a && b ? b.frames - a.frames : NaN, size: b ? b.size : '?',
  };
}

const describe = (name, m) => `${name}: program ${fmt(m.main, 2)} s CPU over ${fmt(m.wall, 1)} s (${fmt((m.main / m.wall) * 100, 2)} %), ` +
  `web view ${fmt(m.web, 1)} s, its network ${fmt(m.network, 1)} s; ${m.segs} segments; video played ${fmt(m.played, 1)} s, ` +
  `${Number.isFinite(m.frames) && m.frames >= 0 ? m.frames : 'n/a'} frames decoded, shown at ${m.size}`;

const fake = await startFake();
const x = await startDisplay();
try {
  // Long enough for both phases, the settling and the margins, without a segment coming round.
  const stream = await liveChannel(fake, login, { name: 'watch', live: Math.ceil(SECONDS) + 20, segment_bytes: BYTES_PER_SEGMENT });
  const home = tempDir('watch');
  signIn(home);
  const script = path.join(home, 'watch.js');
  // The picture is taken once, 3 s into playing, before anything is measured.
  const picture = path.join(home, 'watching-playing.png');
  fs.writeFileSync(script, pageScript((SETTLE + SECONDS + 2) * 1000));
  const p = await startReady({ display: x.display, home,
    env: programEnv(fake, { QEL_TEST_CONNECT: login, QEL_TEST_PROBE: '1', QEL_TEST_SCRIPT: script,
      QEL_TEST_SNAPSHOT_WHEN_PLAYING: picture, QEL_TEST_PLAY_SECONDS: '3' }) });
  let shown;
  let hidden;
  try {
    // The page's clock and ours agree: both phases are placed from the page's first report.
    const moving = Number((await until(() => p.find(/^js log: watch state at (\d+)/), 60000, `the video to move (log in ${p.dir})`))[1]);
    await until(() => p.find(/^test: playing snapshot (saved|failed)$/), 60000, 'the picture of the playing video');
    await sleep(Math.max(0, moving + SETTLE * 1000 - Date.now()));
    console.log(`measuring: program pid ${p.pid}`);
    shown = await phase(fake, p, SECONDS);
    const hiddenAt = Number((await until(() => p.find(/^js log: watch hidden at (\d+)/), 30000, 'the video to be hidden'))[1]);
    if (hiddenAt < shown.t1) throw new Error('the video was hidden before the shown phase ended');
    await sleep(2000);
    hidden = await phase(fake, p, SECONDS);
  } finally {
    await p.stop();
  }
  // Player errors before and after the hiding, in log order.
  const errors = { shown: 0, hidden: 0 };
  let afterHiding = false;
  for (const l of p.lines()) {
    if (l.startsWith('js log: watch hidden at')) afterHiding = true;
    else if (l.startsWith('js log: hls error')) errors[afterHiding ? 'hidden' : 'shown'] += 1;
  }
  const urls = [];
  for (let i = 0; i < shown.segs; i++) urls.push(stream.live[i % stream.live.length]);
  const ref = await direct(fake, urls);
  const mbit = (ref.bytes * 8) / 1e6 / shown.wall;
  const pct = (m) => (m.main / m.wall) * 100;
  const refPct = (ref.cpu_s / shown.wall) * 100;
  console.log(describe('shown', shown));
  console.log(describe('hidden', hidden));
  console.log(`player errors logged: ${errors.shown} before the hiding, ${errors.hidden} after; picture while playing: ` +
    `${fs.existsSync(picture) ? picture : 'not saved'}`);
  // The engine may stop decoding a video nobody can see; the program relays the same segments.
  if (!(hidden.frames > 0)) console.log('the web view decoded no frames of the hidden video (the segments were still fetched)');
  console.log(`direct fetch of the same ${shown.segs} segments (${fmt(ref.bytes / 1e6, 1)} MB): ${fmt(ref.cpu_s, 2)} s CPU`);
  const stalled = !(shown.played > SECONDS * 0.8 && hidden.played > SECONDS * 0.8);
  if (stalled) console.log('the video did not play on through both phases: the figures below are not comparable');
  figure(`cost of watching ${fmt(mbit, 1)} Mbit/s: program ${fmt(pct(shown), 2)} % of one core (${fmt((shown.main / shown.wall) * 60, 2)} s CPU a minute; ` +
    `goal < 1 %), ${fmt(pct(hidden), 2)} % with the video hidden; reference direct fetch of the same segments ${fmt(refPct, 2)} % ` +
    `(${fmt((ref.cpu_s / shown.wall) * 60, 2)} s a minute)${stalled ? '; VIDEO STALLED' : ''}`);
} finally {
  x.stop();
  fake.stop();
}
