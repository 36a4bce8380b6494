import { expect, test } from 'vitest'
import { autoplay } from '../src/player/autoplay.js'

// Stands in for the video element: play() answers with the given outcomes in turn.
function element(outcomes) {
  const v = {
    muted: false,
    plays: 0,
    play() {
      const o = outcomes[v.plays++] ?? 'ok'
      return o === 'ok' ? Promise.resolve() : Promise.reject(new DOMException('refused', o))
    },
  }
  return v
}

test.each([
  ['autoplay with sound is refused: muted retry', ['NotAllowedError', 'ok'], true, 2],
  ['the muted retry is refused too: it stays muted, no third try', ['NotAllowedError', 'NotAllowedError'], true, 2],
  ['a reload aborts the play: sound kept, no retry', ['AbortError'], false, 1],
  ['no source yet: sound kept', ['NotSupportedError'], false, 1],
  ['play starts', ['ok'], false, 1],
])('%s', async (_name, outcomes, muted, plays) => {
  const v = element(outcomes)
  let told = 0
  // The start is decided when the promise settles: the retry, if any, has had its answer.
  await expect(autoplay(v, () => told++)).resolves.toBeUndefined()
  expect(v.muted).toBe(muted)
  expect(told).toBe(muted ? 1 : 0)
  expect(v.plays).toBe(plays)
})
