import { expect, test } from 'vitest'
import { MINI_H, MINI_W, clampMini, isShrinkSwipe, startsSwipe } from '../src/composables/useMiniPlayer.js'

test.each([
  [71, 0, true],
  [70, 0, false],
  [71, 59, true], // 71 > 1.2 x 59 = 70.8
  [71, 60, false], // 71 < 72
  [120, -99, true],
  [-200, 0, false],
])('a swipe of dy %i, dx %i shrinks the player: %s', (dy, dx, expected) => {
  expect(isShrinkSwipe(dx, dy)).toBe(expected)
})

test.each([
  [100 + 0.549 * 200, true],
  [100 + 0.55 * 200, false],
  [100, true],
])('a press at y=%f of a player at 100 and 200 high may start it: %s', (y, expected) => {
  expect(startsSwipe(y, 100, 200)).toBe(expected)
})

test.each([
  [[-5, -5, 420, 760], [0, 0]],
  [[5000, 5000, 420, 760], [420 - MINI_W, 760 - MINI_H]],
  [[30, 40, 420, 760], [30, 40]],
  // A window smaller than the mini player pins it to the corner instead of a negative place.
  [[30, 40, 100, 50], [0, 0]],
])('clampMini%j gives %j', (args, expected) => {
  expect(clampMini(...args)).toEqual(expected)
})
