// The recovery ladders of one player view. Stalls and network failures share one counter, so a
// stream that keeps failing climbs towards the error message instead of retrying at the same
// rung. The counter survives the reload that the ladder itself asks for ("refreshPlayer" brings
// a fresh playlist URL and a new load), otherwise a broken upstream would be retried for ever;
// every other load, healthy playback and the viewer's own retry bring it back to 0.
//
// A start has its own watch on the same ladder. The web view's media pipeline was seen to take
// the manifest and the metadata and then never finish the start's seek, or never show the first
// decoded picture: the element is not paused, hls.js sees nothing to nudge (a seeking element is
// not stalled to it) and the load timeout has already ended with the manifest. So from the
// manifest on, the element's time has to move forward by itself within START_WATCH_MS; time that
// jumps with a seek, or a "playing" event alone, proves nothing. A paused element (the viewer's
// pause, a refused autoplay) is waiting, not stalled: its own play watches again. Until the
// element has its metadata, a load whose requests fail belongs to the network ladder, which
// hls.js's own retries feed; a silent one is the watch's. A rung under way (a backoff) holds the
// watch, and every rung, whichever ladder climbed it, gets its full time.
//
// What stops such a start, as traced in the web view under load: after a discontinuity (a new
// initialisation segment, as at an advertising break or a stream's restart) its audio source
// buffer now and then takes every later append without error and without adding a moment to
// what it holds, while the video's grows on. The element's buffered time (where both overlap)
// then ends at the discontinuity, and the start's seek to the live position past it never ends;
// hls.js sees only "append did not increase buffered coverage" and fetches the same fragments
// again. Loading again into that media source does no better, so the start's second rung builds
// a new one (a media recovery); the stall ladder keeps its reload from the current position.
//
// Once a start has moved, the play watch takes over for as long as the viewer means the video
// to play: an element that is not paused and whose time stands for PLAY_WATCH_MS while one of
// its source buffers holds media ahead of it (so the stream goes on, and the element does not
// play what it has) is mended by a new media source first, then by a new player from the native
// side, and only then shows the error. An element at the end of what it has is waiting for the
// stream, not stalled; hls.js's own stall handling and the network ladder are for that. A
// paused element is not watched until it plays again; a seek that lands is no stall.
//
// One file past the page's usual length, on purpose: the ladders and the two watches share one
// counter, one healthy timer and the backoff under way, and each decides on the others' state;
// split apart, every piece would reach into the rest.

export const STALL_CHECK_MS = 8000
export const HEALTHY_MS = 10000
export const NETWORK_RETRY_MS = 3000
export const NETWORK_REFRESH_MS = 8000
export const START_WATCH_MS = 6000
export const PLAY_WATCH_MS = 4000
// Media held ahead of a standing element that says the stream has gone on without it.
export const PLAY_AHEAD_S = 1
// Less than this is a frame or two: a seek's landing or a decoder's hiccup, not a moving picture.
export const START_PROGRESS_S = 0.25

export const STALL_ERROR = 'Проблема с воспроизведением потока. Нажмите повторить.'
export const NETWORK_ERROR = 'Ошибка сети. Нажмите для повтора.'
export const FATAL_ERROR = 'Трансляция недоступна или завершена'
export const TIMEOUT_ERROR = 'Stream is taking too long to load'

export class Recovery {
  /**
   * actions: log(text), isPlaying() (the store's flag), isPaused() (the video element),
   * isLoading(), isCurrent(generation), jumpToLive(), restartLoad(), refreshPlayer(),
   * recoverMedia(), fail(text); for the start and play watches also hasError() (an error is
   * shown), media() ({currentTime, readyState, seeking, ended} of the element, or null) and
   * bufferedAhead() (seconds of media a source buffer holds ahead of the element).
   */
  constructor(actions, timers = globalThis) {
    this.a = actions
    this.t = timers
    this.counter = 0
    this.refreshAsked = false
    this.stallTimer = null
    this.healthyTimer = null
    this.backoff = new Set()
    // The start under watch: true from the manifest until the time moves.
    this.starting = false
    this.startTimer = null
    // The last time seen with no seek since, or null.
    this.startFrom = null
    // hls.js reported a failure during this start.
    this.startTrouble = false
    // The play watch: on from a start's first progress until the next load or the error.
    this.playWatch = false
    this.playTimer = null
  }

  reset() {
    this.counter = 0
  }

  // Called as each load starts. Only the load that answers the ladder's own refresh goes on
  // climbing it; any other (the low-latency switch, the channel going live again, a new
  // channel) starts from the bottom.
  onLoad() {
    if (!this.refreshAsked) this.reset()
    this.refreshAsked = false
    this.endStart()
    this.endPlay()
  }

  refresh() {
    this.refreshAsked = true
    this.a.refreshPlayer()
  }

  stallPending() {
    return this.stallTimer !== null
  }

  // One rung of the ladder that stalls, starts and the play watch share: the rung's step, and
  // the error once the steps are used up. Returns the rung.
  climb(logLine, error, steps) {
    this.counter += 1
    const n = this.counter
    this.a.log(logLine(n))
    // A mend under way is no healthy playback, whatever "playing" the last one brought.
    this.cancelHealthy()
    if (n <= steps.length) steps[n - 1]()
    else this.fail(error)
    return n
  }

  fail(text) {
    this.endStart()
    this.endPlay()
    this.a.fail(text)
  }

  onStall() {
    this.cancelHealthy()
    if (!this.a.isPlaying() || this.a.isLoading() || this.stallTimer !== null) return
    this.stallTimer = this.t.setTimeout(() => {
      this.stallTimer = null
      if (!this.a.isPlaying() || !this.a.isPaused()) return
      this.climb((n) => `stall recovery attempt #${n}`, STALL_ERROR, [
        () => this.a.jumpToLive(),
        () => this.a.restartLoad(),
        () => this.refresh(),
      ])
    }, STALL_CHECK_MS)
  }

  // The load's manifest is in (or an element playing HLS itself has its metadata).
  watchStart() {
    this.starting = true
    this.startFrom = null
    this.startTrouble = false
    this.armStart()
  }

  armStart() {
    this.cancelStartTimer()
    if (!this.starting) return
    this.startTimer = this.t.setTimeout(() => this.startDue(), START_WATCH_MS)
  }

  startDue() {
    this.startTimer = null
    if (!this.starting || this.a.isPaused() || this.a.hasError()) return
    const m = this.a.media()
    const hasMetadata = !!m && m.readyState >= 1
    if (this.backoff.size > 0 || (this.startTrouble && !hasMetadata)) {
      this.armStart()
      return
    }
    const state = m
      ? `at ${Number(m.currentTime).toFixed(3)} readyState=${m.readyState}${m.seeking ? ' seeking' : ''}`
      : 'no element'
    const n = this.climb((k) => `start stalled: ${state}, step #${k}`, TIMEOUT_ERROR, [
      () => this.a.jumpToLive(),
      () => this.a.recoverMedia(),
      () => this.refresh(),
    ])
    // A refresh's new load brings its own watch; until it comes, the refresh has its time too.
    if (n < 4) this.armStart()
  }

  watchPlay() {
    this.playWatch = true
    this.armPlay()
  }

  armPlay() {
    this.cancelPlayTimer()
    if (!this.playWatch) return
    this.playTimer = this.t.setTimeout(() => this.playDue(), PLAY_WATCH_MS)
  }

  // The element's time has stood since the watch was last armed.
  playDue() {
    this.playTimer = null
    if (!this.playWatch || this.starting || this.a.isPaused() || this.a.hasError()) return
    const m = this.a.media()
    const ahead = this.a.bufferedAhead()
    if (this.backoff.size > 0 || !m || m.ended || ahead < PLAY_AHEAD_S) {
      this.armPlay()
      return
    }
    const state = `at ${Number(m.currentTime).toFixed(3)} readyState=${m.readyState}${m.seeking ? ' seeking' : ''}`
    this.climb((k) => `playback stalled: ${state}, ${ahead.toFixed(1)} s buffered ahead, step #${k}`, STALL_ERROR, [
      () => this.a.recoverMedia(),
      () => this.refresh(),
    ])
    // Each step gets the watch's time to bring the picture back; the error ends the watch.
    this.armPlay()
  }

  endPlay() {
    this.playWatch = false
    this.cancelPlayTimer()
  }

  cancelPlayTimer() {
    if (this.playTimer !== null) this.t.clearTimeout(this.playTimer)
    this.playTimer = null
  }

  // Any failure hls.js reports but a buffer stall.
  onLoadError() {
    this.startTrouble = true
  }

  // The element's time as it reports it. Progress is time moving on from where it was last seen
  // with no seek in between; it ends a start's watch and keeps the play watch from firing.
  onTime(t, seeking) {
    if (!this.starting && !this.playWatch) return
    if (seeking || !Number.isFinite(t)) {
      this.startFrom = null
    } else if (this.startFrom === null || t < this.startFrom) {
      this.startFrom = t
    } else if (t - this.startFrom >= START_PROGRESS_S) {
      this.startFrom = t
      if (this.starting) {
        this.endStart()
        this.armHealthy()
      }
      this.watchPlay()
    }
  }

  // A seek may start and end between two time reports; what it lands on is no progress.
  onSeeking() {
    this.startFrom = null
  }

  // The element was told to play (autoplay or the viewer): a start still waiting is watched
  // again from now.
  onPlay() {
    if (this.starting) this.armStart()
    else if (this.playWatch) {
      this.startFrom = null
      this.armPlay()
    }
  }

  startWatched() {
    return this.starting
  }

  endStart() {
    this.starting = false
    this.startFrom = null
    this.cancelStartTimer()
  }

  cancelStartTimer() {
    if (this.startTimer !== null) this.t.clearTimeout(this.startTimer)
    this.startTimer = null
  }

  // type is hls.js's error type: "networkError", "mediaError" or another.
  onFatal(type, generation) {
    this.cancelHealthy()
    this.onLoadError()
    this.fatalStep(type, generation)
    this.armStart()
  }

  fatalStep(type, generation) {
    if (type === 'networkError') {
      this.counter += 1
      const n = this.counter
      if (n === 1) {
        this.a.log('hls recover network #1 (immediate)')
        this.a.restartLoad()
      } else if (n === 2) {
        this.a.log('hls recover network #2 (3s backoff)')
        this.later(generation, NETWORK_RETRY_MS, () => this.a.restartLoad())
      } else if (n === 3) {
        this.a.log('hls recover network #3 (8s backoff -> refreshPlayer)')
        this.later(generation, NETWORK_REFRESH_MS, () => this.refresh())
      } else {
        this.fail(NETWORK_ERROR)
      }
    } else if (type === 'mediaError' && this.counter < 3) {
      this.counter += 1
      this.a.log(`hls recover media #${this.counter}`)
      this.a.recoverMedia()
    } else {
      this.fail(FATAL_ERROR)
    }
  }

  // A backoff step belongs to the load that failed; a newer load makes it moot.
  later(generation, ms, step) {
    const id = this.t.setTimeout(() => {
      this.backoff.delete(id)
      if (!this.a.isCurrent(generation)) return
      step()
      this.armStart()
    }, ms)
    this.backoff.add(id)
  }

  onPlaying() {
    this.cancelStall()
    this.armHealthy()
  }

  // "playing" of a start whose time stands is no healthy playback; its first real progress
  // starts the count instead.
  armHealthy() {
    this.cancelHealthy()
    this.healthyTimer = this.t.setTimeout(() => {
      this.healthyTimer = null
      if (this.counter !== 0 && !this.a.isPaused() && !this.starting) {
        this.a.log('healthy playback restored, resetting stall count')
        this.counter = 0
      }
    }, HEALTHY_MS)
  }

  // Playback that stops making progress is not healthy, whatever the last "playing" said.
  onWaiting() {
    this.cancelHealthy()
  }

  onPause() {
    this.cancelStall()
    this.cancelHealthy()
    this.cancelStartTimer()
    this.cancelPlayTimer()
  }

  cancelStall() {
    if (this.stallTimer !== null) this.t.clearTimeout(this.stallTimer)
    this.stallTimer = null
  }

  cancelHealthy() {
    if (this.healthyTimer !== null) this.t.clearTimeout(this.healthyTimer)
    this.healthyTimer = null
  }

  cancelBackoff() {
    for (const id of this.backoff) this.t.clearTimeout(id)
    this.backoff.clear()
  }

  dispose() {
    this.cancelStall()
    this.cancelHealthy()
    this.cancelBackoff()
    this.endStart()
    this.endPlay()
  }
}
