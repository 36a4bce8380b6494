// What the player does with hls.js's source buffers beside hls.js itself.
//
// At every discontinuity (a cut advertising break, a stream that restarts) hls.js makes and
// appends a new initialisation segment, the same as the last but for its duration fields. The
// program's web view loses the sound after such a second initialisation segment: from then on
// its audio buffer keeps about one frame of each append, so the element's buffered time (where
// audio and video overlap) ends at the discontinuity while the video buffer grows on, and the
// element waits there for good. Media source extensions take nothing from a repeated
// initialisation segment but its durations, which they ignore after the first, so an equivalent
// one is not appended again: an empty append stands in for it, which ends as hls.js expects.
//
// The same buffers tell whether media is there that the element does not play (the play watch
// of recovery.js): a buffer holding time ahead of a standing element means the stream goes on.

// Boxes whose children are looked into, and where each duration sits in the boxes that carry
// one: [offset for version 0, offset for version 1, bytes for version 0, bytes for version 1].
const CONTAINERS = new Set(['moov', 'trak', 'mdia', 'mvex'])
const DURATIONS = {
  mvhd: [24, 32, 4, 8],
  mdhd: [24, 32, 4, 8],
  tkhd: [28, 36, 4, 8],
  mehd: [12, 12, 4, 8],
}

function boxType(u, at) {
  return String.fromCharCode(u[at + 4], u[at + 5], u[at + 6], u[at + 7])
}

// Zeroes the durations of the boxes in u[from, to); false when the boxes do not add up.
function clearDurations(u, view, from, to) {
  let at = from
  while (at < to) {
    if (to - at < 8) return false
    let size = view.getUint32(at)
    let header = 8
    if (size === 1) {
      if (to - at < 16) return false
      size = Number(view.getBigUint64(at + 8))
      header = 16
    } else if (size === 0) {
      size = to - at
    }
    if (size < header || at + size > to) return false
    const type = boxType(u, at)
    const place = DURATIONS[type]
    if (place) {
      const v1 = u[at + 8] === 1
      const offset = v1 ? place[1] : place[0]
      const bytes = v1 ? place[3] : place[2]
      if (offset + bytes > size) return false
      u.fill(0, at + offset, at + offset + bytes)
    } else if (CONTAINERS.has(type) && !clearDurations(u, view, at + header, at + size)) {
      return false
    }
    at += size
  }
  return true
}

function bytesOf(data) {
  if (data instanceof Uint8Array) return data
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength)
  if (data instanceof ArrayBuffer) return new Uint8Array(data)
  return null
}

/**
 * An initialisation segment (an fMP4 that starts with "ftyp" or "moov") as a copy with its
 * durations zeroed, so that two that differ only there compare equal; null for anything else,
 * a media segment or boxes that do not add up among them.
 */
export function initIdentity(data) {
  const u = bytesOf(data)
  if (!u || u.length < 8) return null
  const first = boxType(u, 0)
  if (first !== 'ftyp' && first !== 'moov') return null
  const copy = u.slice()
  const view = new DataView(copy.buffer)
  return clearDurations(copy, view, 0, copy.length) ? copy : null
}

function sameBytes(a, b) {
  if (a.length !== b.length) return false
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false
  return true
}

/**
 * Appends to `sb` go through here: an initialisation segment equivalent to the last one appended
 * is replaced by an empty append. What resets the buffer's parser (abort, a new type) forgets
 * the last one, so the next is appended as it is. `onSkip()` is told of each one left out.
 */
export function skipRepeatedInit(sb, onSkip = () => {}) {
  if (!sb || sb.qelInitGuard) return
  sb.qelInitGuard = true
  const append = sb.appendBuffer.bind(sb)
  let last = null
  sb.appendBuffer = (data) => {
    const id = initIdentity(data)
    if (id) {
      if (last && sameBytes(last, id)) {
        onSkip()
        return append(new Uint8Array(0))
      }
      last = id
    }
    return append(data)
  }
  for (const name of ['abort', 'changeType']) {
    if (typeof sb[name] !== 'function') continue
    const call = sb[name].bind(sb)
    sb[name] = (...args) => {
      last = null
      return call(...args)
    }
  }
}

// A hole this small ahead of the element is one hls.js jumps itself.
export const AHEAD_GAP_S = 0.5

/**
 * Seconds of media ahead of `time` in the buffer that holds the most, from the range that holds
 * `time` or starts just after it; a buffer that is gone counts as empty.
 */
export function mediaAhead(buffers, time) {
  let best = 0
  for (const b of buffers) {
    let ranges
    try {
      ranges = b.buffered
    } catch {
      continue
    }
    for (let i = 0; i < ranges.length; i++) {
      const start = ranges.start(i)
      const end = ranges.end(i)
      if (end > time && start <= time + AHEAD_GAP_S) best = Math.max(best, end - time)
    }
  }
  return best
}
