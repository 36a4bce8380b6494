// The recovery ladders of one player view. Stalls and network failures share one counter, so a
// stream that keeps failing climbs towards the error message instead of retrying at the same
// rung. The counter survives the reload that the ladder itself asks for ("refreshPlayer" brings
// a fresh playlist URL and a new load), otherwise a broken upstream would be retried for ever;
// every other load, healthy playback and the viewer's own retry bring it back to 0.

export const STALL_CHECK_MS = 8000
export const HEALTHY_MS = 10000
export const NETWORK_RETRY_MS = 3000
export const NETWORK_REFRESH_MS = 8000

export const STALL_ERROR = 'Проблема с воспроизведением потока. Нажмите повторить.'
export const NETWORK_ERROR = 'Ошибка сети. Нажмите для повтора.'
export const FATAL_ERROR = 'Трансляция недоступна или завершена'

export class Recovery {
  /**
   * actions: log(text), isPlaying() (the store's flag), isPaused() (the video element),
   * isLoading(), isCurrent(generation), jumpToLive(), restartLoad(), refreshPlayer(),
   * recoverMedia(), fail(text).
   */
  constructor(actions, timers = globalThis) {
    this.a = actions
    this.t = timers
    this.counter = 0
    this.refreshAsked = false
    this.stallTimer = null
    this.healthyTimer = null
    this.backoff = new Set()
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
  }

  refresh() {
    this.refreshAsked = true
    this.a.refreshPlayer()
  }

  stallPending() {
    return this.stallTimer !== null
  }

  onStall() {
    this.cancelHealthy()
    if (!this.a.isPlaying() || this.a.isLoading() || this.stallTimer !== null) return
    this.stallTimer = this.t.setTimeout(() => {
      this.stallTimer = null
      if (!this.a.isPlaying() || !this.a.isPaused()) return
      this.counter += 1
      this.a.log(`stall recovery attempt #${this.counter}`)
      if (this.counter === 1) this.a.jumpToLive()
      else if (this.counter === 2) this.a.restartLoad()
      else if (this.counter === 3) this.refresh()
      else this.a.fail(STALL_ERROR)
    }, STALL_CHECK_MS)
  }

  // type is hls.js's error type: "networkError", "mediaError" or another.
  onFatal(type, generation) {
    this.cancelHealthy()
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
        this.a.fail(NETWORK_ERROR)
      }
    } else if (type === 'mediaError' && this.counter < 3) {
      this.counter += 1
      this.a.log(`hls recover media #${this.counter}`)
      this.a.recoverMedia()
    } else {
      this.a.fail(FATAL_ERROR)
    }
  }

  // A backoff step belongs to the load that failed; a newer load makes it moot.
  later(generation, ms, step) {
    const id = this.t.setTimeout(() => {
      this.backoff.delete(id)
      if (this.a.isCurrent(generation)) step()
    }, ms)
    this.backoff.add(id)
  }

  onPlaying() {
    this.cancelStall()
    this.cancelHealthy()
    this.healthyTimer = this.t.setTimeout(() => {
      this.healthyTimer = null
      if (this.counter !== 0 && !this.a.isPaused()) {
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
  }
}
