// The emote grid's arithmetic, kept apart from the component so it can be checked without a
// browser. The grid may hold thousands of emotes; only the rows near the visible part are ever
// in the document, so everything here works on row offsets computed once per layout.

export const MIN_CELL = 58
export const CELL_ROW = 54
export const HEADER_ROW = 28
export const GAP = 2
export const PAD = 4
export const TAIL = 40
export const OVERSCAN = 2

// How many cells fit across `width` and how wide each is: at least one column, and cells never
// narrower than the minimum even when the container is.
export function gridColumns(width) {
  const w = Number.isFinite(width) ? width : 0
  const columns = Math.max(1, Math.floor((w - 2 * PAD + GAP) / (MIN_CELL + GAP)))
  const cellWidth = Math.max(
    MIN_CELL,
    Math.floor((Math.max(MIN_CELL, w - 2 * PAD) - GAP * Math.max(0, columns - 1)) / columns),
  )
  return { columns, cellWidth }
}

// Packs the picker's header and cell entries into display rows. A header always stands alone
// and ends the cell row before it early. Each row carries its offset from the top; `height` is
// the whole scroll area, with some room under the last row.
export function layoutRows(entries, columns) {
  const rows = []
  let offset = 0
  let cells = null
  const closeCells = () => {
    if (!cells) return
    rows.push({ kind: 'cells', cells, offset, key: `c${rows.length}` })
    offset += CELL_ROW + GAP
    cells = null
  }
  for (const entry of entries ?? []) {
    if (entry?.kind === 'header') {
      closeCells()
      rows.push({ kind: 'header', label: entry.label, offset, key: `h${rows.length}` })
      offset += HEADER_ROW
    } else if (entry?.kind === 'cell') {
      if (!cells) cells = []
      cells.push(entry)
      if (cells.length >= columns) closeCells()
    }
  }
  closeCells()
  return { rows, height: offset + TAIL }
}

// The first row whose offset is at least `target`, by binary search over the ascending
// offsets; the last row when every offset is below it.
export function firstRowAtOrAfter(rows, target) {
  let lo = 0
  let hi = rows.length - 1
  if (hi < 0) return 0
  if (rows[hi].offset < target) return hi
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    if (rows[mid].offset >= target) hi = mid
    else lo = mid + 1
  }
  return lo
}

// The rows to render for a scroll position and a visible height: those that meet the visible
// part, and a couple more at each end so a fast scroll does not show empty space.
export function visibleWindow(rows, scrollTop, viewHeight) {
  if (!rows.length) return { first: 0, end: 0 }
  const s = Math.max(0, Number(scrollTop) || 0)
  const h = Math.max(0, Number(viewHeight) || 0)
  const first = Math.max(0, firstRowAtOrAfter(rows, s) - OVERSCAN)
  let i = first
  while (i < rows.length && rows[i].offset < s + h) i += 1
  return { first, end: Math.min(rows.length, i + OVERSCAN) }
}

export function headerOffset(rows, label) {
  const row = rows.find((r) => r.kind === 'header' && r.label === label)
  return row ? row.offset : null
}
