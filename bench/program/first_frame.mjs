// Time to first frame: the real program, signed in, against the fake service answering at once;
// from the click on a live channel in the followed list to the first frame in which the video's
// current time moves on, with the time of each stage. Reference: the sum of the fake's own
// answer times for the same requests. Median of RUNS runs (default 10) with a warm web-view
// cache (primed by one run that is reported apart, as the fresh-cache figure). A page script of
// the bench's own (the test build's QEL_TEST_SCRIPT) marks the page's side of the way: when the
// playlist address reached the page, how long the web view's media machinery took to answer its
// first question, when the player asked for its first playlist, and when the element had the
// stream's metadata.
//   node bench/program/first_frame.mjs [runs]
import fs from 'node:fs';
import path from 'node:path';
import { figure, fmt, liveChannel, median, programEnv, signIn, startDisplay, startFake, describeHang, startReady, tempDir, until } from './lib.mjs';

const RUNS = Number(process.argv[2] || 10);
const login = 'benchchan';

function firstAfter(reqs, t, pick) {
  return reqs.find((r) => r.time_ms >= t && pick(r));
}

// Listens only; each mark is logged once through the page command "log".
const PAGE_MARKS = `(()=>{if(window.__qelMarks)return;window.__qelMarks=true;
const log=(s)=>{const a=document.createElement('a');a.href='qel://log?msg='+encodeURIComponent(s);
a.style.display='none';document.body.appendChild(a);a.click();a.remove()};
const once=new Set();const mark=(name,extra)=>{if(once.has(name))return;once.add(name);log('mark '+name+' at '+Date.now()+(extra||''))};
const dispatch=window.__qel.dispatch;
window.__qel.dispatch=(type,payload)=>{if(type==='player.load')mark('load');return dispatch(type,payload)};
for(const k of ['ManagedMediaSource','MediaSource']){const MS=window[k];if(!MS||!MS.isTypeSupported)continue;
const ask=MS.isTypeSupported.bind(MS);MS.isTypeSupported=(t)=>{const a=Date.now();const r=ask(t);mark('media',' took '+(Date.now()-a));return r}}
const open=XMLHttpRequest.prototype.open;
XMLHttpRequest.prototype.open=function(m,u){if(String(u).includes('/proxy?url='))mark('ask');return open.apply(this,arguments)};
const found=()=>{const v=document.querySelector('video');if(!v)return false;mark('element');
v.addEventListener('loadedmetadata',()=>mark('metadata'));v.addEventListener('seeked',()=>mark('seeked'));return true};
if(!found()){const mo=new MutationObserver(()=>{if(found())mo.disconnect()});mo.observe(document.body,{childList:true,subtree:true})}})()`;
const marksFile = path.join(tempDir('frame-marks'), 'marks.js');
fs.writeFileSync(marksFile, PAGE_MARKS);

async function once(fake, display, cache) {
  await fake.clearRequests();
  const home = tempDir('frame');
  signIn(home);
  const p = await startReady({ display, home, cache, env: programEnv(fake, { QEL_TEST_CONNECT: login, QEL_TEST_PROBE: '1', QEL_TEST_SCRIPT: marksFile }) });
  try {
    const frame = await until(() => p.find(/^js log: probe first frame at (\d+)/), 60000, 'the first frame').catch(async (e) => {
      console.log(await describeHang(p, 'no first frame within 60 s of the start'));
      throw e;
    });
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
    const mark = (name) => Number((p.find(new RegExp(`^js log: mark ${name} at (\\d+)`)) || [])[1] ?? NaN);
    const mediaStart = Number((p.find(/^js log: mark media at \d+ took (\d+)/) || [])[1] ?? NaN);
    const at = (r) => (r && r.done_ms ? r.done_ms - click : NaN);
    const answer = (r) => (r && r.done_ms ? r.done_ms - r.time_ms : NaN);
    return {
      total: shown - click,
      stages: {
        connect: connect - click, streams: at(streams), token: at(token), master: at(master),
        media: at(media), segment: at(segment), frame: shown - click,
      },
      waits: { beforeStreams: streams ? streams.time_ms - click : NaN, beforeMaster: master && token ? master.time_ms - token.done_ms : NaN,
        tokenToPage: token ? mark('load') - token.done_ms : NaN, element: mark('element') - click, pageToAsk: mark('ask') - mark('load'), mediaStart,
        askToMaster: master ? master.time_ms - mark('ask') : NaN,
        beforeMedia: media && master ? media.time_ms - master.done_ms : NaN, beforeSegment: segment && media ? segment.time_ms - media.done_ms : NaN,
        afterSegment: segment ? shown - segment.done_ms : NaN,
        segmentToMetadata: segment ? mark('metadata') - segment.done_ms : NaN, metadataToSeeked: mark('seeked') - mark('metadata'),
        seekedToFrame: shown - mark('seeked') },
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
  const med = (f) => median(runs.map(f).filter(Number.isFinite));
  const stages = Object.keys(runs[0].stages).map((k) => `${k} ${fmt(med((r) => r.stages[k]))}`).join(', ');
  const waits = Object.keys(runs[0].waits).map((k) => `${k} ${fmt(med((r) => r.waits[k]))}`).join(', ');
  console.log(`median stages (ms from the click, each stage's answer sent): ${stages}`);
  console.log(`median gaps (ms): ${waits}`);
  figure(`time to first frame: ${fmt(med((r) => r.total))} ms median of ${RUNS} (warm cache; fresh ${fresh.total} ms), ` +
    `media playlist asked ${med((r) => r.mediaAsks)}x; reference (fake's own answer times) ${fmt(med((r) => r.reference))} ms; goal < 1000 ms`);
} finally {
  x.stop();
  fake.stop();
}
