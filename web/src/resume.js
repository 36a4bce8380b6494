// The channel the viewer has open, kept in the page's session storage. The shell loads the page
// again when its web process died or stopped answering; the native side still has the channel
// open then, and the page goes back into it instead of leaving the viewer on the lists with a
// channel running unseen behind them. Session storage lives as long as the window: a new start
// of the program begins with none.
const KEY = 'qel_open_channel'

let asked = false

function storage() {
  try {
    return globalThis.sessionStorage ?? null
  } catch {
    return null // storage refused: the page simply starts on its lists
  }
}

export function rememberChannel(name) {
  try {
    storage()?.setItem(KEY, name)
  } catch {
    /* a full or refused storage only loses the way back */
  }
}

export function forgetChannel() {
  try {
    storage()?.removeItem(KEY)
  } catch {
    /* as above */
  }
}

// The channel to go back into, for this page's first "config" only: a "config" that answers a
// repeated "ready" or a sign-in finds the viewer where they are.
export function channelToResume() {
  if (asked) return ''
  asked = true
  try {
    return storage()?.getItem(KEY) || ''
  } catch {
    return ''
  }
}
