import { describe, expect, test } from 'vitest'
import { MAX_SEEK_NUDGES, SEEK_STUCK_MS, SeekWatch, isBufferedAt } from '../src/player/seek.js'

function ranges(...pairs) {
  return { length: pairs.length, start: (i) => pairs[i][0], end: (i) => pairs[i][1] }
}

// A video element as the watch sees it; writes to currentTime are recorded.
function video(currentTime, seeking, buffered) {
  const seeks = []
  return {
    seeking,
    buffered,
    seeks,
    get currentTime() {
      return currentTime
    },
    set currentTime(t) {
      seeks.push(t)
    },
  }
}

function watch() {
  let clock = 0
  const logs = []
  const w = new SeekWatch((t) => logs.push(t), () => clock)
  return { w, logs, advance: (ms) => (clock += ms) }
}

describe('buffered test', () => {
  test.each([
    ['inside the only range', [[0.02, 12.04]], 0.123, true],
    ['at a range start', [[1, 2]], 1, true],
    ['at a range end (exclusive)', [[1, 2]], 2, false],
    ['in the gap between two ranges', [[0, 1], [2, 3]], 1.5, false],
    ['in the second range', [[0, 1], [2, 3]], 2.5, true],
    ['nothing buffered', [], 0, false],
  ])('%s', (_name, pairs, t, expected) => {
    expect(isBufferedAt(ranges(...pairs), t)).toBe(expected)
  })

  test('no ranges or no position is not buffered', () => {
    expect(isBufferedAt(undefined, 1)).toBe(false)
    expect(isBufferedAt(ranges([0, 10]), Number.NaN)).toBe(false)
  })
})

describe('stuck seek', () => {
  test('a seek inside buffered time that has not ended after 2 s is seeked again, a hair further', () => {
    const { w, logs, advance } = watch()
    const v = video(0.123222, true, ranges([0.02, 12.04]))
    expect(w.check(v)).toBe(false) // the seek is first seen
    advance(SEEK_STUCK_MS - 1)
    expect(w.check(v)).toBe(false)
    advance(1)
    expect(w.check(v)).toBe(true)
    expect(v.seeks).toEqual([0.123222 + 0.001])
    expect(logs).toEqual(['seek stuck at 0.123, nudge #1'])
  })

  test('a seek that ends in time is left alone, and the next one gets its own 2 s', () => {
    const { w, advance } = watch()
    const v = video(3, true, ranges([0, 12]))
    w.check(v)
    advance(1500)
    v.seeking = false
    expect(w.check(v)).toBe(false)
    v.seeking = true
    w.check(v)
    advance(1500)
    expect(w.check(v)).toBe(false)
    expect(v.seeks).toEqual([])
  })

  test('a seek into time not buffered yet waits for its data', () => {
    const { w, advance } = watch()
    const v = video(20, true, ranges([0, 12]))
    w.check(v)
    advance(10 * SEEK_STUCK_MS)
    expect(w.check(v)).toBe(false)
    expect(v.seeks).toEqual([])
  })

  test('a seek that stays stuck is retried every 2 s, at most five times per load', () => {
    const { w, logs, advance } = watch()
    const v = video(5, true, ranges([0, 12]))
    w.check(v)
    for (let i = 0; i < 10; i++) {
      advance(SEEK_STUCK_MS)
      w.check(v)
    }
    expect(v.seeks).toHaveLength(MAX_SEEK_NUDGES)
    expect(logs.at(-1)).toBe('seek stuck at 5.000, nudge #5')
    w.reset()
    w.check(v)
    advance(SEEK_STUCK_MS)
    expect(w.check(v)).toBe(true)
  })

  test('no element, or one that is not seeking, does nothing', () => {
    const { w, advance } = watch()
    expect(w.check(null)).toBe(false)
    const v = video(1, false, ranges([0, 12]))
    w.check(v)
    advance(60000)
    expect(w.check(v)).toBe(false)
    expect(v.seeks).toEqual([])
  })
})
