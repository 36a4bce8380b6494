// The start of a load, as the player view runs it: from the manifest until the element's time
// really moves, and the watch on the playing element after it. The engine and the element are
// stand-ins; the view's playback code, its recovery ladder and the player store are the real ones.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'

vi.mock('../src/bridge.js', () => ({
  sendCommand: vi.fn(),
  callNative: vi.fn(),
  hasNativeVideo: () => false,
  cutText: (t) => String(t),
  wellFormed: (t) => String(t),
}))

const { sendCommand } = await import('../src/bridge.js')
const { effectScope, nextTick } = await import('vue')
const { usePlayback, TIMEOUT_ERROR } = await import('../src/composables/usePlayback.js')
const { PLAY_WATCH_MS, START_WATCH_MS, STALL_ERROR } = await import('../src/player/recovery.js')
const { applyPlayerLoad, playerStore, resetPlayer, setSwitch } = await import('../src/stores/player.js')

const MASTER = 'https://usher.example/hls/chan.m3u8?sig=1'
const LEVELS = [{ index: 0, height: 180, bitrate: 250000, name: '180p' }]

// The element as the playback code reads it.
function element() {
  return { currentTime: 0, seeking: false, paused: true, readyState: 0, videoWidth: 0, videoHeight: 0 }
}

// `autoplay` says what the element does with the page's play(): "plays" (paused turns false
// and the play event fires) or "refused" (it stays paused, as a browser that allows no start
// without a gesture leaves it).
function player({ autoplay = 'plays' } = {}) {
  const video = element()
  // Seconds of media the source buffers hold ahead of the element.
  const buffered = { ahead: 0 }
  const calls = []
  const logs = []
  const loads = []
  let playback = null
  const engine = {
    host: false,
    load(url, _lowLatency, on) {
      loads.push({ url, on })
      return 'hls'
    },
    destroy() {},
    setLevel() {},
    restartLoad: () => calls.push('restart'),
    resumeLoad() {},
    stopLoad() {},
    autoplayPending: () => false,
    recoverMedia: () => calls.push('media'),
    bufferedAhead: () => buffered.ahead,
    isPaused: () => video.paused,
    autoplay() {
      if (autoplay !== 'plays') return
      video.paused = false
      playback.videoEvents.play()
    },
  }
  // As in a mounted view, its watchers end with it.
  const scope = effectScope()
  playback = scope.run(() =>
    usePlayback({
      engine,
      getVideo: () => video,
      log: (t) => logs.push(t),
      jumpToLive: () => calls.push('jump'),
      onTeardown() {},
      onLevelLive() {},
      reportRect() {},
    }),
  )
  function unmount() {
    playback.stop()
    scope.stop()
  }
  const refreshes = () => sendCommand.mock.calls.filter(([name]) => name === 'refreshPlayer').length

  // The native side's "player.load", then the render after which the view loads.
  async function nativeLoad(url = MASTER) {
    applyPlayerLoad({ channel: 'chan', lowLatency: true, m3u8: url })
    await nextTick()
    await nextTick()
  }
  // The manifest of the latest load is parsed.
  const manifest = () => loads.at(-1).on.manifest(LEVELS)
  // The element reports its time (timeupdate).
  function timeAt(t, { seeking = false } = {}) {
    video.currentTime = t
    video.seeking = seeking
    if (seeking) playback.videoEvents.seeking()
    playback.tick()
  }
  const stalls = () => logs.filter((l) => l.startsWith('start stalled'))
  return { video, buffered, calls, logs, loads, playback, refreshes, nativeLoad, manifest, timeAt, stalls, unmount }
}

describe('start watch', () => {
  let p = null
  beforeEach(() => {
    vi.useFakeTimers()
    sendCommand.mockClear()
    resetPlayer()
    setSwitch('autoplay', true)
  })
  afterEach(() => {
    p?.unmount()
    p = null
    vi.useRealTimers()
  })

  // What was seen: metadata came, the start's seek never ended, and nothing ever moved.
  test('a start that never moves climbs jump, a new media source, new player, then the timeout text', async () => {
    p = player()
    await p.nativeLoad()
    p.manifest()
    p.video.readyState = 1
    p.timeAt(5.2, { seeking: true })
    vi.advanceTimersByTime(START_WATCH_MS - 1)
    expect(p.calls).toEqual([])
    vi.advanceTimersByTime(1)
    expect(p.calls).toEqual(['jump'])
    vi.advanceTimersByTime(START_WATCH_MS)
    expect(p.calls).toEqual(['jump', 'media'])
    vi.advanceTimersByTime(START_WATCH_MS)
    expect(p.calls).toEqual(['jump', 'media'])
    expect(p.refreshes()).toBe(1)
    expect(playerStore.error).toBe(null)

    // The native side answers the refresh with a fresh playlist, which does no better.
    await p.nativeLoad(`${MASTER}&n=2`)
    expect(p.loads).toHaveLength(2)
    p.manifest()
    expect(p.playback.loading.value).toBe(false)
    vi.advanceTimersByTime(START_WATCH_MS)
    expect(playerStore.error).toBe(TIMEOUT_ERROR)
    expect(p.playback.loading.value).toBe(false)
    expect(p.stalls().map((l) => l.match(/step #(\d+)$/)?.[1])).toEqual(['1', '2', '3', '4'])
    expect(p.stalls()[0]).toMatch(/^start stalled: at 5\.200 readyState=1 seeking, step #1$/)

    // Nothing climbs further once the error is shown, and the viewer's retry starts over.
    vi.advanceTimersByTime(5 * START_WATCH_MS)
    expect(p.stalls()).toHaveLength(4)
    expect(p.calls).toEqual(['jump', 'media'])
    p.playback.retry()
    await nextTick()
    expect(p.loads).toHaveLength(3)
    expect(playerStore.error).toBe(null)
    p.manifest()
    vi.advanceTimersByTime(START_WATCH_MS)
    expect(p.calls).toEqual(['jump', 'media', 'jump'])
  })

  // The fake service, and a service that hands out the same token again, answer a refresh with
  // the address already playing: the broken player must still be replaced.
  test('the answer to the ladder\'s refresh is loaded even with the same address', async () => {
    p = player()
    await p.nativeLoad()
    p.manifest()
    vi.advanceTimersByTime(3 * START_WATCH_MS)
    expect(p.refreshes()).toBe(1)
    await p.nativeLoad()
    expect(p.loads.map((l) => l.url)).toEqual([MASTER, MASTER])
    // It is the refresh's load: the ladder goes on from there, to the error.
    p.manifest()
    vi.advanceTimersByTime(START_WATCH_MS)
    expect(playerStore.error).toBe(TIMEOUT_ERROR)
  })

  // "playing" alone is no proof: the element may say it plays and never show a frame.
  test('playing without time moving is still a stalled start; time moving on ends the watch', async () => {
    p = player()
    await p.nativeLoad()
    p.manifest()
    p.timeAt(3, { seeking: true })
    p.timeAt(3) // the seek ended
    p.video.readyState = 4
    p.playback.videoEvents.playing()
    p.timeAt(3.1)
    vi.advanceTimersByTime(START_WATCH_MS)
    expect(p.calls).toEqual(['jump'])
    // Ten seconds after "playing" are no healthy playback while the time stands: the next
    // step is the next rung, not the first again.
    vi.advanceTimersByTime(START_WATCH_MS)
    expect(p.calls).toEqual(['jump', 'media'])
    expect(p.logs).not.toContain('healthy playback restored, resetting stall count')

    // The fresh load's seek lands at 9; from there the picture moves.
    p.timeAt(9, { seeking: true })
    p.timeAt(9)
    p.timeAt(9.3)
    p.timeAt(9.6)
    vi.advanceTimersByTime(10 * START_WATCH_MS)
    expect(p.calls).toEqual(['jump', 'media'])
    expect(p.stalls()).toHaveLength(2)
    expect(playerStore.error).toBe(null)
    // Healthy playback from there brings the count back to 0, as for any recovery.
    expect(p.logs).toContain('healthy playback restored, resetting stall count')
  })

  test('a seek that lands further on is not progress, nor time seen only while seeking', async () => {
    p = player()
    await p.nativeLoad()
    p.manifest()
    p.timeAt(0)
    // A seek that starts and ends between two time reports.
    p.playback.videoEvents.seeking()
    p.timeAt(6)
    p.timeAt(6.1)
    // Time moving on while the element still says it seeks.
    p.timeAt(7, { seeking: true })
    p.timeAt(8, { seeking: true })
    vi.advanceTimersByTime(START_WATCH_MS)
    expect(p.calls).toEqual(['jump'])
  })

  test.each([
    ['refused autoplay', 'refused'],
    ['the viewer pauses', 'plays'],
  ])('a paused start is no stall (%s), until the viewer plays', async (_name, autoplay) => {
    p = player({ autoplay })
    await p.nativeLoad()
    p.manifest()
    if (!p.video.paused) {
      p.video.paused = true
      p.playback.videoEvents.pause()
    }
    vi.advanceTimersByTime(10 * START_WATCH_MS)
    expect(p.calls).toEqual([])
    expect(p.stalls()).toEqual([])

    // The viewer presses play; the start still does not move.
    p.video.paused = false
    p.playback.videoEvents.play()
    vi.advanceTimersByTime(START_WATCH_MS - 1)
    expect(p.calls).toEqual([])
    vi.advanceTimersByTime(1)
    expect(p.calls).toEqual(['jump'])
  })

  test('a load the ladder did not ask for watches its own start from the bottom', async () => {
    p = player()
    await p.nativeLoad()
    p.manifest()
    vi.advanceTimersByTime(START_WATCH_MS)
    vi.advanceTimersByTime(START_WATCH_MS / 2)
    expect(p.calls).toEqual(['jump'])

    // The viewer flips low latency: a new load, whose manifest takes a while.
    setSwitch('lowLatency', false)
    await nextTick()
    await nextTick()
    expect(p.loads).toHaveLength(2)
    vi.advanceTimersByTime(START_WATCH_MS)
    expect(p.calls).toEqual(['jump'])
    p.manifest()
    vi.advanceTimersByTime(START_WATCH_MS - 1)
    expect(p.calls).toEqual(['jump'])
    vi.advanceTimersByTime(1)
    // The count started over: a jump again, not the next rung.
    expect(p.calls).toEqual(['jump', 'jump'])
    expect(p.stalls().at(-1)).toMatch(/step #1$/)
  })

  // A media playlist that fails: hls.js retries it and the network ladder climbs; the element
  // never gets its metadata. Those rungs are the network ladder's alone.
  test('before the metadata, a load whose requests fail is the network ladder\'s, a silent one the watch\'s', async () => {
    p = player()
    await p.nativeLoad()
    p.manifest()
    const failed = (fatal) =>
      p.loads.at(-1).on.error({ type: 'networkError', details: 'levelLoadError', fatal, response: { code: 404 } })
    failed(false)
    vi.advanceTimersByTime(3 * START_WATCH_MS)
    expect(p.calls).toEqual([])
    failed(true)
    failed(true)
    vi.advanceTimersByTime(3000)
    expect(p.calls).toEqual(['restart', 'restart'])
    expect(p.logs).toContain('hls recover network #2 (3s backoff)')
    expect(p.stalls()).toEqual([])

    // The metadata comes and the start stands: the watch climbs on from the network's rung.
    p.video.readyState = 1
    vi.advanceTimersByTime(START_WATCH_MS)
    expect(p.refreshes()).toBe(1)
    expect(p.stalls()).toEqual(['start stalled: at 0.000 readyState=1, step #3'])

    // A load with no failed request and no metadata either is a silent hang: the watch's.
    await p.nativeLoad(`${MASTER}&n=2`)
    p.video.readyState = 0
    p.manifest()
    vi.advanceTimersByTime(START_WATCH_MS)
    expect(playerStore.error).toBe(TIMEOUT_ERROR)
  })

  test('a rung of the network ladder under way holds the watch, and each rung gets its time', async () => {
    p = player()
    await p.nativeLoad()
    p.manifest()
    p.video.readyState = 1
    const failed = () => p.loads.at(-1).on.error({ type: 'networkError', details: 'fragLoadError', fatal: true })
    vi.advanceTimersByTime(START_WATCH_MS - 1000)
    failed()
    failed()
    expect(p.calls).toEqual(['restart'])
    vi.advanceTimersByTime(3000)
    expect(p.calls).toEqual(['restart', 'restart'])
    failed() // the refresh comes in 8 s
    vi.advanceTimersByTime(7999)
    expect(p.refreshes()).toBe(0)
    expect(p.stalls()).toEqual([])
    vi.advanceTimersByTime(1)
    expect(p.refreshes()).toBe(1)
    vi.advanceTimersByTime(START_WATCH_MS - 1)
    expect(p.stalls()).toEqual([])
    // Nothing answered the refresh and nothing moved: the ladder's end.
    vi.advanceTimersByTime(1)
    expect(p.stalls()).toEqual(['start stalled: at 0.000 readyState=1, step #4'])
    expect(playerStore.error).toBe(TIMEOUT_ERROR)
  })

  test('a start that moved and stalls later is the stall ladder\'s, as before', async () => {
    p = player()
    await p.nativeLoad()
    p.manifest()
    p.timeAt(2)
    p.timeAt(2.5)
    p.playback.videoEvents.playing()
    // The element runs dry; no start step comes, however long it stays.
    p.video.readyState = 2
    vi.advanceTimersByTime(10 * START_WATCH_MS)
    expect(p.calls).toEqual([])
    expect(p.stalls()).toEqual([])
  })
})

// After its start, a playing element is watched for as long as the viewer means it to play.
describe('play watch', () => {
  let p = null
  beforeEach(() => {
    vi.useFakeTimers()
    sendCommand.mockClear()
    resetPlayer()
    setSwitch('autoplay', true)
  })
  afterEach(() => {
    p?.unmount()
    p = null
    vi.useRealTimers()
  })

  // A started element whose time has moved on from 2 to 4.
  async function playing() {
    p = player()
    await p.nativeLoad()
    p.manifest()
    p.video.readyState = 4
    for (const t of [2, 2.5, 3, 3.5, 4]) p.timeAt(t)
    p.playback.videoEvents.playing()
    return p
  }
  const watchSteps = () => p.logs.filter((l) => l.startsWith('playback stalled'))

  // What was seen at a cut break: the time stands at the discontinuity, readyState 1 and
  // seeking, while the video buffer holds seconds more.
  test('an element that stands with media ahead gets a new media source, a new player, then the error', async () => {
    await playing()
    p.video.readyState = 1
    p.timeAt(4.02, { seeking: true })
    p.buffered.ahead = 6
    vi.advanceTimersByTime(PLAY_WATCH_MS - 1)
    expect(p.calls).toEqual([])
    vi.advanceTimersByTime(1)
    expect(p.calls).toEqual(['media'])
    expect(watchSteps()).toEqual(['playback stalled: at 4.020 readyState=1 seeking, 6.0 s buffered ahead, step #1'])
    vi.advanceTimersByTime(PLAY_WATCH_MS)
    expect(p.refreshes()).toBe(1)

    // The native side's fresh player starts and moves, then stands the same way.
    await p.nativeLoad(`${MASTER}&n=2`)
    p.manifest()
    p.video.readyState = 4
    for (const t of [10, 10.5, 11]) p.timeAt(t)
    expect(playerStore.error).toBe(null)
    vi.advanceTimersByTime(PLAY_WATCH_MS)
    expect(playerStore.error).toBe(STALL_ERROR)
    expect(watchSteps().map((l) => l.match(/step #(\d+)$/)[1])).toEqual(['1', '2', '3'])
    expect(p.stalls()).toEqual([])
    vi.advanceTimersByTime(5 * PLAY_WATCH_MS)
    expect(watchSteps()).toHaveLength(3)
    expect(p.calls).toEqual(['media'])
  })

  // The "playing" before the stand must not count as healthy playback while the steps go on, or
  // the ladder would start again from the bottom and never reach the error.
  test('a refresh that brings no new player ends in the error', async () => {
    await playing()
    p.buffered.ahead = 2
    vi.advanceTimersByTime(3 * PLAY_WATCH_MS)
    expect(p.calls).toEqual(['media'])
    expect(p.refreshes()).toBe(1)
    expect(playerStore.error).toBe(STALL_ERROR)
    expect(p.logs).not.toContain('healthy playback restored, resetting stall count')
  })

  test('a mend that brings the picture back counts as healthy playback, and the next stand starts at the bottom', async () => {
    await playing()
    p.buffered.ahead = 3
    vi.advanceTimersByTime(PLAY_WATCH_MS)
    expect(p.calls).toEqual(['media'])
    // The new media source plays on for longer than the healthy time.
    p.playback.videoEvents.playing()
    for (let t = 4.5; t <= 16; t += 0.5) {
      p.timeAt(t)
      vi.advanceTimersByTime(500)
    }
    expect(p.logs).toContain('healthy playback restored, resetting stall count')
    vi.advanceTimersByTime(PLAY_WATCH_MS)
    expect(p.calls).toEqual(['media', 'media'])
    expect(p.refreshes()).toBe(0)
  })

  // Each: what the element does after its start, with media ahead unless said otherwise.
  test.each([
    ['paused by the viewer', (q) => {
      q.video.paused = true
      q.playback.videoEvents.pause()
    }],
    ['at the end of what it has, waiting for the stream', (q) => {
      q.buffered.ahead = 0.4
    }],
    ['moving on', (q) => {
      for (let i = 1; i <= 48; i++) {
        q.timeAt(4 + i * 0.25)
        vi.advanceTimersByTime(250)
      }
    }],
    ['seeking for a while, then landing and moving on', (q) => {
      q.timeAt(20, { seeking: true })
      vi.advanceTimersByTime(PLAY_WATCH_MS - 500)
      q.timeAt(20)
      for (let i = 1; i <= 34; i++) {
        q.timeAt(20 + i * 0.25)
        vi.advanceTimersByTime(250)
      }
    }],
  ])('an element %s is left alone', async (_what, act) => {
    await playing()
    p.buffered.ahead = 5
    const from = Date.now()
    act(p)
    vi.advanceTimersByTime(Math.max(0, 3 * PLAY_WATCH_MS - 1 - (Date.now() - from)))
    expect(p.calls).toEqual([])
    expect(watchSteps()).toEqual([])
  })

  test('a paused element is watched again from its play', async () => {
    await playing()
    p.buffered.ahead = 5
    p.video.paused = true
    p.playback.videoEvents.pause()
    vi.advanceTimersByTime(10 * PLAY_WATCH_MS)
    p.video.paused = false
    p.playback.videoEvents.play()
    vi.advanceTimersByTime(PLAY_WATCH_MS - 1)
    expect(p.calls).toEqual([])
    vi.advanceTimersByTime(1)
    expect(p.calls).toEqual(['media'])
  })

  // Before its time first moves, a start is the start watch's alone: its first step is the live
  // edge, not the play watch's new media source.
  test('a start with media ahead is left to the start watch', async () => {
    p = player()
    await p.nativeLoad()
    p.manifest()
    p.buffered.ahead = 5
    vi.advanceTimersByTime(START_WATCH_MS)
    expect(p.calls).toEqual(['jump'])
    expect(watchSteps()).toEqual([])
  })
})
