// Lists arrive from the native side as it found them in the service's answers. One entry that is
// not an object of the shape a view draws (a null, a number, an object without its key) would
// throw inside that view's render and take the whole view with it, so every store keeps only the
// entries it can draw and drops the rest where it takes the list in.

/**
 * The entries of `value` that are plain objects whose members named in `shape` have the given
 * `typeof`; anything that is not an array gives an empty list.
 */
export function objectsOf(value, shape = {}) {
  if (!Array.isArray(value)) return []
  const wanted = Object.entries(shape)
  return value.filter(
    (entry) =>
      entry !== null &&
      typeof entry === 'object' &&
      !Array.isArray(entry) &&
      wanted.every(([key, type]) => typeof entry[key] === type),
  )
}
