// Channel names are compared in one form everywhere: trimmed, leading '#' removed, lower-cased.
export function normalizeChannel(name) {
  return String(name ?? '')
    .trim()
    .replace(/^#+/, '')
    .toLowerCase()
}

export function sameChannel(a, b) {
  return normalizeChannel(a) === normalizeChannel(b)
}
