import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { makeProxyLoader, proxiedUrl } from '../src/player/proxy.js'
import {
  PREFERRED_QUALITY_KEY,
  buildLevels,
  findPreferred,
  levelName,
  playerLevelFor,
  qualityOptions,
  readPreferredQuality,
  storePreferredQuality,
} from '../src/player/quality.js'
import {
  FATAL_ERROR,
  NETWORK_ERROR,
  Recovery,
  START_WATCH_MS,
  STALL_ERROR,
} from '../src/player/recovery.js'
import { computeLatency, formatCount, formatUptime, liveTarget, nextBehindLive } from '../src/player/live.js'

const SEG = 'https://video-edge-1.example.net/v1/segment/abc.ts?x=1&y=a b'

describe('proxy URL', () => {
  test.each([
    ['base with a trailing slash', 'http://127.0.0.1:5000/', 'x', SEG, `http://127.0.0.1:5000/proxy?url=${encodeURIComponent(SEG)}`],
    ['base without slash', 'http://127.0.0.1:5000', 'x', SEG, `http://127.0.0.1:5000/proxy?url=${encodeURIComponent(SEG)}`],
    ['http entry', 'http://127.0.0.1:5000', 'x', 'http://a.example/p.m3u8', 'http://127.0.0.1:5000/proxy?url=http%3A%2F%2Fa.example%2Fp.m3u8'],
    ['no base on the loopback page', '', '127.0.0.1', SEG, `/proxy?url=${encodeURIComponent(SEG)}`],
    ['no base elsewhere', '', 'localhost', SEG, SEG],
    ['scheme in capitals', 'http://127.0.0.1:5000', 'x', 'HTTPS://a.example/s.ts', 'HTTPS://a.example/s.ts'],
    ['relative entry', 'http://127.0.0.1:5000', 'x', 'seg/1.ts', 'seg/1.ts'],
    ['blob URL', 'http://127.0.0.1:5000', 'x', 'blob:http://127.0.0.1/1', 'blob:http://127.0.0.1/1'],
  ])('%s', (_name, base, host, url, want) => {
    expect(proxiedUrl(url, base, host)).toBe(want)
  })

  test('an address that already names the proxy is not wrapped again', () => {
    const once = proxiedUrl(SEG, 'http://127.0.0.1:5000/', 'x')
    expect(proxiedUrl(once, 'http://127.0.0.1:5000/', 'x')).toBe(once)
  })

  test('the loader rewrites before the default loader runs and survives a failing rewrite', () => {
    const seen = []
    class Base {
      load(context) {
        seen.push(context.url)
      }
    }
    globalThis.window = { location: { hostname: 'localhost' } }
    let base = 'http://127.0.0.1:7/'
    const Loader = makeProxyLoader(Base, () => base)
    new Loader().load({ url: SEG }, {}, {})
    base = { endsWith() { throw new Error('boom') } }
    new Loader().load({ url: SEG }, {}, {})
    expect(seen).toEqual([`http://127.0.0.1:7/proxy?url=${encodeURIComponent(SEG)}`, SEG])
    delete globalThis.window
  })
})

describe('proxy loader and the upstream address', () => {
  const MEDIA = 'https://video-weaver.example.net/v1/playlist/abc.m3u8'
  class Base {
    load(context, _config, callbacks) {
      this.sent = context.url
      this.callbacks = callbacks
    }
  }
  beforeEach(() => {
    globalThis.window = { location: { hostname: '127.0.0.1' } }
  })
  afterEach(() => {
    delete globalThis.window
  })

  test('only the request goes to the proxy; the player sees the upstream address', () => {
    const Loader = makeProxyLoader(Base, () => 'http://127.0.0.1:7')
    const loader = new Loader()
    const context = { url: MEDIA, type: 'level' }
    const got = []
    loader.load(context, {}, {
      onSuccess: (response, _stats, ctx) => got.push(['ok', response.url, response.data, ctx]),
      onError: (_e, ctx) => got.push(['error', ctx.url]),
      onTimeout: (_s, ctx) => got.push(['timeout', ctx.url]),
    })
    expect(loader.sent).toBe(`http://127.0.0.1:7/proxy?url=${encodeURIComponent(MEDIA)}`)
    expect(context.url).toBe(MEDIA)
    loader.callbacks.onSuccess({ url: loader.sent, data: '#EXTM3U', code: 200 }, {}, { url: loader.sent })
    loader.callbacks.onError({ code: 502 }, { url: loader.sent })
    loader.callbacks.onTimeout({}, { url: loader.sent })
    expect(got).toEqual([
      ['ok', MEDIA, '#EXTM3U', context],
      ['error', MEDIA],
      ['timeout', MEDIA],
    ])
  })
})

// hls.js reports levels in playlist order, usually ascending.
const PLAYER_LEVELS = [
  { height: 160, bitrate: 230000, frameRate: 30 },
  { height: 360, bitrate: 630000, frameRate: 30 },
  { height: 720, bitrate: 3000000, frameRate: 60 },
  { height: 1080, bitrate: 6000000, frameRate: 60 },
]

describe('quality levels', () => {
  test('sorted best first with a map back to the player', () => {
    const { levels, trackMap } = buildLevels(PLAYER_LEVELS)
    expect(levels.map((l) => l.name)).toEqual(['1080p60', '720p60', '360p', '160p'])
    expect(levels[0]).toEqual({ index: 0, height: 1080, bitrate: 6000000, name: '1080p60' })
    expect(trackMap).toEqual([3, 2, 1, 0])
    expect(playerLevelFor(trackMap, 0)).toBe(3)
    expect(playerLevelFor(trackMap, -1)).toBe(-1)
    expect(playerLevelFor(trackMap, 9)).toBe(9)
  })

  test('ties on height go by frame rate, then bitrate', () => {
    const { trackMap } = buildLevels([
      { height: 720, bitrate: 1, frameRate: 30 },
      { height: 720, bitrate: 2, frameRate: 30 },
      { height: 720, bitrate: 1, frameRate: 60 },
    ])
    expect(trackMap).toEqual([2, 1, 0])
  })

  test.each([
    [{ height: 2160, frameRate: 60 }, '4K60'],
    [{ height: 1440, frameRate: 30 }, '2K'],
    [{ height: 720, frameRate: 41.6 }, '720p42'],
    [{ height: 720, frameRate: 44.6 }, '720p60'],
    [{ height: 480 }, '480p'],
    [{ height: 0 }, 'Auto'],
    [{ height: 720, name: 'source' }, 'source'],
  ])('level name of %o is %s', (level, want) => {
    expect(levelName(level)).toBe(want)
  })

  test('stored preference by name, by height, missing and stale', () => {
    const levels = [
      { index: 0, height: 1080, name: '1080p60' },
      { index: 1, height: 720, name: '720p60' },
      { index: 2, height: 720, name: '720p' },
    ]
    expect(findPreferred(levels, '720p')).toBe(1)
    expect(findPreferred(levels, '720P60')).toBe(1)
    expect(findPreferred(levels, '480p')).toBe(-1)
    expect(findPreferred(levels, 'auto')).toBe(-1)
    expect(findPreferred(levels, null)).toBe(-1)
    expect(findPreferred([{ index: 0, height: 720, name: 'hd' }], '720p')).toBe(0)
  })

  test('the choice is stored as auto, name or height; broken storage is ignored', () => {
    const data = new Map()
    const storage = { getItem: (k) => data.get(k) ?? null, setItem: (k, v) => data.set(k, v) }
    const levels = [{ height: 1080, name: '1080p60' }, { height: 480, name: '' }]
    storePreferredQuality(levels, 0, storage)
    expect(readPreferredQuality(storage)).toBe('1080p60')
    storePreferredQuality(levels, 1, storage)
    expect(data.get(PREFERRED_QUALITY_KEY)).toBe('480p')
    storePreferredQuality(levels, 5, storage)
    expect(data.get(PREFERRED_QUALITY_KEY)).toBe('480p')
    storePreferredQuality(levels, -1, storage)
    expect(data.get(PREFERRED_QUALITY_KEY)).toBe('auto')
    const broken = { getItem() { throw new Error('denied') }, setItem() { throw new Error('full') } }
    expect(readPreferredQuality(broken)).toBe(null)
    expect(() => storePreferredQuality(levels, 0, broken)).not.toThrow()
  })

  test('the sheet groups by height with fps choices ordered by fps then bitrate', () => {
    const levels = [
      { index: 0, height: 1080, bitrate: 6000000, name: '1080p60', frameRate: 60 },
      { index: 1, height: 1080, bitrate: 5000000, name: '1080p48', frameRate: 48 },
      { index: 2, height: 1080, bitrate: 7000000, name: '1080p', frameRate: 30 },
      { index: 3, height: 480, bitrate: 0, name: '480p20', frameRate: 20 },
      { index: 4, height: 0, bitrate: 0, name: 'audio' },
    ]
    const opts = qualityOptions(levels, 1)
    expect(opts.map((o) => o.title)).toEqual(['1080p', '480p', 'Auto'])
    expect(opts[0].choices.map((c) => [c.label, c.position])).toEqual([
      ['60 FPS', 0],
      ['60 FPS', 1],
      ['30 FPS', 2],
    ])
    expect(opts[0].active).toBe(true)
    expect(opts[0].target).toBe(1)
    expect(opts[0].kbps).toBe('5000 kbps')
    expect(opts[1].choices).toEqual([{ position: 3, fps: 0, bitrate: 0, label: '480p20' }])
    expect(opts[1].active).toBe(false)
    expect(opts[1].kbps).toBe('')
    expect(qualityOptions([{ height: 2160 }, { height: 1440 }], -1).map((o) => o.title)).toEqual(['4K', '2K'])
  })
})

function ladder() {
  const calls = []
  const state = { playing: true, paused: true, loading: false, generation: 1 }
  const r = new Recovery({
    log: (t) => calls.push(`log:${t}`),
    isPlaying: () => state.playing,
    isPaused: () => state.paused,
    isLoading: () => state.loading,
    isCurrent: (g) => g === state.generation,
    jumpToLive: () => calls.push('jump'),
    restartLoad: () => calls.push('restart'),
    refreshPlayer: () => calls.push('refresh'),
    recoverMedia: () => calls.push('media'),
    fail: (t) => calls.push(`fail:${t}`),
    hasError: () => false,
    media: () => ({ currentTime: 0, readyState: 1, seeking: false }),
    bufferedAhead: () => 0,
  })
  const actions = () => calls.filter((c) => !c.startsWith('log:'))
  return { r, calls, state, actions }
}

describe('recovery ladders', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  test('four stalls climb jump, restart, refresh, error', () => {
    const { r, calls, actions } = ladder()
    for (let i = 0; i < 4; i++) {
      r.onStall()
      vi.advanceTimersByTime(8000)
    }
    expect(actions()).toEqual(['jump', 'restart', 'refresh', `fail:${STALL_ERROR}`])
    expect(calls).toContain('log:stall recovery attempt #3')
  })

  test('a second stall within 8 s does not start a second check', () => {
    const { r, actions } = ladder()
    r.onStall()
    vi.advanceTimersByTime(4000)
    r.onStall()
    vi.advanceTimersByTime(4000)
    expect(actions()).toEqual(['jump'])
    vi.advanceTimersByTime(8000)
    expect(actions()).toEqual(['jump'])
  })

  test('a stall that resolves itself, or comes while loading or paused by the viewer, does nothing', () => {
    const { r, state, actions } = ladder()
    state.paused = false
    r.onStall()
    vi.advanceTimersByTime(8000)
    state.loading = true
    r.onStall()
    vi.advanceTimersByTime(8000)
    state.loading = false
    state.playing = false
    r.onStall()
    vi.advanceTimersByTime(8000)
    expect(actions()).toEqual([])
    expect(r.counter).toBe(0)
  })

  test('playing cancels a pending stall check', () => {
    const { r, actions } = ladder()
    r.onStall()
    r.onPlaying()
    vi.advanceTimersByTime(8000)
    expect(actions()).toEqual([])
  })

  test('network errors: immediate, 3 s, 8 s refresh, then the error', () => {
    const { r, calls, actions } = ladder()
    r.onFatal('networkError', 1)
    expect(actions()).toEqual(['restart'])
    r.onFatal('networkError', 1)
    vi.advanceTimersByTime(2999)
    expect(actions()).toEqual(['restart'])
    vi.advanceTimersByTime(1)
    expect(actions()).toEqual(['restart', 'restart'])
    r.onFatal('networkError', 1)
    vi.advanceTimersByTime(7999)
    expect(actions()).toEqual(['restart', 'restart'])
    vi.advanceTimersByTime(1)
    expect(actions()).toEqual(['restart', 'restart', 'refresh'])
    r.onFatal('networkError', 1)
    expect(actions()).toEqual(['restart', 'restart', 'refresh', `fail:${NETWORK_ERROR}`])
    expect(calls).toContain('log:hls recover network #3 (8s backoff -> refreshPlayer)')
  })

  test('a backoff step of a load that was replaced is dropped', () => {
    const { r, state, actions } = ladder()
    r.onFatal('networkError', 1)
    r.onFatal('networkError', 1)
    state.generation = 2
    vi.advanceTimersByTime(3000)
    expect(actions()).toEqual(['restart'])
  })

  test('three media recoveries, then the stream counts as gone', () => {
    const { r, calls, actions } = ladder()
    for (let i = 0; i < 4; i++) r.onFatal('mediaError', 1)
    expect(actions()).toEqual(['media', 'media', 'media', `fail:${FATAL_ERROR}`])
    expect(calls).toContain('log:hls recover media #3')
    const other = ladder()
    other.r.onFatal('otherError', 1)
    expect(other.actions()).toEqual([`fail:${FATAL_ERROR}`])
  })

  // A broken upstream makes every refresh fail the same way; the ladder must reach its end
  // instead of starting over with each new load.
  test('the counter survives reloads and is reset only after 10 s of healthy playback', () => {
    const { r, state, calls, actions } = ladder()
    r.onFatal('networkError', 1)
    r.onFatal('networkError', 1)
    vi.advanceTimersByTime(3000)
    r.onFatal('networkError', 1)
    vi.advanceTimersByTime(8000)
    // The refresh brings a new load of the same channel; playback starts and breaks at once.
    state.generation = 2
    state.paused = false
    r.onPlaying()
    vi.advanceTimersByTime(2000)
    r.onFatal('networkError', 2)
    vi.advanceTimersByTime(10000)
    expect(actions()).toEqual(['restart', 'restart', 'refresh', `fail:${NETWORK_ERROR}`])

    r.onPlaying()
    vi.advanceTimersByTime(9999)
    expect(r.counter).toBe(4)
    vi.advanceTimersByTime(1)
    expect(r.counter).toBe(0)
    expect(calls).toContain('log:healthy playback restored, resetting stall count')
  })

  // Only a reload the ladder asked for goes on climbing it; any other load (the low-latency
  // switch, the channel going live again) starts from the bottom.
  test('a load the ladder did not ask for starts with a fresh count', () => {
    const { r, actions } = ladder()
    r.onLoad('chan')
    r.onFatal('networkError', 1)
    r.onFatal('networkError', 1)
    vi.advanceTimersByTime(3000)
    r.onFatal('networkError', 1)
    vi.advanceTimersByTime(8000)
    expect(actions()).toEqual(['restart', 'restart', 'refresh'])
    r.onLoad('chan') // the refreshed playlist
    expect(r.counter).toBe(3)
    r.onLoad('chan') // the viewer flips low latency
    expect(r.counter).toBe(0)
    r.onFatal('mediaError', 1)
    expect(actions()).toEqual(['restart', 'restart', 'refresh', 'media'])
  })

  test('a stall refresh is carried into the load it asked for, once', () => {
    const { r } = ladder()
    r.onLoad('chan')
    for (let i = 0; i < 3; i++) {
      r.onStall()
      vi.advanceTimersByTime(8000)
    }
    r.onLoad('chan')
    expect(r.counter).toBe(3)
    r.onLoad('chan')
    expect(r.counter).toBe(0)
  })

  test('waiting, pausing or a paused video is not healthy playback', () => {
    const { r, state } = ladder()
    r.onFatal('networkError', 1)
    state.paused = false
    r.onPlaying()
    vi.advanceTimersByTime(5000)
    r.onWaiting()
    vi.advanceTimersByTime(10000)
    expect(r.counter).toBe(1)
    r.onPlaying()
    r.onPause()
    vi.advanceTimersByTime(10000)
    expect(r.counter).toBe(1)
    state.paused = true
    r.onPlaying()
    vi.advanceTimersByTime(10000)
    expect(r.counter).toBe(1)
  })

  test('a start shares the count with the other ladders, and their error ends its watch', () => {
    const { r, state, calls, actions } = ladder()
    state.paused = false
    r.watchStart()
    r.onFatal('networkError', 1)
    vi.advanceTimersByTime(START_WATCH_MS)
    // The network's first rung was a reload; the start's second builds a new media source.
    expect(actions()).toEqual(['restart', 'media'])
    expect(calls).toContain('log:start stalled: at 0.000 readyState=1, step #2')
    r.onFatal('otherError', 1)
    vi.advanceTimersByTime(10 * START_WATCH_MS)
    expect(actions()).toEqual(['restart', 'media', `fail:${FATAL_ERROR}`])
    expect(r.startWatched()).toBe(false)
  })

  test('dispose clears every pending timer', () => {
    const { r, actions } = ladder()
    r.onStall()
    r.onFatal('networkError', 1)
    r.onFatal('networkError', 1)
    r.dispose()
    vi.advanceTimersByTime(20000)
    expect(actions()).toEqual(['restart'])
  })
})

function videoAt(currentTime, seekEnd) {
  return {
    currentTime,
    seekable: seekEnd === undefined ? { length: 0 } : { length: 1, end: () => seekEnd },
  }
}

describe('live edge', () => {
  test('latency from level details, then seekable end, then sync position', () => {
    expect(computeLatency({ latestLevelDetails: { edge: 50 } }, videoAt(44, 60))).toBe(6)
    expect(computeLatency({ latestLevelDetails: { edge: 0 } }, videoAt(44, 60))).toBe(16)
    expect(computeLatency({ liveSyncPosition: 47 }, videoAt(44))).toBe(3)
    // A reference behind the playhead is not a latency.
    expect(computeLatency({ latestLevelDetails: { edge: 40 }, liveSyncPosition: 45 }, videoAt(44))).toBe(1)
    expect(computeLatency(null, videoAt(44))).toBe(null)
  })

  test('catch-up flag: on above 15 s with low latency, off again at 4.5 s', () => {
    let behind = false
    behind = nextBehindLive(behind, 15, true)
    expect(behind).toBe(false)
    behind = nextBehindLive(behind, 20, true)
    expect(behind).toBe(true)
    behind = nextBehindLive(behind, 5, true)
    expect(behind).toBe(true)
    behind = nextBehindLive(behind, 4.5, true)
    expect(behind).toBe(false)
    expect(nextBehindLive(false, 20, false)).toBe(false)
    expect(nextBehindLive(false, 26, false)).toBe(true)
    expect(nextBehindLive(true, 7.5, false)).toBe(false)
    expect(nextBehindLive(true, null, true)).toBe(true)
  })

  test('jump target sits 3 s (or 6 s) before the seekable end, else at the sync position', () => {
    expect(liveTarget(null, videoAt(0, 40), true)).toBe(37)
    expect(liveTarget(null, videoAt(0, 40), false)).toBe(34)
    expect(liveTarget(null, videoAt(0, 2), false)).toBe(0)
    expect(liveTarget({ liveSyncPosition: 12 }, videoAt(0), true)).toBe(12)
    expect(liveTarget({}, videoAt(0), true)).toBe(null)
  })
})

describe('info bar and counters', () => {
  const now = Date.parse('2026-01-10T12:00:00Z')
  test.each([
    ['2026-01-10T11:58:03Z', '0:01:57'],
    ['2026-01-10T09:00:00Z', '3:00:00'],
    ['2026-01-05T11:00:00Z', '121:00:00'],
    ['2026-01-10T12:05:00Z', '0:00:00'],
    ['not a date', ''],
  ])('uptime since %s is %s', (startedAt, want) => {
    expect(formatUptime(startedAt, now)).toBe(want)
  })

  test.each([
    [0, ''],
    [999, '999'],
    [1000, '1.0K'],
    [15321, '15.3K'],
    [2_450_000, '2.5M'],
  ])('chatter count %d reads %s', (n, want) => {
    expect(formatCount(n)).toBe(want)
  })
})
