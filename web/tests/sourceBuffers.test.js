// The player's own use of hls.js's source buffers: a repeated initialisation segment is left out,
// and the media a buffer holds ahead of the element is measured.
import { describe, expect, test } from 'vitest'
import { initIdentity, mediaAhead, skipRepeatedInit } from '../src/player/sourceBuffers.js'

// MP4 boxes built by hand: a box is its size, its type and its payload.
function box(type, ...parts) {
  const payload = parts.flatMap((p) => [...p])
  const size = 8 + payload.length
  return Uint8Array.from([size >>> 24, (size >>> 16) & 255, (size >>> 8) & 255, size & 255,
    ...[...type].map((c) => c.charCodeAt(0)), ...payload])
}
const u32 = (n) => [n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255]
const u64 = (n) => [...u32(Math.floor(n / 2 ** 32)), ...u32(n >>> 0)]
const zeros = (n) => new Array(n).fill(0)
// version 0: creation, modification, timescale, duration (4 bytes each); version 1 widens all
// but the timescale to 8.
const header = (type, version, duration, timescale = 90000) =>
  version === 0
    ? box(type, [0, 0, 0, 0], u32(1), u32(2), u32(timescale), u32(duration), zeros(8))
    : box(type, [1, 0, 0, 0], u64(1), u64(2), u32(timescale), u64(duration), zeros(8))
const tkhd = (version, duration, width) =>
  version === 0
    ? box('tkhd', [0, 0, 0, 7], u32(1), u32(2), u32(1), u32(0), u32(duration), zeros(52), u32(width << 16), u32(180 << 16))
    : box('tkhd', [1, 0, 0, 7], u64(1), u64(2), u32(1), u32(0), u64(duration), zeros(52), u32(width << 16), u32(180 << 16))

// An initialisation segment as hls.js makes one: ftyp, then moov with mvhd, a track and mvex.
function init({ duration = 1000, version = 0, width = 320 } = {}) {
  return Uint8Array.from([
    ...box('ftyp', [...'isom'].map((c) => c.charCodeAt(0)), u32(1)),
    ...box('moov',
      header('mvhd', version, duration),
      box('trak', tkhd(version, duration, width), box('mdia', header('mdhd', version, duration), box('hdlr', zeros(24)))),
      box('mvex', box('mehd', [version, 0, 0, 0], version ? u64(duration) : u32(duration)), box('trex', zeros(24)))),
  ])
}
const media = () => Uint8Array.from([...box('moof', box('mfhd', zeros(8))), ...box('mdat', [1, 2, 3])])

// A source buffer that records what reaches it.
function sourceBuffer() {
  const appended = []
  const sb = {
    appendBuffer: (d) => appended.push(d.byteLength === 0 ? 'empty' : d),
    abort: () => appended.push('abort'),
    changeType: (t) => appended.push(`type ${t}`),
  }
  return { sb, appended }
}

describe('repeated initialisation segments', () => {
  test.each([
    ['version 0 boxes', 0],
    ['version 1 boxes', 1],
  ])('one that differs only in its durations is an empty append (%s)', (_what, version) => {
    const { sb, appended } = sourceBuffer()
    let skipped = 0
    skipRepeatedInit(sb, () => skipped++)
    const first = init({ version, duration: 1000 })
    const again = init({ version, duration: 529000 })
    expect(again).not.toEqual(first)
    sb.appendBuffer(first)
    sb.appendBuffer(media())
    sb.appendBuffer(again)
    sb.appendBuffer(media())
    expect(appended.map((a) => (a === first ? 'init' : typeof a === 'string' ? a : 'media'))).toEqual(['init', 'media', 'empty', 'media'])
    expect(skipped).toBe(1)
  })

  test('one that describes other tracks is appended, and so is the first one again after it', () => {
    const { sb, appended } = sourceBuffer()
    skipRepeatedInit(sb)
    const small = init({ width: 320 })
    const large = init({ width: 1280 })
    sb.appendBuffer(small)
    sb.appendBuffer(large)
    sb.appendBuffer(init({ width: 320, duration: 7 }))
    expect(appended).toHaveLength(3)
    expect(appended.every((a) => a instanceof Uint8Array)).toBe(true)
  })

  test.each([
    ['an abort', (sb) => sb.abort()],
    ['a new type', (sb) => sb.changeType('video/mp4; codecs="avc1.42c00d"')],
  ])('after %s the same one is appended again', (_what, reset) => {
    const { sb, appended } = sourceBuffer()
    skipRepeatedInit(sb)
    sb.appendBuffer(init())
    reset(sb)
    sb.appendBuffer(init({ duration: 2 }))
    expect(appended[2]).toBeInstanceOf(Uint8Array)
  })

  test('a buffer is wrapped once however often it is handed over', () => {
    const { sb, appended } = sourceBuffer()
    skipRepeatedInit(sb)
    skipRepeatedInit(sb)
    sb.appendBuffer(init())
    sb.appendBuffer(init())
    expect(appended.map((a) => (typeof a === 'string' ? a : 'init'))).toEqual(['init', 'empty'])
  })

  test.each([
    ['a media segment', media()],
    ['boxes whose sizes run past the end', (() => {
      const b = init()
      b[2] = 255 // the ftyp claims more than there is
      return b
    })()],
    ['a header box too short for its duration', Uint8Array.from([...box('ftyp', u32(0)), ...box('moov', box('mvhd', [0, 0, 0, 0], u32(1)))])],
    ['fewer bytes than a box header', Uint8Array.from([0, 0, 0])],
    ['no bytes', new Uint8Array(0)],
  ])('%s is no initialisation segment to compare, and is appended as it is', (_what, bytes) => {
    expect(initIdentity(bytes)).toBe(null)
    const { sb, appended } = sourceBuffer()
    skipRepeatedInit(sb)
    sb.appendBuffer(bytes)
    sb.appendBuffer(bytes)
    expect(appended).toEqual([bytes.byteLength ? bytes : 'empty', bytes.byteLength ? bytes : 'empty'])
  })

  test('takes the views hls.js hands over, not only whole buffers', () => {
    const whole = init()
    const padded = new Uint8Array(whole.length + 16)
    padded.set(whole, 16)
    const view = new Uint8Array(padded.buffer, 16, whole.length)
    expect(initIdentity(view)).toEqual(initIdentity(whole))
    expect(initIdentity(whole.buffer)).toEqual(initIdentity(whole))
  })
})

describe('media buffered ahead', () => {
  const ranges = (...pairs) => ({
    buffered: { length: pairs.length, start: (i) => pairs[i][0], end: (i) => pairs[i][1] },
  })
  const gone = { get buffered() { throw new Error('InvalidStateError') } }

  test.each([
    ['the buffer that holds the most counts', [ranges([48, 60.02]), ranges([48, 66])], 60, 6],
    ['a range starting just after the element counts', [ranges([48, 60]), ranges([60.3, 64])], 60, 4],
    ['a range further on does not', [ranges([48, 60]), ranges([62, 70])], 60, 0],
    ['what lies behind the element does not', [ranges([10, 20])], 30, 0],
    ['a buffer that is gone counts as empty', [gone, ranges([0, 3])], 1, 2],
    ['no buffers', [], 5, 0],
  ])('%s', (_what, buffers, time, ahead) => {
    expect(mediaAhead(buffers, time)).toBeCloseTo(ahead, 5)
  })
})
