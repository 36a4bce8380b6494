// Playback of what the store says to play: one load per change of the playlist or of its tuning,
// the 15 s load timeout, the first-frame check, the quality choice, the recovery ladders and the
// watch on each start until its time moves.
// The spinner and first-frame flags are this view's own; everything else is the store's.
import { computed, nextTick, ref, watch } from 'vue'
import { commands } from '../commands.js'
import { findPreferred, readPreferredQuality, storePreferredQuality } from '../player/quality.js'
import { Recovery, TIMEOUT_ERROR } from '../player/recovery.js'
import { STALL_DETAILS } from '../player/engine.js'
import { appStore } from '../stores/app.js'
import {
  clearPlayback,
  clearPlayerError,
  playerStore,
  setCurrentLevel,
  setLevels,
  setPending,
  setPlayerError,
  setPlaying,
  setSound,
  startPlayerLoad,
} from '../stores/player.js'

export const LOAD_TIMEOUT_MS = 15000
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
  let generation = 0
  let frameCheckedGen = -1
  let loadTimer = null
  let loadToken = 0

  const live = computed(() => !!appStore.stream?.live || !!playerStore.m3u8)

  function clearLoadTimeout() {
    if (loadTimer) clearTimeout(loadTimer)
    loadTimer = null
  }

  function fail(text) {
    clearLoadTimeout()
    loading.value = false
    setPlayerError(text)
  }

  const recovery = new Recovery({
    log,
    isPlaying: () => playerStore.playing,
    isPaused: () => engine.isPaused(),
    isLoading: () => loading.value,
    isCurrent: (gen) => gen === generation,
    jumpToLive: () => jumpToLive(true),
    restartLoad: () => engine.restartLoad(),
    refreshPlayer: () => commands.refreshPlayer(),
    recoverMedia: () => engine.recoverMedia(),
    fail,
    hasError: () => !!playerStore.error,
    media: () => getVideo() ?? null,
  })

  function teardown() {
    firstFrame.value = false
    onTeardown()
    clearLoadTimeout()
    recovery.cancelBackoff()
    recovery.cancelStall()
    recovery.endStart()
    engine.destroy()
  }

  function applyPreferredQuality() {
    const stored = readPreferredQuality()
    const position = findPreferred(playerStore.levels, stored)
    if (position >= 0) log(`applying preferred quality ${stored} (level #${position})`)
    setCurrentLevel(position)
    engine.setLevel(position)
  }

  function setQuality(position) {
    setCurrentLevel(position)
    storePreferredQuality(playerStore.levels, position)
    engine.setLevel(position)
  }

  const markMuted = () => setSound(true)

  function handlers(gen) {
    return {
      levelLoaded(details) {
        if (details?.live) onLevelLive()
      },
      manifest(levels) {
        clearLoadTimeout()
        loading.value = false
        setLevels(levels)
        applyPreferredQuality()
        recovery.watchStart()
        if (playerStore.autoplay) engine.autoplay(markMuted)
      },
      error(data) {
        const status = data.response?.code ?? '?'
        const reason = data.reason ?? data.error?.message ?? ''
        log(`hls error ${data.type}/${data.details}${data.fatal ? ' FATAL' : ' retry'} status=${status} reason=${reason}`)
        if (data.details === STALL_DETAILS) recovery.onStall()
        else recovery.onLoadError()
        if (data.fatal) recovery.onFatal(data.type, gen)
      },
      ready() {
        clearLoadTimeout()
        loading.value = false
        log('native hls loaded')
        recovery.watchStart()
        if (playerStore.autoplay) engine.autoplay(markMuted)
      },
    }
  }

  function load() {
    teardown()
    if (!live.value) return
    const url = playerStore.m3u8
    if (!url) {
      log('load skipped - no m3u8')
      return
    }
    const gen = ++generation
    startPlayerLoad()
    loading.value = true
    loadTimer = setTimeout(() => {
      if (gen === generation && loading.value) {
        loading.value = false
        log('load TIMEOUT')
        setPlayerError(TIMEOUT_ERROR)
      }
    }, LOAD_TIMEOUT_MS)
    recovery.onLoad()
    const started = engine.load(url, playerStore.lowLatency, handlers(gen))
    if (started === 'host') nextTick(reportRect)
    else if (started === 'unsupported') fail(UNSUPPORTED_ERROR)
  }

  // One load per change of what is to be played, after the render that the change brings (the
  // element is in place by then; a timer on top would only hold up the first frame). A later
  // request replaces a pending one.
  function scheduleLoad() {
    const token = ++loadToken
    nextTick(() => {
      if (token === loadToken) load()
    })
  }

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

  // First frame: once per load, when the element has something to show.
  function firstFrameCheck() {
    const v = getVideo()
    if (!v || frameCheckedGen === generation) return
    if (!(v.currentTime > 0 || v.readyState >= 2)) return
    frameCheckedGen = generation
    const gen = generation
    const done = () => {
      if (gen !== generation) return
      firstFrame.value = true
      loading.value = false
    }
    if (typeof v.requestVideoFrameCallback === 'function') v.requestVideoFrameCallback(done)
    else done()
  }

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

  // The element's events, each handled once.
  const videoEvents = {
    play() {
      setPlaying(true)
      engine.resumeLoad()
      firstFrameCheck()
      recovery.onPlay()
    },
    playing() {
      setPlaying(true)
      firstFrameCheck()
      recovery.onPlaying()
    },
    pause() {
      setPlaying(false)
      recovery.onPause()
      engine.stopLoad()
    },
    waiting() {
      recovery.onWaiting()
    },
    seeking() {
      recovery.onSeeking()
    },
    volumechange() {
      const v = getVideo()
      if (v) setSound(v.muted, v.volume)
    },
    loadedmetadata() {
      const v = getVideo()
      if (v && v.videoWidth > 0 && v.videoHeight > 0) aspect.value = v.videoWidth / v.videoHeight
      firstFrameCheck()
    },
    loadeddata: firstFrameCheck,
    canplay: firstFrameCheck,
  }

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
    loadToken += 1
    recovery.dispose()
    teardown()
  }

  return { live, loading, firstFrame, aspect, videoEvents, firstFrameCheck, tick, setQuality, retry, start, stop }
}
