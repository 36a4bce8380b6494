// HLS host of the video service: master and media playlists and real MPEG-TS segments (H.264
// video, AAC audio) made with ffmpeg when a test asks for a stream, with an advertising break
// stitched in the way the service does it: a discontinuity, entries whose EXTINF title is not
// "live", another discontinuity back to the programme.
//
// Control: POST /__fake/hls/stream with
//   name          stream name, used in every path (required; letters, digits, "-" and "_")
//   live          number of programme segments (default 6)
//   ads           number of advertising segments (default 2; 0 for none)
//   ad_after      programme segments before the break (default 2)
//   replace       the break takes the place of programme segments, as the service's own breaks
//                 do: programme segments ad_after .. ad_after+ads-1 are never listed, and after
//                 the break comes programme segment ad_after+ads, so the programme's time jumps
//                 on by the break's length (default false: the break is put between programme
//                 segments ad_after-1 and ad_after, whose times follow on)
//   breaks        several breaks in place of ads/ad_after/replace: [{after, ads, replace}, ...],
//                 `after` counted in programme segments from the stream's start, in rising
//                 order; their advertising segments are numbered on from one break to the next
//   stitched      put "stitched" in the advertising segments' paths (default false: only the
//                 EXTINF title tells them apart)
//   host          host name written into the playlists' absolute URLs (default "localhost")
//   relative      write segment entries relative to the media playlist (default false)
//   clock_from_first_request
//                 with `window`: the window starts moving at the first media-playlist request
//                 instead of at the stream's creation (default false)
//   window        live sliding window: at most this many entries, the window moving on by one
//                 entry per segment duration of wall-clock time and the stream looping; 0 (the
//                 default) serves the whole list with #EXT-X-ENDLIST
//   chunked       send segments without Content-Length (default false)
//   cut           index of a programme segment whose transfer is cut half-way (default none)
//   piece_bytes   segment bytes written per flush (default 16384); piece_delay_ms between flushes
//   segment_bytes pad every segment with MPEG-TS null packets to about this size, so that a
//                 small picture travels at the byte rate of a large one (default: no padding)
// It answers { master, media, live: [segment URLs], ads: [segment URLs], bytes: [sizes of the
// programme segments], breaks: [{after, ads, replace, first_ad, resume, at, resume_at}] } where
// first_ad is the break's first advertising segment's number, resume the programme segment
// after it, at and resume_at the programme times (s) at which the break is cut in and the
// programme goes on after it, and, with a window, listed_ms: [when the break's first
// advertising entry, when the programme after it] first comes into the window, in ms after the
// window's clock started. GET /__fake/hls/segment?name=&kind=live|ad&index= answers a segment's
// bytes as base64 so that a test can compare what was relayed.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFile } = require('child_process');

const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qel-fake-hls-'));
process.on('exit', () => {
  try { fs.rmSync(workDir, { recursive: true, force: true }); } catch (_) { /* ignore */ }
});

const SEGMENT_SECONDS = 2;
const encodes = new Map(); // key -> Promise<[{ data: Buffer, duration: number }]>

function run(cmd, args) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { maxBuffer: 1 << 20 }, (err, _stdout, stderr) => {
      if (err) reject(new Error(`${cmd} failed: ${stderr || err.message}`));
      else resolve();
    });
  });
}

// `count` segments of SEGMENT_SECONDS each, encoded once per kind and count. The programme is a
// moving test pattern with a 440 Hz tone, the advertisement a plain colour with another tone, so
// a picture shows which one is playing.
function encode(kind, count) {
  const key = `${kind}-${count}`;
  if (!encodes.has(key)) {
    encodes.set(key, (async () => {
      const dir = fs.mkdtempSync(path.join(workDir, `${key}-`));
      const video = kind === 'ad' ? 'color=c=0xd03030:size=320x180:rate=25' : 'testsrc=size=320x180:rate=25';
      const tone = kind === 'ad' ? 'sine=frequency=880:sample_rate=44100' : 'sine=frequency=440:sample_rate=44100';
      await run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y',
        '-f', 'lavfi', '-i', video, '-f', 'lavfi', '-i', tone, '-t', String(count * SEGMENT_SECONDS),
        '-c:v', 'libx264', '-preset', 'ultrafast', '-profile:v', 'baseline', '-pix_fmt', 'yuv420p',
        '-g', '50', '-keyint_min', '50', '-sc_threshold', '0',
        '-c:a', 'aac', '-b:a', '64k', '-ac', '2',
        '-f', 'hls', '-hls_time', String(SEGMENT_SECONDS), '-hls_list_size', '0',
        '-hls_segment_filename', path.join(dir, 's%03d.ts'), path.join(dir, 'list.m3u8')]);
      const list = fs.readFileSync(path.join(dir, 'list.m3u8'), 'utf8').split('\n');
      const out = [];
      for (let i = 0; i < list.length; i++) {
        const m = /^#EXTINF:([\d.]+)/.exec(list[i]);
        if (m) out.push({ data: fs.readFileSync(path.join(dir, list[i + 1].trim())), duration: Number(m[1]) });
      }
      return out;
    })());
  }
  return encodes.get(key);
}

// Null packets (PID 0x1fff) are dropped by every demuxer, so padding changes only the size.
function padded(segments, bytes) {
  if (!(bytes > 0)) return segments;
  const packet = Buffer.alloc(188, 0xff);
  packet[0] = 0x47; packet[1] = 0x1f; packet[2] = 0xff; packet[3] = 0x10;
  return segments.map((s) => {
    const count = Math.max(0, Math.ceil((bytes - s.data.length) / 188));
    return { ...s, data: Buffer.concat([s.data, ...Array(count).fill(packet)]) };
  });
}

function sendSegment(req, res, data, opts) {
  const piece = opts.piece_bytes > 0 ? opts.piece_bytes : 16384;
  const headers = [['Content-Type', 'video/mp2t']];
  if (!opts.chunked) headers.push(['Content-Length', String(data.length)]);
  const flat = [];
  for (const [k, v] of headers) flat.push(k, v);
  res.writeHead(200, flat);
  res.flushHeaders();
  const stop = opts.cut ? Math.floor(data.length / 2) : data.length;
  let off = 0;
  const step = () => {
    if (res.destroyed) return;
    if (off >= stop) {
      if (opts.cut) {
        // Cut the connection: no last chunk, no remaining bytes. A TLS socket cannot be reset
        // from here, so it is closed without its TLS goodbye, which the client sees as a cut too.
        try {
          req.socket.resetAndDestroy();
        } catch (_) {
          req.socket.destroy();
        }
        return;
      }
      res.end();
      return;
    }
    const end = Math.min(stop, off + piece);
    res.write(data.subarray(off, end));
    off = end;
    if (opts.piece_delay_ms > 0) setTimeout(step, opts.piece_delay_ms);
    else setImmediate(step);
  };
  step();
}

function register(fake) {
  const streams = new Map();

  fake.control('POST', 'hls/stream', async (req, res, _body, _url, input) => {
    const name = String(input.name || '');
    if (!/^[A-Za-z0-9_-]+$/.test(name)) return fake.json(res, 400, { error: 'name required' });
    const o = {
      live: input.live === undefined ? 6 : Number(input.live),
      ads: input.ads === undefined ? 2 : Number(input.ads),
      ad_after: input.ad_after === undefined ? 2 : Number(input.ad_after),
      replace: !!input.replace,
      stitched: !!input.stitched,
      host: String(input.host || 'localhost'),
      relative: !!input.relative,
      window: Number(input.window || 0),
      clockFromFirstRequest: Boolean(input.clock_from_first_request),
      chunked: !!input.chunked,
      cut: input.cut === undefined || input.cut === null ? -1 : Number(input.cut),
      piece_bytes: Number(input.piece_bytes || 0),
      piece_delay_ms: Number(input.piece_delay_ms || 0),
    };
    // The breaks, in programme order; the single-break options stand for a list of one.
    const asked = Array.isArray(input.breaks)
      ? input.breaks.map((b) => ({ after: Number(b.after), ads: Number(b.ads), replace: !!b.replace }))
      : [{ after: o.ad_after, ads: o.ads, replace: o.replace }];
    const breaks = [];
    let adCount = 0;
    for (const b of asked) {
      if (!(b.ads > 0)) continue;
      const last = breaks[breaks.length - 1];
      if (!Number.isInteger(b.after) || b.after < 0 || (last && b.after < last.resume)) {
        return fake.json(res, 400, { error: 'breaks must be in order, each after the one before has ended' });
      }
      breaks.push({ ...b, first_ad: adCount, resume: b.replace ? b.after + b.ads : b.after });
      adCount += b.ads;
    }
    let live;
    let ads;
    try {
      live = padded(await encode('live', Math.max(1, o.live)), Number(input.segment_bytes || 0));
      ads = padded(adCount > 0 ? await encode('ad', adCount) : [], Number(input.segment_bytes || 0));
    } catch (e) {
      return fake.json(res, 500, { error: String(e.message || e) });
    }
    const origin = `https://${o.host}:${fake.ports.https}`;
    const base = `/hls/${name}`;
    const adDir = o.stitched ? `${base}/stitched` : `${base}/break`;
    const livePath = (i) => `${base}/live/${i}.ts`;
    const adPath = (i) => `${adDir}/${i}.ts`;
    const entry = (p) => (o.relative ? path.posix.relative(base, p) : origin + p);

    // The whole programme with the break in it, as (extinf title, uri, discontinuity before).
    // A break that replaces programme segments skips them; either way the programme comes back
    // after a discontinuity. A break past the programme's end is not played.
    const timeline = [];
    let next = 0;
    for (let i = 0; i < live.length; i++) {
      const b = breaks[next];
      if (b && i === b.after && b.resume < live.length) {
        next++;
        for (let k = b.first_ad; k < b.first_ad + b.ads; k++) {
          timeline.push({ title: `Amazon|${k}`, uri: entry(adPath(k)), duration: ads[k].duration, disc: k === b.first_ad });
        }
        i = b.resume;
        timeline.push({ title: 'live', uri: entry(livePath(i)), duration: live[i].duration, disc: true });
      } else {
        timeline.push({ title: 'live', uri: entry(livePath(i)), duration: live[i].duration, disc: false });
      }
    }
    const played = breaks.slice(0, next);
    // An entry comes into the window once the window's head is no more than window - 1 behind it.
    const listedAt = (i) => Math.max(0, i - o.window + 1) * SEGMENT_SECONDS * 1000;
    const indexOf = (uri) => timeline.findIndex((e) => e.uri === uri);
    const startOf = (i) => live.slice(0, i).reduce((t, seg) => t + seg.duration, 0);
    // A live window moves with wall-clock time from the stream's creation or, with
    // clock_from_first_request, from the first media-playlist request, so that a test whose
    // player starts late still meets the break where it placed it.
    let started = o.clockFromFirstRequest ? null : Date.now();
    const stream = { o, live, ads, timeline, started };
    streams.set(name, stream);

    fake.route('GET', `${base}/master.m3u8`, (_rq, rs) => {
      const body = [
        '#EXTM3U',
        '#EXT-X-INDEPENDENT-SEGMENTS',
        '#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=320x180,CODECS="avc1.42c00d,mp4a.40.2",VIDEO="chunked"',
        origin + `${base}/media.m3u8`,
        '',
      ].join('\n');
      rs.writeHead(200, { 'Content-Type': 'application/vnd.apple.mpegurl', 'Content-Length': Buffer.byteLength(body) });
      rs.end(body);
    });

    fake.route('GET', `${base}/media.m3u8`, (_rq, rs) => {
      const lines = ['#EXTM3U', '#EXT-X-VERSION:3', `#EXT-X-TARGETDURATION:${SEGMENT_SECONDS}`];
      let entries;
      let seq = 0;
      let discSeq = 0;
      if (o.window > 0) {
        // Live: the window ends at the entry that wall-clock time has reached, looping round.
        const n = timeline.length;
        if (started === null) started = Date.now();
        const head = Math.floor((Date.now() - started) / (SEGMENT_SECONDS * 1000));
        seq = head;
        entries = [];
        for (let k = 0; k < o.window; k++) {
          const abs = head + k;
          const e = timeline[abs % n];
          // Every loop back to the start is a discontinuity too.
          entries.push({ ...e, disc: e.disc || (abs > 0 && abs % n === 0) });
        }
        for (let abs = 0; abs < head; abs++) {
          if (timeline[abs % n].disc || (abs > 0 && abs % n === 0)) discSeq++;
        }
      } else {
        entries = timeline;
      }
      lines.push(`#EXT-X-MEDIA-SEQUENCE:${seq}`);
      if (o.window > 0) lines.push(`#EXT-X-DISCONTINUITY-SEQUENCE:${discSeq}`);
      for (const e of entries) {
        if (e.disc) lines.push('#EXT-X-DISCONTINUITY');
        lines.push(`#EXTINF:${e.duration.toFixed(3)},${e.title}`);
        lines.push(e.uri);
      }
      if (o.window === 0) lines.push('#EXT-X-ENDLIST');
      const body = lines.join('\n') + '\n';
      rs.writeHead(200, { 'Content-Type': 'application/vnd.apple.mpegurl', 'Content-Length': Buffer.byteLength(body) });
      rs.end(body);
    });

    live.forEach((seg, i) => {
      fake.route('GET', livePath(i), (rq, rs) => sendSegment(rq, rs, seg.data, { ...o, cut: o.cut === i }));
    });
    ads.forEach((seg, k) => {
      fake.route('GET', adPath(k), (rq, rs) => sendSegment(rq, rs, seg.data, { ...o, cut: false }));
    });

    return fake.json(res, 200, {
      master: origin + `${base}/master.m3u8`,
      media: origin + `${base}/media.m3u8`,
      live: live.map((_s, i) => origin + livePath(i)),
      ads: ads.map((_s, k) => origin + adPath(k)),
      bytes: live.map((s) => s.data.length),
      breaks: played.map((b) => ({ after: b.after, ads: b.ads, replace: b.replace, first_ad: b.first_ad, resume: b.resume,
        at: startOf(b.after), resume_at: startOf(b.resume),
        ...(o.window > 0 ? { listed_ms: [listedAt(indexOf(entry(adPath(b.first_ad)))), listedAt(indexOf(entry(livePath(b.resume))))] } : {}) })),
    });
  });

  fake.control('GET', 'hls/segment', (req, res, _body, url) => {
    const s = streams.get(url.searchParams.get('name'));
    if (!s) return fake.json(res, 404, { error: 'no such stream' });
    const list = url.searchParams.get('kind') === 'ad' ? s.ads : s.live;
    const seg = list[Number(url.searchParams.get('index'))];
    if (!seg) return fake.json(res, 404, { error: 'no such segment' });
    return fake.json(res, 200, { base64: seg.data.toString('base64') });
  });
}

module.exports = { register };
