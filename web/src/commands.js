import { callNative, clickHidden, cutText, sendCommand, wellFormed } from './bridge.js'

// Every command the page sends the native side, one function each, named as the command word;
// docs/protocol.md lists the same words (a test holds the two equal). Components and stores call
// these and never write a command word themselves; what each command makes the native side do
// is in that document.

export const commands = Object.freeze({
  ready: () => send('ready'),
  connect: (channel) => send('connect', { channel }),
  send: (text) => send('send', { text }),
  refreshFollows: () => send('refreshFollows'),
  refreshPlayer: () => send('refreshPlayer'),
  authStart: () => send('authStart'),
  authLogout: () => send('authLogout'),
  // Without a cursor: the first page.
  browseCategories: (cursor) => (cursor === undefined ? send('browseCategories') : send('browseCategories', { cursor })),
  browseStreams: (cursor) => (cursor === undefined ? send('browseStreams') : send('browseStreams', { cursor })),
  browseCategoryStreams: (name, cursor) =>
    send('browseCategoryStreams', cursor === undefined ? { name } : { name, cursor }),
  searchChannels: (query) => send('searchChannels', { query }),
  fetchChatters: (channel) => send('fetchChatters', { channel }),
  back: () => send('back'),
  pip: () => send('pip'),
  chatRetry: () => send('chatRetry'),
  // The seven keys of one redemption, as rewardRules' redeemParams builds them.
  redeemReward: (params) => send('redeemReward', params),
  openUrl: (url) => send('openUrl', { url }),
  log: (msg) => send('log', { msg }),
  error: (msg) => send('error', { msg }),
  // These two are for a host that turns the window or draws the video; this one ignores them.
  orientation: (mode) => send('orientation', { mode }),
  videoRect: (left, top, width, height) => send('videoRect', { left, top, width, height }),
})

export const PAGE_COMMANDS = Object.freeze(Object.keys(commands))

// A command without parameters goes without them: no "?" at all.
function send(name, ...params) {
  if (!Object.hasOwn(commands, name)) throw new Error(`not a page command: ${name}`)
  sendCommand(name, ...params)
}

export function logToNative(text) {
  const msg = cutText(text, 400)
  try {
    console.log('[qel]', text)
  } catch {
    /* console may be unavailable */
  }
  try {
    commands.log(msg)
  } catch {
    /* fire and forget */
  }
  try {
    window.chrome?.webview?.postMessage(msg)
  } catch {
    /* no web-view channel here */
  }
}

// Deliberately not built on sendCommand: it must still work when that is what broke.
export function reportPageError(text) {
  try {
    clickHidden(`qel://error?msg=${encodeURIComponent(wellFormed(text))}`)
  } catch {
    /* nothing more we can do */
  }
}

export function openExternalUrl(url) {
  if (!callNative('openBrowser', url)) commands.openUrl(url)
}

export function requestOrientation(mode) {
  if (!callNative('setOrientation', mode)) commands.orientation(mode)
}

export function reportVideoRect(rect) {
  const left = Math.round(rect.left)
  const top = Math.round(rect.top)
  const width = Math.round(rect.width)
  const height = Math.round(rect.height)
  commands.videoRect(left, top, width, height)
  callNative('setVideoRect', left, top, width, height)
}
