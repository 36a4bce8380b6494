// A live HLS channel for the player tests, made at test time: two renditions of a few one-second
// H.264/AAC MPEG-TS segments from Debian's ffmpeg, announced by a master playlist and by live
// media playlists that grow by one segment a second and carry a stitched advertising break.
// `handle` plays the program's local server: it answers `/proxy?url=<absolute URL>` from these
// files, with the break already cut the way the native proxy cuts it, and records every request.
import { execFile } from 'node:child_process'
import { mkdtemp, readFile, readdir, rm } from 'node:fs/promises'
import os from 'node:os'
import path from 'node:path'
import { promisify } from 'node:util'

const run = promisify(execFile)

export const MASTER_URL = 'https://usher.media.example/api/channel/hls/testchan.m3u8?sig=abc&token=%7B%7D&lowlatency=true'
const PLAYLIST_BASE = 'https://video-weaver.media.example/v1/playlist/'
const SEGMENT_BASE = 'https://video-edge.media.example/v1/segment/'
export const RENDITIONS = [
  { name: '360p', width: 640, height: 360, bitrate: 600000 },
  { name: '180p', width: 320, height: 180, bitrate: 250000 },
]
const SEGMENTS = 10
// Length of a segment, in seconds.
export const SEGMENT_SECONDS = 1
const FIRST_VISIBLE = 4
const AD_AFTER = 2

async function encode(dir, r) {
  const out = path.join(dir, r.name)
  await run('mkdir', ['-p', out])
  await run('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc=size=${r.width}x${r.height}:rate=30:duration=${SEGMENTS}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${SEGMENTS}`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-profile:v', 'baseline', '-pix_fmt', 'yuv420p',
    '-g', '30', '-keyint_min', '30', '-sc_threshold', '0', '-b:v', String(r.bitrate),
    '-c:a', 'aac', '-b:a', '64k', '-ac', '2',
    '-f', 'hls', '-hls_time', String(SEGMENT_SECONDS), '-hls_list_size', '0', '-hls_segment_type', 'mpegts',
    '-hls_segment_filename', path.join(out, 'seg%d.ts'), path.join(out, 'index.m3u8'),
  ])
  const listing = await readFile(path.join(out, 'index.m3u8'), 'utf8')
  const durations = [...listing.matchAll(/#EXTINF:([\d.]+),/g)].map((m) => Number(m[1]))
  const files = (await readdir(out)).filter((f) => f.endsWith('.ts'))
  return { ...r, dir: out, durations: durations.slice(0, files.length) }
}

// The native proxy's cut: a discontinuity right before an advertising EXTINF goes with it, an
// advertising EXTINF (one without ",live") goes with the URI after it.
export function cutAds(text) {
  const lines = text.split('\n')
  const isAdInf = (l) => l.trim().startsWith('#EXTINF') && !l.includes(',live')
  const out = []
  let flag = false
  for (let i = 0; i < lines.length; i++) {
    const t = lines[i].trim()
    if (t === '#EXT-X-DISCONTINUITY' && i + 1 < lines.length && isAdInf(lines[i + 1])) continue
    if (isAdInf(t)) {
      flag = true
      continue
    }
    if (flag) {
      flag = false
      if (t.startsWith('#')) out.push(lines[i])
      continue
    }
    if (t === '' || t.startsWith('#') || !/stitched|-ad-/i.test(t)) out.push(lines[i])
  }
  return out.join('\n')
}

export async function makeChannel() {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'qel-hls-'))
  const renditions = await Promise.all(RENDITIONS.map((r) => encode(dir, r)))
  const started = new Map()
  const requests = []

  function master() {
    const lines = ['#EXTM3U', '#EXT-X-INDEPENDENT-SEGMENTS']
    for (const r of renditions) {
      lines.push(
        `#EXT-X-STREAM-INF:BANDWIDTH=${r.bitrate + 64000},RESOLUTION=${r.width}x${r.height},CODECS="avc1.42c01e,mp4a.40.2",FRAME-RATE=30.000`,
        `${PLAYLIST_BASE}${r.name}.m3u8?session=1`,
      )
    }
    return lines.join('\n') + '\n'
  }

  // Upstream form: what the service sends, ads included; one more segment every second.
  function media(r) {
    if (!started.has(r.name)) started.set(r.name, Date.now())
    const elapsed = Math.floor((Date.now() - started.get(r.name)) / 1000)
    const visible = Math.min(r.durations.length, FIRST_VISIBLE + elapsed)
    const lines = ['#EXTM3U', '#EXT-X-VERSION:3', '#EXT-X-TARGETDURATION:2', '#EXT-X-MEDIA-SEQUENCE:0']
    for (let i = 0; i < visible; i++) {
      lines.push(`#EXTINF:${r.durations[i].toFixed(3)},live`, `${SEGMENT_BASE}${r.name}/seg${i}.ts`)
      if (i === AD_AFTER) {
        lines.push('#EXT-X-DISCONTINUITY')
        for (let k = 0; k < 2; k++) {
          lines.push('#EXTINF:1.000,preroll', `${SEGMENT_BASE}${r.name}/stitched-ad-${k}.ts`)
        }
        lines.push('#EXT-X-DISCONTINUITY')
      }
    }
    if (visible === r.durations.length) lines.push('#EXT-X-ENDLIST')
    return lines.join('\n') + '\n'
  }

  async function handle(req, res, url) {
    if (url.pathname !== '/proxy') return false
    const target = url.searchParams.get('url') ?? ''
    requests.push(target)
    const cors = { 'Access-Control-Allow-Origin': '*', 'Cache-Control': 'no-store' }
    if (/stitched|-ad-/i.test(target)) {
      res.writeHead(204, cors).end()
      return true
    }
    if (target.startsWith(MASTER_URL)) {
      res.writeHead(200, { ...cors, 'Content-Type': 'application/vnd.apple.mpegurl' }).end(master())
      return true
    }
    for (const r of renditions) {
      if (target.startsWith(`${PLAYLIST_BASE}${r.name}.m3u8`)) {
        res.writeHead(200, { ...cors, 'Content-Type': 'application/vnd.apple.mpegurl' }).end(cutAds(media(r)))
        return true
      }
      const m = target.match(new RegExp(`^${SEGMENT_BASE.replace(/[.]/g, '\\.')}${r.name}/(seg\\d+\\.ts)$`))
      if (m) {
        try {
          const body = await readFile(path.join(r.dir, m[1]))
          res.writeHead(200, { ...cors, 'Content-Type': 'video/mp2t', 'Content-Length': body.length }).end(body)
        } catch {
          res.writeHead(404, cors).end()
        }
        return true
      }
    }
    res.writeHead(403, cors).end('forbidden')
    return true
  }

  return {
    handle,
    requests,
    segmentRequests: (name) => requests.filter((u) => u.startsWith(`${SEGMENT_BASE}${name}/`)),
    adRequests: () => requests.filter((u) => /stitched|-ad-/i.test(u)),
    restart: () => started.clear(),
    close: () => rm(dir, { recursive: true, force: true }),
  }
}
