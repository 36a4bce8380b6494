import { describe, expect, test } from 'vitest'
import {
  firstRowAtOrAfter,
  gridColumns,
  headerOffset,
  layoutRows,
  visibleWindow,
} from '../src/components/picker/gridLayout.js'

describe('gridColumns', () => {
  test.each([
    [320, 5, 60],
    [100, 1, 92],
    [57, 1, 58],
    [10, 1, 58],
    [0, 1, 58],
    [66, 1, 58],
    [128, 2, 59],
    [420, 6, 67],
    [Number.NaN, 1, 58],
  ])('%s px gives %s columns of %s px', (width, columns, cellWidth) => {
    expect(gridColumns(width)).toEqual({ columns, cellWidth })
  })
})

const header = (label) => ({ kind: 'header', label })
const cell = (code) => ({ kind: 'cell', code, entry: { id: code, code } })
const cells = (prefix, n) => Array.from({ length: n }, (_, i) => cell(`${prefix}${i}`))

describe('layoutRows', () => {
  test('cells pack by columns, a header ends a row early, offsets add up', () => {
    const { rows, height } = layoutRows([header('A'), ...cells('a', 7), header('B'), ...cells('b', 3)], 3)
    expect(rows.map((r) => [r.kind, r.kind === 'header' ? r.label : r.cells.length, r.offset])).toEqual([
      ['header', 'A', 0],
      ['cells', 3, 28],
      ['cells', 3, 84],
      ['cells', 1, 140],
      ['header', 'B', 196],
      ['cells', 3, 224],
    ])
    expect(height).toBe(224 + 56 + 40)
    expect(rows[3].cells[0].code).toBe('a6')
  })

  test('a list without headers and an empty list', () => {
    expect(layoutRows(cells('x', 10), 5).rows.map((r) => r.offset)).toEqual([0, 56])
    expect(layoutRows([], 5)).toEqual({ rows: [], height: 40 })
    expect(layoutRows([header('Only')], 5).height).toBe(28 + 40)
  })

  test('keys are unique so the windowed rows keep their elements apart', () => {
    const { rows } = layoutRows([header('A'), ...cells('a', 4), header('A'), ...cells('c', 4)], 2)
    expect(new Set(rows.map((r) => r.key)).size).toBe(rows.length)
  })
})

describe('visibleWindow', () => {
  // Ten headers, each followed by 20 cells in rows of 5: 10 x (28 + 4 x 56) = 2520 px.
  const entries = []
  for (let c = 0; c < 10; c++) entries.push(header(`C${c}`), ...cells(`c${c}_`, 20))
  const { rows } = layoutRows(entries, 5)

  test.each([
    // scroll, view height, first, end
    [0, 280, 0, 8],
    [28, 280, 0, 9],
    [30, 280, 0, 9],
    [252, 280, 3, 13],
    [1000, 280, 18, 28],
    [2520, 280, 47, 50],
    [99999, 280, 47, 50],
    [0, 0, 0, 2],
    [-50, 280, 0, 8],
  ])('scroll %s in %s px renders rows %s to %s', (scroll, h, first, end) => {
    expect(visibleWindow(rows, scroll, h)).toEqual({ first, end })
  })

  test('every row that meets the visible part is inside the window', () => {
    for (let s = 0; s < 2600; s += 37) {
      const { first, end } = visibleWindow(rows, s, 280)
      rows.forEach((r, i) => {
        const bottom = r.offset + (r.kind === 'header' ? 28 : 56)
        if (bottom > s && r.offset < s + 280) {
          expect(i, `row ${i} at scroll ${s}`).toBeGreaterThanOrEqual(first)
          expect(i, `row ${i} at scroll ${s}`).toBeLessThan(end)
        }
      })
      expect(end - first).toBeLessThanOrEqual(14)
    }
  })

  test('no rows, no window', () => {
    expect(visibleWindow([], 100, 280)).toEqual({ first: 0, end: 0 })
  })

  test('the binary search agrees with a linear scan', () => {
    for (let t = -10; t < 2600; t += 13) {
      let linear = rows.findIndex((r) => r.offset >= t)
      if (linear < 0) linear = rows.length - 1
      expect(firstRowAtOrAfter(rows, t), `target ${t}`).toBe(linear)
    }
  })

  test('a category header is found by its label', () => {
    expect(headerOffset(rows, 'C3')).toBe(3 * 252)
    expect(headerOffset(rows, 'nope')).toBeNull()
  })
})
