import { commands, logToNative } from './commands.js'
import { failStart } from './stores/app.js'

// The page draws neither the sign-in gate nor the lists until the native side's "config" has
// said who the viewer is, and "config" is the answer to "ready". A "ready" lost on its way, or
// its answer, would leave the window dark for good, so the page asks again after each of these
// waits but the last, each longer than the one before; when the last one passes unanswered it
// says that the start failed. Asking again is harmless: the native side answers every "ready".
export const ASK_WAITS_MS = Object.freeze([2000, 4000, 8000])

const START_FAILED = 'Не удалось запустить приложение: программа не отвечает. Закройте окно и откройте его снова.'

let timer = null

export function sayReady() {
  clearTimeout(timer)
  commands.ready()
  waitFor(0)
}

// The "config" event: the start has its answer, whichever "ready" it belongs to.
export function configArrived() {
  clearTimeout(timer)
  timer = null
}

function waitFor(attempt) {
  const wait = ASK_WAITS_MS[attempt]
  timer = setTimeout(() => {
    timer = null
    const tries = attempt + 1
    if (tries < ASK_WAITS_MS.length) {
      logToNative(`start: no config ${wait} ms after ready, asking again (${tries + 1} of ${ASK_WAITS_MS.length})`)
      commands.ready()
      waitFor(tries)
      return
    }
    logToNative(`start: no config after ${tries} tries of ready, giving up`)
    failStart(START_FAILED)
  }, wait)
}
