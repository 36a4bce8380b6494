// Playback of what the store says to play: one load per change of the playlist or of its tuning,
// the 15 s load timeout, the first-frame check, the quality choice, the recovery ladders, the
// watch on each start until its time moves and the watch on the playing element after it. The
// steps of a start are here; what numbers and times a start is playbackStart's, what each event
// does playbackEvents'. The spinner and first-frame flags are this view's own; everything else
// is the store's.
import { computed, nextTick, ref, watch } from 'vue'
import { commands } from '../commands.js'
import { storePreferredQuality } from '../player/quality.js'
import { Recovery, TIMEOUT_ERROR } from '../player/recovery.js'
import { appStore } from '../stores/app.js'
import {
  clearPlayback,
  clearPlayerError,
  playerStore,
  setCurrentLevel,
  setPending,
  setPlayerError,
  startPlayerLoad,
} from '../stores/player.js'
import { elementEvents, engineHandlers, loadEnds } from './playbackEvents.js'
import { createFirstFrameCheck, createStarts } from './playbackStart.js'

export { LOAD_TIMEOUT_MS } from './playbackStart.js'
export { TIMEOUT_ERROR }
export const UNSUPPORTED_ERROR = 'HLS not supported'

/**
 * engine: the playback engine; getVideo(): the element; log(text); jumpToLive(force),
 * onTeardown() and onLevelLive() come from the live-edge part; reportRect() reports the video's
 * rectangle.
 */
export function usePlayback({ engine, getVideo, log, jumpToLive, onTeardown, onLevelLive, reportRect }) {
  const loading = ref(false)
  const firstFrame = ref(false)
  const aspect = ref(16 / 9)
  const starts = createStarts({ loading, log, timedOut: setPlayerError })
  const firstFrameCheck = createFirstFrameCheck({ starts, getVideo, firstFrame, loading })

  const live = computed(() => !!appStore.stream?.live || !!playerStore.m3u8)

  function fail(text) {
    starts.endWait()
    setPlayerError(text)
  }

  const recovery = new Recovery({
    log,
    isPlaying: () => playerStore.playing,
    isPaused: () => engine.isPaused(),
    isLoading: () => loading.value,
    isCurrent: starts.isCurrent,
    jumpToLive: () => jumpToLive(true),
    restartLoad: () => engine.restartLoad(),
    refreshPlayer: () => commands.refreshPlayer(),
    recoverMedia: () => engine.recoverMedia(),
    fail,
    hasError: () => !!playerStore.error,
    media: () => getVideo() ?? null,
    bufferedAhead: () => engine.bufferedAhead(),
  })

  function teardown() {
    firstFrame.value = false
    onTeardown()
    starts.clearLoadTimeout()
    recovery.cancelBackoff()
    recovery.cancelStall()
    recovery.endStart()
    recovery.endPlay()
    engine.destroy()
  }

  function setQuality(position) {
    setCurrentLevel(position)
    storePreferredQuality(playerStore.levels, position)
    engine.setLevel(position)
  }

  const ends = loadEnds({ starts, recovery, engine, log })

  function load() {
    teardown()
    if (!live.value) return
    const url = playerStore.m3u8
    if (!url) {
      log('load skipped - no m3u8')
      return
    }
    startPlayerLoad()
    const gen = starts.begin()
    recovery.onLoad()
    const on = engineHandlers(gen, { log, recovery, onLevelLive, ...ends })
    const started = engine.load(url, playerStore.lowLatency, on)
    if (started === 'host') nextTick(reportRect)
    else if (started === 'unsupported') fail(UNSUPPORTED_ERROR)
  }

  const scheduleLoad = () => starts.request(load)

  // A new playlist (every "player.load", whatever its address) or a switch of tuning reloads;
  // one event that changes several is one load.
  watch(
    () => [playerStore.m3u8, playerStore.lowLatency, playerStore.loads],
    ([url]) => {
      if (url) scheduleLoad()
    },
  )
  watch(live, (isLive) => {
    if (isLive) return
    teardown()
    clearPlayback()
  })

  // On every time report: the first frame, and whether the start's time has moved.
  function tick() {
    firstFrameCheck()
    const v = getVideo()
    if (v) recovery.onTime(v.currentTime, v.seeking)
  }

  // A host reports playback through page events; the spinner follows them.
  if (engine.host) {
    watch(
      () => playerStore.playing,
      (playing) => {
        if (playing) {
          firstFrame.value = true
          loading.value = false
        } else if (!playerStore.pending) loading.value = false
      },
    )
  }

  const videoEvents = elementEvents({ engine, getVideo, recovery, firstFrameCheck, aspect })

  function retry() {
    // The viewer asked for it: a fresh ladder.
    recovery.reset()
    if (playerStore.m3u8) {
      scheduleLoad()
    } else {
      clearPlayerError()
      setPending(true)
      commands.refreshPlayer()
    }
  }

  // The view may mount after the load event already arrived (entering a channel whose stream
  // is known); start at once then.
  function start() {
    if (playerStore.m3u8) scheduleLoad()
  }

  function stop() {
    starts.cancelRequest()
    recovery.dispose()
    teardown()
  }

  return { live, loading, firstFrame, aspect, videoEvents, firstFrameCheck, tick, setQuality, retry, start, stop }
}
