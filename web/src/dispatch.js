import { commands } from './commands.js'
import { handleNativeEvent } from './events.js'

// Native event scripts only enqueue; the handling runs in a later timer task so that a burst of
// events becomes one batch and one render, and a throwing handler cannot break the script that
// the native side evaluated.
const queue = []
let drainScheduled = false
export function dispatch(type, payload) {
  queue.push([type, payload])
  if (!drainScheduled) {
    drainScheduled = true
    setTimeout(drain, 0)
  }
}

function drain() {
  const batch = queue.splice(0, queue.length)
  drainScheduled = false
  for (const [type, payload] of batch) {
    try {
      handleNativeEvent(type, payload)
    } catch (e) {
      try {
        commands.error(`dispatch ${type}: ${String(e)}`)
      } catch {
        // Losing one report must not lose the events queued behind it.
      }
    }
  }
  if (queue.length > 0 && !drainScheduled) {
    drainScheduled = true
    setTimeout(drain, 0)
  }
}

export function installBridge() {
  window.__qel = { dispatch }
  const webview = window.chrome?.webview
  if (webview && typeof webview.addEventListener === 'function') {
    webview.addEventListener('message', (e) => {
      let data = e.data
      if (typeof data === 'string') {
        try {
          data = JSON.parse(data)
        } catch {
          return
        }
      }
      if (data && typeof data === 'object' && typeof data.type === 'string') {
        dispatch(data.type, data.payload)
      }
    })
  }
}
