// The starts of one player view, one per load. Each start has its number, so that what an older
// one left behind (its load timeout, a late engine event, a first frame) cannot act for a newer
// one; each has the 15 s limit on its load and one check of its first frame. A load is asked for
// after the render that the change brings, and a later request replaces a pending one.
import { nextTick } from 'vue'
import { TIMEOUT_ERROR } from '../player/recovery.js'

export const LOAD_TIMEOUT_MS = 15000

/**
 * `loading`: the view's spinner flag; `log(text)`; `timedOut(text)` shows the load's error.
 */
export function createStarts({ loading, log, timedOut }) {
  let generation = 0
  let loadTimer = null
  let loadToken = 0

  function clearLoadTimeout() {
    if (loadTimer) clearTimeout(loadTimer)
    loadTimer = null
  }

  // A new start, loading until its manifest, its first frame or the limit.
  function begin() {
    const gen = ++generation
    loading.value = true
    loadTimer = setTimeout(() => {
      if (gen === generation && loading.value) {
        loading.value = false
        log('load TIMEOUT')
        timedOut(TIMEOUT_ERROR)
      }
    }, LOAD_TIMEOUT_MS)
    return gen
  }

  // The start's wait is over, by its load's end or its failure: no limit, no spinner.
  function endWait() {
    clearLoadTimeout()
    loading.value = false
  }

  // One load per change of what is to be played, after the render that the change brings (the
  // element is in place by then; a timer on top would only hold up the first frame).
  function request(load) {
    const token = ++loadToken
    nextTick(() => {
      if (token === loadToken) load()
    })
  }

  function cancelRequest() {
    loadToken += 1
  }

  return {
    begin,
    current: () => generation,
    isCurrent: (gen) => gen === generation,
    clearLoadTimeout,
    endWait,
    request,
    cancelRequest,
  }
}

/**
 * First frame: once per start, when the element has something to show; the spinner goes and
 * `firstFrame` is set then. Returns the check, run on each of the element's reports.
 */
export function createFirstFrameCheck({ starts, getVideo, firstFrame, loading }) {
  let frameCheckedGen = -1

  return function firstFrameCheck() {
    const v = getVideo()
    if (!v || frameCheckedGen === starts.current()) return
    if (!(v.currentTime > 0 || v.readyState >= 2)) return
    const gen = starts.current()
    frameCheckedGen = gen
    const done = () => {
      if (!starts.isCurrent(gen)) return
      firstFrame.value = true
      loading.value = false
    }
    if (typeof v.requestVideoFrameCallback === 'function') v.requestVideoFrameCallback(done)
    else done()
  }
}
