// The page's end of the bridge. Commands leave as navigations to qel://<command>?<query>, which
// the native side cancels and reads; nothing ever answers a command directly. Events come back
// as scripts calling window.__qel.dispatch (see dispatch.js). This is the transport only: the
// commands themselves, by name, are commands.js's.

function nativeHost() {
  return typeof window !== 'undefined' ? window.QelNative : undefined
}

// Calls an optional member of the second native host. Returns true when the member existed,
// so callers can fall back to a bridge command when it does not.
export function callNative(member, ...args) {
  const host = nativeHost()
  if (!host || typeof host[member] !== 'function') return false
  try {
    host[member](...args)
  } catch {
    // The host is optional; a failing host never breaks the page.
  }
  return true
}

export function hasNativeVideo() {
  const host = nativeHost()
  return !!host && typeof host.playNativeVideo === 'function'
}

// Half of a surrogate pair cannot be encoded (encodeURIComponent throws); it becomes U+FFFD.
export function wellFormed(text) {
  return String(text).replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, '\ufffd')
}

// The first `max` UTF-16 units of text, one fewer when the cut would split a surrogate pair.
export function cutText(text, max) {
  const s = String(text)
  if (s.length <= max) return s
  const last = s.charCodeAt(max - 1)
  return s.slice(0, last >= 0xd800 && last <= 0xdbff ? max - 1 : max)
}

export function buildQuery(params) {
  if (!params) return ''
  const parts = Object.keys(params).map(
    (key) => `${encodeURIComponent(wellFormed(key))}=${encodeURIComponent(wellFormed(params[key]))}`,
  )
  return `?${parts.join('&')}`
}

export function clickHidden(href) {
  const a = document.createElement('a')
  a.href = href
  a.style.display = 'none'
  document.body.appendChild(a)
  a.click()
  a.remove()
}

export function sendCommand(command, params) {
  clickHidden(`qel://${command}${buildQuery(params)}`)
}
