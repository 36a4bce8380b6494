// Chat flood: the fake chat server writes RATE realistic lines a second (default 1,000) for
// SECONDS (default 30) into the open channel of the real program. Figures: chat lines lost
// between the server and the page's store, the time from the server's write to the line's
// insertion into the store (p50, p99), the page's longest task while the flood runs, and the
// CPU of the program and its web-view processes. Reference: the same flood into a plain socket
// reader in the same run. The channel is offline, so no video plays beside the chat. The web
// view is told to trust the fake's certificate, and the fake serves every emote and badge image
// the lines name (a plain picture of the real size, cacheable), so the page loads each once, as
// it would from the real image hosts, instead of asking again for every line: the badge lists
// point at the fake, and a warm-up pass of the lines before the measured flood finds the image
// addresses the program builds (QEL_BENCH_NO_TRUST=1 leaves the certificate untrusted,
// QEL_BENCH_NO_IMAGES=1 leaves the images unanswered).
//   node bench/program/chat_flood.mjs [rate] [seconds]
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { buildDir, cpuSince, processTree, figure, fmt, offlineChannel, programEnv, signIn, sleep, startDisplay, startFake, startProgram, startReady, tempDir, treeCpu, treeMemory, until } from './lib.mjs';

const RATE = Number(process.argv[2] || 1000);
const SECONDS = Number(process.argv[3] || 30);
const login = 'floodchan';

// The benchmarks' realistic lines, in this channel, chat messages stamped for the probe.
function floodLines() {
  const raw = execFileSync(path.join(buildDir, 'bench', 'chat_lines_file'), ['2000'], { encoding: 'utf8' });
  return raw.split('\n').filter(Boolean).map((l) => {
    let line = l.replaceAll('#somestreamer', `#${login}`);
    if (line.includes(' PRIVMSG ')) line = line.replace(/;id=[0-9a-f-]{36};/, ';id=flood-{seq}-{ts};');
    return line;
  });
}

const lines = floodLines();
const IMAGES = !process.env.QEL_BENCH_NO_IMAGES;

// A plain RGBA picture of w x h pixels as PNG bytes.
function png(w, h, [r, g, b]) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const head = Buffer.alloc(13);
  head.writeUInt32BE(w, 0);
  head.writeUInt32BE(h, 4);
  head.set([8, 6, 0, 0, 0], 8);
  const row = Buffer.alloc(1 + w * 4);
  for (let x = 0; x < w; x++) row.set([r, g, b, 255], 1 + x * 4);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', head),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}
const EMOTE_PNG = png(56, 56, [240, 192, 64]).toString('base64'); // the emote hosts' 2x size
const BADGE_PNG = png(18, 18, [145, 71, 255]).toString('base64'); // the badges' 1x size

// Badge lists naming every badge of the lines, with their pictures on the fake's own host.
async function routeBadges(fake) {
  const sets = new Map();
  for (const l of lines) {
    const m = /(?:^@|;)badges=([^; ]*)/.exec(l);
    for (const b of m && m[1] ? m[1].split(',') : []) {
      const [set, version] = b.split('/');
      if (!sets.has(set)) sets.set(set, new Set());
      sets.get(set).add(version);
    }
  }
  const data = [...sets].map(([set, versions]) => ({ set_id: set, versions: [...versions].map((v) => ({ id: v,
    image_url_1x: `${fake.httpsBase}/bench-badges/${set}-${v}/1`, image_url_2x: `${fake.httpsBase}/bench-badges/${set}-${v}/2` })) }));
  await fake.route('GET', '/helix/chat/badges/global', { json: { data } });
  await fake.route('GET', '/helix/chat/badges', { json: { data: [] } });
}

// Every picture the page asked the fake for and got no answer for, answered from now on.
async function routeImages(fake) {
  const seen = new Set();
  for (const r of await fake.requests()) {
    if (r.method !== 'GET' || seen.has(r.path) || !/\/(emoticons|emote|bench-badges|badges)\//.test(r.path)) continue;
    seen.add(r.path);
    await fake.route('GET', r.path, { body_b64: /badges\//.test(r.path) ? BADGE_PNG : EMOTE_PNG,
      headers: [['Content-Type', 'image/png'], ['Cache-Control', 'public, max-age=86400']] });
  }
  return seen.size;
}

const total = Math.round(RATE * SECONDS);
let stamped = 0;
for (let i = 0; i < total; i++) if (lines[i % lines.length].includes('{seq}')) stamped++;

async function reference(fake) {
  const child = spawn('node', [path.join(path.dirname(new URL(import.meta.url).pathname), 'chat_reader.mjs'),
    String(fake.info.chat), fake.info.ca, String(stamped)], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  await until(() => out.includes('connected'), 10000, 'the reader');
  await sleep(200);
  const conns = await fake.control('GET', 'chat/connections');
  await fake.control('POST', 'chat/flood', { lines, rate: RATE, seconds: SECONDS, conn: conns[conns.length - 1].id });
  await new Promise((r) => child.once('exit', r));
  return JSON.parse(out.trim().split('\n').pop());
}

// With QEL_BENCH_PLAIN_LINES=1 the page's chat lines lose their entry animation, transitions and
// the blur of older lines, to tell what those cost in this software-rendered web view.
const PLAIN = process.env.QEL_BENCH_PLAIN_LINES === '1';
const PLAIN_STYLE = '.msg,.msg.highlight{animation:none!important;transition:none!important}.msg.fading{filter:none!important}';

async function program(fake, display) {
  const home = tempDir('flood');
  signIn(home);
  const extra = {};
  if (PLAIN) {
    const file = path.join(home, 'plain.js');
    fs.writeFileSync(file, `(()=>{const s=document.createElement('style');s.textContent=${JSON.stringify(PLAIN_STYLE)};document.head.appendChild(s)})()`);
    extra.QEL_TEST_SCRIPT = file;
  }
  if (IMAGES) await routeBadges(fake);
  const p = await startReady({ display, home, env: programEnv(fake, { QEL_TEST_CONNECT: login, QEL_TEST_PROBE: 'chat',
    ...(process.env.QEL_BENCH_NO_TRUST ? {} : { QEL_TEST_WEB_TRUST_CERT: fake.info.cert }), ...extra }) });
  try {
    // Signed in, the program joins once the server has welcomed it.
    const open = await until(async () => (await fake.control('GET', 'chat/connections'))
      .filter((c) => c.open && c.lines.includes('NICK viewer')).pop(), 60000, `the program's chat login (log in ${home})`);
    await fake.control('POST', 'chat/send', { conn: open.id, lines: [':tmi.twitch.tv 001 viewer :Welcome, GLHF!'] });
    const conn = await until(async () => (await fake.control('GET', 'chat/connections'))
      .filter((c) => c.open && c.lines.includes(`JOIN #${login}`)).pop(), 30000, `the program to join the chat (log in ${home})`);
    await until(() => p.find(/^js log: probe chat at/), 30000, 'the chat probe');
    let images = 0;
    if (IMAGES) {
      // The warm-up's lines carry other ids, so the probe does not count them.
      await fake.clearRequests();
      const warm = lines.map((l) => l.replace(';id=flood-{seq}', ';id=warm-{seq}'));
      await fake.control('POST', 'chat/flood', { lines: warm, rate: 1000, seconds: lines.length / 1000, conn: conn.id });
      await until(async () => (await fake.control('GET', 'chat/flood')).done, 60000, 'the warm-up');
      await sleep(1000);
      images = await routeImages(fake);
      await fake.clearRequests();
    }
    const settled = Date.now();
    await sleep(3000); // let the channel's start-up work settle
    const memBefore = treeMemory(p.pid);
    console.log(`flood starts: ${processTree(p.pid).map((t) => `${t.name} ${t.pid}`).join(', ')}`);
    const cpu0 = treeCpu(p.pid);
    const t0 = Date.now();
    await fake.control('POST', 'chat/flood', { lines, rate: RATE, seconds: SECONDS, conn: conn.id });
    await until(async () => (await fake.control('GET', 'chat/flood')).done, (SECONDS + 30) * 1000, 'the flood');
    const ended = Date.now();
    // Lines still on their way are late, not lost: wait until every one arrived or none came
    // for 5 s (at most 60 s).
    const report = () => p.findAll(/^js log: probe chat at (\d+) lines=(\d+) p50=(-?\d+) p99=(-?\d+) max=(\d+) late=([\d.]+)/)
      .map((m) => ({ at: Number(m[1]), lines: Number(m[2]), p50: Number(m[3]), p99: Number(m[4]), max: Number(m[5]), late: Number(m[6]) }));
    let seen = -1;
    let since = Date.now();
    await until(() => {
      const r = report().pop();
      if (r && r.lines !== seen) { seen = r.lines; since = Date.now(); }
      return (r && r.lines >= stamped) || Date.now() > since + 5000 || Date.now() > ended + 60000;
    }, 70000, 'the last lines');
    const cpu1 = treeCpu(p.pid);
    const wall = (Date.now() - t0) / 1000;
    const memAfter = treeMemory(p.pid);
    await sleep(10000); // what stays after 10 s of quiet tells a leak from work still in flight
    const memLater = treeMemory(p.pid);
    const reports = report();
    const last = reports.pop();
    const during = reports.filter((r) => r.at >= t0 && r.at <= ended + 1000);
    // The quiet seconds just before the flood: the longest task of a page doing nothing on this
    // machine as loaded as it is.
    const before = reports.filter((r) => r.at >= settled + 1000 && r.at < t0);
    return {
      last, images, cpu: cpuSince(cpu0, cpu1, wall), memBefore, memAfter, memLater,
      longest: Math.max(...during.map((r) => r.late)), idleLongest: Math.max(0, ...before.map((r) => r.late)),
    };
  } finally {
    await p.stop();
  }
}

const fake = await startFake();
const x = await startDisplay();
try {
  await offlineChannel(fake, login); // no video: the web view's figure is the chat's
  const ref = await reference(fake);
  console.log(`plain reader: ${ref.lines}/${stamped} lines, p50 ${ref.p50} ms, p99 ${ref.p99} ms, ` +
    `CPU ${fmt((ref.cpu_s / ref.wall_s) * 100, 1)} % of a core`);
  const r = await program(fake, x.display);
  const mb = (m) => `${fmt(m.rss)} MB (${Object.entries(m.by).map(([k, v]) => `${k} ${fmt(v)}`).join(', ')})`;
  console.log(`program: ${r.last.lines}/${stamped} stamped lines in the store, p50 ${r.last.p50} ms, p99 ${r.last.p99} ms, max ${r.last.max} ms; ` +
    `longest task ${fmt(r.longest, 1)} ms (quiet page just before: ${fmt(r.idleLongest, 1)} ms)`);
  if (IMAGES) console.log(`pictures the lines name, answered by the fake after the warm-up: ${r.images}`);
  console.log(`program CPU (% of one core): ${Object.entries(r.cpu).map(([k, v]) => `${k} ${fmt(v, 1)}`).join(', ')}`);
  console.log(`memory before the flood ${mb(r.memBefore)}; after ${mb(r.memAfter)}; 10 s later ${mb(r.memLater)}`);
  const perHundred = r.cpu.total / (RATE / 100);
  figure(`chat flood ${RATE}/s${PLAIN ? ' (lines without animation or blur)' : ''} for ${SECONDS} s: lost ${stamped - r.last.lines} of ${stamped} (goal 0), latency p50 ${r.last.p50} ms ` +
    `p99 ${r.last.p99} ms (goal p99 < 100), longest task ${fmt(r.longest, 1)} ms (goal < 50; quiet page ${fmt(r.idleLongest, 1)} ms), CPU ${fmt(r.cpu.total, 0)} % of a core ` +
    `= ${fmt(perHundred, 1)} % per 100 lines/s (goal < 10; main ${fmt(r.cpu.main, 0)}, web ${fmt(r.cpu.web, 0)}, network ${fmt(r.cpu.network, 0)}); ` +
    `reference plain reader p50 ${ref.p50} ms p99 ${ref.p99} ms CPU ${fmt((ref.cpu_s / ref.wall_s) * 100, 1)} %`);
} finally {
  x.stop();
  fake.stop();
}
