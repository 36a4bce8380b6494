// Whether a pause of the element stops hls.js's loading. Only the start's own refusal of sound
// may leave it running: the web view pauses the element itself there, with the muted play to
// follow, and a stop would make hls.js load its start again. Every other pause stops it, or a
// paused player goes on fetching the stream. The engine, the start's autoplay and the element's
// event handlers are the real ones; hls.js and the element are stand-ins.
import { expect, test, vi } from 'vitest'

// What the engine's autoplays gave back, in order: each settles once its start is decided.
const autoplays = vi.hoisted(() => [])

vi.mock('../src/player/autoplay.js', async (original) => {
  const real = await original()
  return {
    autoplay(...args) {
      const decided = real.autoplay(...args)
      autoplays.push(decided)
      return decided
    },
  }
})

vi.mock('hls.js/dist/hls.worker.js?raw', () => ({ default: '' }))

// hls.js as the engine drives it: it starts loading once given its media, until told to stop;
// `calls` has what it was told after that.
vi.mock('hls.js', () => {
  class Hls {
    static made = []
    static isSupported = () => true
    static Events = { LEVEL_LOADED: 'hlsLevelLoaded', MANIFEST_PARSED: 'hlsManifestParsed', ERROR: 'hlsError' }
    static ErrorDetails = { BUFFER_STALLED_ERROR: 'bufferStalledError' }
    static DefaultConfig = { loader: class {} }
    constructor() {
      this.loadingEnabled = false
      this.calls = []
      Hls.made.push(this)
    }
    on() {}
    loadSource() {}
    attachMedia() {
      this.loadingEnabled = true
    }
    startLoad(at) {
      this.loadingEnabled = true
      this.calls.push(`start ${at}`)
    }
    stopLoad() {
      this.loadingEnabled = false
      this.calls.push('stop')
    }
    destroy() {}
  }
  return { default: Hls }
})

const { default: Hls } = await import('hls.js')
const { createEngine } = await import('../src/player/engine.js')
const { elementEvents } = await import('../src/composables/playbackEvents.js')

// The element: play() plays at once (its promise is answered later, by the test), pause() stops;
// each fires its event when it changes the element, as a browser's does.
function rig() {
  let events = null
  const video = {
    paused: true,
    muted: false,
    currentTime: 0,
    plays: [],
    play() {
      const play = {}
      play.promise = new Promise((resolve, reject) => Object.assign(play, { resolve, reject }))
      video.plays.push(play)
      if (video.paused) {
        video.paused = false
        events.play()
      }
      return play.promise
    },
    pause() {
      if (video.paused) return
      video.paused = true
      events.pause()
    },
  }
  const getVideo = () => video
  const engine = createEngine({ getVideo, proxyBase: () => '', log() {} })
  const recovery = { onPlay() {}, onPlaying() {}, onPause() {} }
  events = elementEvents({ engine, getVideo, recovery, firstFrameCheck() {}, aspect: { value: 0 } })
  const handlers = { levelLoaded() {}, manifest() {}, error() {}, ready() {} }
  // A load and its autoplay, as the manifest brings it; gives the load's player.
  function start() {
    engine.load('https://usher.example/hls/chan.m3u8', true, handlers)
    engine.autoplay(() => {})
    return Hls.made.at(-1)
  }
  return { video, engine, start }
}

// The answers to a play. Each returns once the autoplay has read it (a refused play with sound
// has its muted retry by then).
const answer = async (play) => {
  play.resolve()
  await play.promise
}
const abort = async (play) => {
  play.reject(new DOMException('the play was aborted by a new load', 'AbortError'))
  await play.promise.catch(() => {})
}
// The web view's refusal of sound: it pauses the element itself, then refuses the play.
const refuse = async (play, video) => {
  video.pause()
  play.reject(new DOMException('sound needs a gesture', 'NotAllowedError'))
  await play.promise.catch(() => {})
}

const steps = {
  plays: (r) => answer(r.video.plays.at(-1)),
  aborted: (r) => abort(r.video.plays.at(-1)),
  refused: (r) => refuse(r.video.plays.at(-1), r.video),
  // The start is decided: the autoplay's own promise has settled. Rows without it pause while
  // the autoplay is still open.
  decided: () => autoplays.at(-1),
  // Playing by the viewer's hand, after the autoplay.
  'viewer plays': (r) => {
    r.engine.play()
    return answer(r.video.plays.at(-1))
  },
}
const pauses = {
  // The system's media keys, the picture-in-picture window: the page sees only the element's
  // event.
  'outside the page': (r) => r.video.pause(),
  'the centre button': (r) => r.engine.pause(),
}

test.each([
  ['played', 'outside the page', true, ['plays', 'decided']],
  ['muted and played', 'outside the page', true, ['refused', 'plays', 'decided']],
  ['refused muted too, then played by the viewer', 'outside the page', true, ['refused', 'refused', 'decided', 'viewer plays']],
  ['aborted by a reload', 'outside the page', true, ['aborted', 'decided']],
  ['undecided, no answer yet', 'outside the page', false, []],
  ['undecided, its sound refused and the muted play not yet answered', 'outside the page', false, ['refused']],
  ['undecided, no answer yet', 'the centre button', true, []],
  ['undecided, its sound refused and the muted play not yet answered', 'the centre button', true, ['refused']],
  ['played', 'the centre button', true, ['plays', 'decided']],
])('autoplay %s; a pause from %s stops the loading: %s', async (_name, by, stops, before) => {
  const r = rig()
  const hls = r.start()
  for (const step of before) await steps[step](r)
  pauses[by](r)
  expect(r.video.paused).toBe(true)
  expect(hls.loadingEnabled).toBe(!stops)
})

// A reload while the previous start's play is unanswered: that start is decided (aborted) only
// after the next one began, and must not close the next one's.
test('an older autoplay decided after a newer one began leaves the newer one open', async () => {
  const r = rig()
  r.start()
  const olderPlay = r.video.plays.at(-1)
  const older = autoplays.at(-1)
  const hls = r.start()
  const newer = autoplays.at(-1)
  expect(newer).not.toBe(older)
  await abort(olderPlay)
  await older

  // The newer start's sound is refused: its loading neither stops nor starts again.
  await refuse(r.video.plays.at(-1), r.video)
  expect(hls.calls).toEqual([])
  await answer(r.video.plays.at(-1))
  await newer
  r.video.pause()
  expect(hls.calls).toEqual(['stop'])
})
