// The program's web view (GStreamer media back end) sometimes never finishes a seek that the HLS
// player issues while the first segments are still being appended, as it does to step over the
// small hole before the first frame or to start near the live edge: the element stays
// "seeking" at a position it has buffered, and nothing moves it on. hls.js waits for seeks
// inside buffered ranges to end, and the stall ladder only acts on a paused element, so the
// viewer would look at the spinner for good. Seeking once more, a hair further on, releases it.

export const SEEK_STUCK_MS = 2000
export const SEEK_NUDGE_S = 0.001
export const MAX_SEEK_NUDGES = 5

// Whether `t` lies inside one of the element's buffered ranges.
export function isBufferedAt(ranges, t) {
  if (!ranges || !Number.isFinite(t)) return false
  for (let i = 0; i < ranges.length; i++) {
    if (ranges.start(i) <= t && t < ranges.end(i)) return true
  }
  return false
}

export class SeekWatch {
  constructor(log, now = () => performance.now()) {
    this.log = log
    this.now = now
    this.since = null
    this.nudges = 0
  }

  // A new load starts with a fresh allowance.
  reset() {
    this.since = null
    this.nudges = 0
  }

  // Called on every poll; returns true when it seeked the element again.
  check(video) {
    if (!video || !video.seeking) {
      this.since = null
      return false
    }
    const t = this.now()
    if (this.since === null) {
      this.since = t
      return false
    }
    if (t - this.since < SEEK_STUCK_MS || this.nudges >= MAX_SEEK_NUDGES) return false
    // A seek into unbuffered time is waiting for its data, which is the loader's business.
    const at = video.currentTime
    if (!isBufferedAt(video.buffered, at)) return false
    this.nudges += 1
    this.since = t
    this.log(`seek stuck at ${at.toFixed(3)}, nudge #${this.nudges}`)
    video.currentTime = at + SEEK_NUDGE_S
    return true
  }
}
