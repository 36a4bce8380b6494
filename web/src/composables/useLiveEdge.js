// Keeping the viewer near the live edge: the latency shown and polled, the "CATCH UP" flag with
// its two bounds, the forced jump once far behind, and the jump itself.
import { onBeforeUnmount, onMounted, ref } from 'vue'
import { JUMP_LATENCY_S, nextBehindLive } from '../player/live.js'
import { SeekWatch } from '../player/seek.js'
import { playerStore, setLatency, setPosition } from '../stores/player.js'

export const LATENCY_POLL_MS = 500
export const JUMP_SPACING_MS = 2000

/**
 * engine: the playback engine; getVideo(): the element; isLoading(): the spinner's flag;
 * onTick(): runs on every time update (the first-frame check); log(text).
 */
export function useLiveEdge({ engine, getVideo, isLoading, onTick, log, now = () => performance.now() }) {
  const behindLive = ref(false)
  const latencyShown = ref(null)
  let lastJump = -Infinity
  let poll = null
  const seekWatch = new SeekWatch(log)

  function storeLatency(value) {
    latencyShown.value = value
    setLatency(value)
  }

  function measure() {
    return engine.latency(playerStore.latency)
  }

  function jumpToLive(force) {
    const t = now()
    if (!force && t - lastJump < JUMP_SPACING_MS) return
    lastJump = t
    behindLive.value = false
    engine.seekToLive(playerStore.lowLatency)
  }

  // On timeupdate and durationchange.
  function check() {
    const v = getVideo()
    if (!v) return
    setPosition(v.currentTime, v.duration)
    onTick()
    const latency = measure()
    if (latency !== null) storeLatency(latency)
    if (!playerStore.playing || isLoading() || latency === null) return
    behindLive.value = nextBehindLive(behindLive.value, latency, playerStore.lowLatency)
    if (latency >= JUMP_LATENCY_S && !v.paused) jumpToLive(true)
  }

  // A load starts or ends: nothing is known about the distance to live.
  function forget() {
    storeLatency(null)
    seekWatch.reset()
  }

  onMounted(() => {
    poll = setInterval(() => {
      if (!engine.host) seekWatch.check(getVideo())
      if (!playerStore.playing || isLoading()) return
      const latency = measure()
      if (latency !== null) storeLatency(latency)
    }, LATENCY_POLL_MS)
  })
  onBeforeUnmount(() => clearInterval(poll))

  return { behindLive, latencyShown, jumpToLive, check, forget, levelIsLive: () => (behindLive.value = false) }
}
