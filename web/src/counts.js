// Viewer counts as the views show them. Counts come from the service as numbers, but a missing
// or mistyped one must still draw as a number, never as "NaN".

function asCount(value) {
  const n = Number(value)
  return Number.isFinite(n) ? n : 0
}

// Every whole count the viewer reads, in one form whatever the web view's own language: grouped
// by thousands with a no-break space ("12 345"), as the interface's Russian has it.
export function localCount(value) {
  return asCount(value).toLocaleString('ru-RU')
}

function scaled(n, unit, suffix, dropZero) {
  const text = (n / unit).toFixed(1)
  return (dropZero ? text.replace(/\.0$/, '') : text) + suffix
}

// Browse cards: 1,000 reads "1K", 1,050 "1.1K".
export function compactCount(value) {
  const n = asCount(value)
  if (n <= 0) return '0'
  if (n >= 1_000_000) return scaled(n, 1_000_000, 'M', true)
  if (n >= 1_000) return scaled(n, 1_000, 'K', true)
  return localCount(n)
}

// Search rows keep the decimal: 1,000 reads "1.0K".
export function searchCount(value) {
  const n = asCount(value)
  if (n >= 1_000_000) return scaled(n, 1_000_000, 'M', false)
  if (n >= 1_000) return scaled(n, 1_000, 'K', false)
  return localCount(n)
}
