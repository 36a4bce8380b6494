import { describe, expect, test } from 'vitest'
import { buildQuery } from '../src/bridge.js'
import { activeTrigger, compactPoints, emoteTrigger, mentionTrigger } from '../src/richInput.js'

describe('triggers', () => {
  test.each([
    ['hi :lu', 6, { start: 3, query: 'lu' }],
    [':lu', 3, { start: 0, query: 'lu' }],
    ['a\n:x_1', 6, { start: 2, query: 'x_1' }],
    ['10:30', 5, null],
    ['hi :', 4, null],
    ['hi :l-u', 7, null],
    ['hi :lu rest', 6, { start: 3, query: 'lu' }],
  ])('emote trigger in %j at %i', (text, caret, expected) => {
    expect(emoteTrigger(text, caret)).toEqual(expected)
  })

  test.each([
    ['@', 1, { start: 0, query: '' }],
    ['hi @bo', 6, { start: 3, query: 'bo' }],
    ['hi @-', 5, null],
    ['mail@x', 6, null],
  ])('mention trigger in %j at %i', (text, caret, expected) => {
    expect(mentionTrigger(text, caret)).toEqual(expected)
  })

  test('falls back to the end of the draft when the caret has none', () => {
    expect(activeTrigger('emote', 'x :ab', 1)).toEqual({ start: 2, query: 'ab' })
    expect(activeTrigger('mention', 'x :ab', 1)).toBeNull()
  })
})

test.each([
  [0, '0'],
  [999, '999'],
  [1000, '1K'],
  [1500, '1.5K'],
  [2000, '2K'],
  [9999, '10K'],
  [12345, '12K'],
  [1234567, '1.2M'],
  [12345678, '12M'],
])('balance %i is shown as %s', (value, label) => {
  expect(compactPoints(value)).toBe(label)
})

test.each([
  [undefined, ''],
  [{}, '?'],
  [{ text: 'a b+c&d=e' }, '?text=a%20b%2Bc%26d%3De'],
  [{ left: 1, top: -2, ok: true }, '?left=1&top=-2&ok=true'],
])('query of %j', (params, expected) => {
  expect(buildQuery(params)).toBe(expected)
})
