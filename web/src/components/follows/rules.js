// The home tab's ordering and its refresh throttle.

export function groupFollows(list) {
  const all = Array.isArray(list) ? list.filter((c) => c && typeof c === 'object') : []
  const viewers = (c) => {
    const n = Number(c.viewerCount)
    return Number.isFinite(n) ? n : 0
  }
  const name = (c) => String(c.displayName ?? c.login ?? '')
  const live = all.filter((c) => c.isLive).sort((a, b) => viewers(b) - viewers(a))
  const offline = all.filter((c) => !c.isLive).sort((a, b) => name(a).localeCompare(name(b)))
  return { live, offline }
}

export const REFRESH_MIN_MS = 1500

// Returning to the home tab refreshes the list, but flicking between tabs must not flood the
// service; the refresh button forces.
export function createRefreshGate(minMs = REFRESH_MIN_MS, now = () => Date.now()) {
  let last = null
  return function allow(force = false) {
    const t = now()
    if (!force && last !== null && t - last < minMs) return false
    last = t
    return true
  }
}
