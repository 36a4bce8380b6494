// What the player view does with each event of a start: the engine's (its level, its manifest or
// the host's ready, its errors) and the element's (play, pause, waiting, seeking, sound, size),
// each handled once and told to the recovery ladders.
import { STALL_DETAILS } from '../player/engine.js'
import { findPreferred, readPreferredQuality } from '../player/quality.js'
import { playerStore, setCurrentLevel, setLevels, setPlaying, setSound } from '../stores/player.js'

/**
 * The end of a start's load: the engine has the manifest (`manifest(levels)`) or the host's own
 * player has loaded (`ready()`). Its wait ends, the viewer's preferred quality is chosen among
 * the manifest's levels, and the watch on the start begins.
 */
export function loadEnds({ starts, recovery, engine, log }) {
  function applyPreferredQuality() {
    const stored = readPreferredQuality()
    const position = findPreferred(playerStore.levels, stored)
    if (position >= 0) log(`applying preferred quality ${stored} (level #${position})`)
    setCurrentLevel(position)
    engine.setLevel(position)
  }

  const markMuted = () => setSound(true)

  function watchStart() {
    recovery.watchStart()
    if (playerStore.autoplay) engine.autoplay(markMuted)
  }

  return {
    manifest(levels) {
      starts.endWait()
      setLevels(levels)
      applyPreferredQuality()
      watchStart()
    },
    ready() {
      starts.endWait()
      log('native hls loaded')
      watchStart()
    },
  }
}

/** The engine's events of the start numbered `gen`; `manifest` and `ready` are its load's ends. */
export function engineHandlers(gen, { log, recovery, onLevelLive, manifest, ready }) {
  return {
    levelLoaded(details) {
      if (details?.live) onLevelLive()
    },
    manifest,
    error(data) {
      const status = data.response?.code ?? '?'
      const reason = data.reason ?? data.error?.message ?? ''
      log(`hls error ${data.type}/${data.details}${data.fatal ? ' FATAL' : ' retry'} status=${status} reason=${reason}`)
      if (data.details === STALL_DETAILS) recovery.onStall()
      else recovery.onLoadError()
      if (data.fatal) recovery.onFatal(data.type, gen)
    },
    ready,
  }
}

/** The element's events; `aspect` takes the video's shape once its size is known. */
export function elementEvents({ engine, getVideo, recovery, firstFrameCheck, aspect }) {
  return {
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
      // The program's web view refuses a start's sound only once it finds the stream's audio, by
      // pausing the element itself; the muted play follows at once. Stopping the loading there
      // made hls.js pick its start again and load its first fragments anew, on a young stream
      // behind what it had appended, and the web view froze in the seek over the hole it left.
      if (!engine.autoplayPending()) engine.stopLoad()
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
}
