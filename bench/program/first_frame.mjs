// Time to first frame: the real program, signed in, against the fake service answering at once;
// from the click on a live channel in the followed list to the first frame in which the video's
// current time moves on, with the time of each stage. Reference: the sum of the fake's own
// answer times for the same requests. Median of RUNS runs (default 10) with a warm web-view
// cache (primed by one run that is reported apart, as the fresh-cache figure).
//   node bench/program/first_frame.mjs [runs]
import path from 'node:path';
import { figure, fmt, liveChannel, median, programEnv, signIn, startDisplay, startFake, startProgram, startReady, hangs, tempDir, until } from './lib.mjs';

const RUNS = Number(process.argv[2] || 10);
const login = 'benchchan';

function firstAfter(reqs, t, pick) {
  return reqs.find((r) => r.time_ms >= t && pick(r));
}

async function once(fake, display, cache) {
  await fake.clearRequests();
  const home = tempDir('frame');
  signIn(home);
  const p = await startReady({ display, home, cache, env: programEnv(fake, { QEL_TEST_CONNECT: login, QEL_TEST_PROBE: '1' }) });
  try {
    const frame = await until(() => p.find(/^js log: probe first frame at (\d+)/), 60000, 'the first frame');
    const click = Number(p.find(/^js log: probe click at (\d+)/)[1]);
    const connect = p.findAll(/^test: at (\d+) worker got Connect$/).map((m) => Number(m[1])).find((t) => t >= click);
    const reqs = (await fake.requests()).filter((r) => r.time_ms >= click);
    const streams = firstAfter(reqs, click, (r) => r.path === '/helix/streams');
    const token = firstAfter(reqs, click, (r) => r.path === '/gql' && r.body.includes('PlaybackAccessToken'));
    const master = firstAfter(reqs, click, (r) => r.path === `/api/channel/hls/${login}.m3u8`);
    const media = firstAfter(reqs, click, (r) => r.path === '/hls/frame/media.m3u8');
    const segment = firstAfter(reqs, click, (r) => /^\/hls\/frame\/live\/\d+\.ts$/.test(r.path));
    const shown = Number(frame[1]);
    const mediaAsks = reqs.filter((r) => r.path === '/hls/frame/media.m3u8' && r.time_ms <= shown).length;
    const at = (r) => (r && r.done_ms ? r.done_ms - click : NaN);
    const answer = (r) => (r && r.done_ms ? r.done_ms - r.time_ms : NaN);
    return {
      total: shown - click,
      stages: {
        connect: connect - click, streams: at(streams), token: at(token), master: at(master),
        media: at(media), segment: at(segment), frame: shown - click,
      },
      waits: { beforeStreams: streams ? streams.time_ms - click : NaN, beforeMaster: master && token ? master.time_ms - token.done_ms : NaN,
        beforeMedia: media && master ? media.time_ms - master.done_ms : NaN, beforeSegment: segment && media ? segment.time_ms - media.done_ms : NaN,
        afterSegment: segment ? shown - segment.done_ms : NaN },
      reference: [streams, token, master, media, segment].reduce((s, r) => s + answer(r), 0),
      mediaAsks,
    };
  } finally {
    await p.stop();
  }
}

const fake = await startFake();
const x = await startDisplay();
try {
  await liveChannel(fake, login, { name: 'frame' });
  const cache = path.join(tempDir('frame-cache'), 'cache');
  const fresh = await once(fake, x.display, cache);
  console.log(`fresh web-view cache: ${fresh.total} ms`, JSON.stringify(fresh.stages));
  const runs = [];
  for (let i = 0; i < RUNS; i++) {
    const r = await once(fake, x.display, cache);
    runs.push(r);
    console.log(`run ${i + 1}: ${r.total} ms  stages ${JSON.stringify(r.stages)}  waits ${JSON.stringify(r.waits)}  ` +
      `media playlist asked ${r.mediaAsks}x before the frame  fake answers ${r.reference} ms`);
  }
  const med = (f) => median(runs.map(f));
  const stages = Object.keys(runs[0].stages).map((k) => `${k} ${fmt(med((r) => r.stages[k]))}`).join(', ');
  const waits = Object.keys(runs[0].waits).map((k) => `${k} ${fmt(med((r) => r.waits[k]))}`).join(', ');
  console.log(`median stages (ms from the click, each stage's answer sent): ${stages}`);
  console.log(`median gaps (ms): ${waits}`);
  figure(`time to first frame: ${fmt(med((r) => r.total))} ms median of ${RUNS} (warm cache; fresh ${fresh.total} ms), ` +
    `media playlist asked ${med((r) => r.mediaAsks)}x; reference (fake's own answer times) ${fmt(med((r) => r.reference))} ms; goal < 1000 ms` +
    (hangs.length ? `; ${hangs.length} start(s) never said "ready" and were retried` : ''));
} finally {
  x.stop();
  fake.stop();
}
