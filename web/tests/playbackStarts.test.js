// The numbering and timing of the player's starts on their own: an older start's limit, first
// frame or pending request never acts for a newer one.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { nextTick, ref } from 'vue'
import { createFirstFrameCheck, createStarts, LOAD_TIMEOUT_MS } from '../src/composables/playbackStart.js'
import { TIMEOUT_ERROR } from '../src/player/recovery.js'

function starts() {
  const loading = ref(false)
  const logs = []
  const errors = []
  const s = createStarts({ loading, log: (t) => logs.push(t), timedOut: (t) => errors.push(t) })
  return { s, loading, logs, errors }
}

describe('starts', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  test('a load that never ends fails at the limit, once, with the timeout text', () => {
    const { s, loading, logs, errors } = starts()
    s.begin()
    expect(loading.value).toBe(true)
    vi.advanceTimersByTime(LOAD_TIMEOUT_MS - 1)
    expect(errors).toEqual([])
    vi.advanceTimersByTime(1)
    expect({ loading: loading.value, logs, errors }).toEqual({ loading: false, logs: ['load TIMEOUT'], errors: [TIMEOUT_ERROR] })
    vi.advanceTimersByTime(LOAD_TIMEOUT_MS)
    expect(errors).toEqual([TIMEOUT_ERROR])
  })

  // `current`: whether the first start is still the one its events act for.
  test.each([
    ['its wait ended', (s) => s.endWait(), true],
    ['its limit cleared', (s) => s.clearLoadTimeout(), true],
    ['a newer start began and ended', (s) => (s.begin(), s.endWait()), false],
  ])('no timeout once %s', (_what, act, current) => {
    const { s, errors } = starts()
    const first = s.begin()
    act(s)
    vi.advanceTimersByTime(2 * LOAD_TIMEOUT_MS)
    expect(errors).toEqual([])
    expect(s.isCurrent(first)).toBe(current)
  })

  test('a later request replaces a pending one; a cancelled one never loads', async () => {
    const { s } = starts()
    const loads = []
    s.request(() => loads.push('a'))
    s.request(() => loads.push('b'))
    await nextTick()
    expect(loads).toEqual(['b'])
    s.request(() => loads.push('c'))
    s.cancelRequest()
    await nextTick()
    expect(loads).toEqual(['b'])
  })
})

describe('first frame', () => {
  // An element whose frame callback the test runs when it likes.
  function setup() {
    const { s, loading } = starts()
    const firstFrame = ref(false)
    const frames = []
    const video = { currentTime: 0, readyState: 0, requestVideoFrameCallback: (cb) => frames.push(cb) }
    const check = createFirstFrameCheck({ starts: s, getVideo: () => video, firstFrame, loading })
    return { s, loading, firstFrame, frames, video, check }
  }

  test('is asked for once per start, when the element has something to show', () => {
    const { s, loading, firstFrame, frames, video, check } = setup()
    s.begin()
    check()
    expect(frames).toHaveLength(0)
    video.readyState = 2
    check()
    check()
    expect(frames).toHaveLength(1)
    frames[0]()
    expect({ firstFrame: firstFrame.value, loading: loading.value }).toEqual({ firstFrame: true, loading: false })
    s.begin()
    check()
    expect(frames).toHaveLength(2)
  })

  test("an older start's frame does not end a newer start's wait", () => {
    const { s, loading, firstFrame, frames, video, check } = setup()
    s.begin()
    video.currentTime = 1
    check()
    s.begin()
    frames[0]()
    expect({ firstFrame: firstFrame.value, loading: loading.value }).toEqual({ firstFrame: false, loading: true })
  })
})
