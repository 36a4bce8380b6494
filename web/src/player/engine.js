// One interface over the three ways the page can play a stream: a native host that draws the
// video itself (window.QelNative), hls.js over media source extensions, and an element that
// plays HLS on its own. The view asks for loads, levels, seeks, sound and picture-in-picture;
// only this module knows which path carries them out.
import Hls from 'hls.js'
import hlsWorkerSource from 'hls.js/dist/hls.worker.js?raw'
import { callNative, hasNativeVideo } from '../bridge.js'
import { autoplay } from './autoplay.js'
import { computeLatency, hlsConfig, liveTarget } from './live.js'
import { makeProxyLoader, proxiedUrl } from './proxy.js'
import { buildLevels, playerLevelFor } from './quality.js'
import { mediaAhead, skipRepeatedInit } from './sourceBuffers.js'

// The page allows workers only from its own origin or blob: URLs, and the page build is two
// files, so the demuxer worker travels inside the script as text and starts from a blob: URL.
let workerUrl = null
function hlsWorkerUrl() {
  if (workerUrl === null) {
    try {
      workerUrl = URL.createObjectURL(new Blob([hlsWorkerSource], { type: 'text/javascript' }))
    } catch {
      workerUrl = ''
    }
  }
  return workerUrl || undefined
}

export const STALL_DETAILS = Hls.ErrorDetails.BUFFER_STALLED_ERROR

/**
 * getVideo(): the video element or null; proxyBase(): the local server's base; log(text).
 * Handlers given to load(): manifest(levels) with the store's sorted level list, levelLoaded(
 * details), error(data) with hls.js's error data, ready() when an element that plays HLS itself
 * has its metadata. Every handler is bound to its load: events of a load that was replaced or
 * destroyed never reach the handlers of the next one.
 */
export function createEngine({ getVideo, proxyBase, log }) {
  const host = hasNativeVideo()
  const ProxyLoader = makeProxyLoader(Hls.DefaultConfig.loader, proxyBase)
  let hls = null
  let trackMap = []
  // The source buffers of the current media source.
  let buffers = []
  let current = 0
  // The autoplay whose outcome is still open, or null.
  let autoplaying = null

  function destroy() {
    current += 1
    buffers = []
    if (host) callNative('stopNativeVideo')
    if (hls) {
      try {
        hls.destroy()
      } catch {
        /* a half-built player may fail to tear down; it is dropped either way */
      }
      hls = null
    }
  }

  // Returns what was started: "host", "hls", "element", "unsupported" or "no-video".
  function load(url, lowLatency, on) {
    destroy()
    const mine = current
    const live = (fn) => (...args) => {
      if (mine === current) fn(...args)
    }
    if (host) {
      log(`load native player: ${url.slice(0, 60)}`)
      callNative('playNativeVideo', url, lowLatency)
      return 'host'
    }
    const video = getVideo()
    if (!video) {
      log('load skipped - no videoRef')
      return 'no-video'
    }
    const supported = Hls.isSupported()
    log(`load start ${JSON.stringify({ m3u8: url.slice(0, 70), hlsSupported: supported })}`)
    if (supported) {
      const h = new Hls(hlsConfig(lowLatency, ProxyLoader, hlsWorkerUrl()))
      hls = h
      h.on(Hls.Events.LEVEL_LOADED, live((_e, data) => on.levelLoaded(data?.details)))
      h.on(
        Hls.Events.MANIFEST_PARSED,
        live(() => {
          log(`manifest parsed levels=${h.levels.length}`)
          const built = buildLevels(h.levels)
          trackMap = built.trackMap
          on.manifest(built.levels)
        }),
      )
      h.on(Hls.Events.ERROR, live((_e, data) => on.error(data ?? {})))
      // Told before hls.js appends anything to them, and again for each new media source.
      h.on(
        Hls.Events.BUFFER_CREATED,
        live((_e, data) => {
          const tracks = Object.entries(data?.tracks ?? {}).filter(([, t]) => t?.buffer)
          buffers = tracks.map(([, t]) => t.buffer)
          for (const [type, t] of tracks) {
            skipRepeatedInit(t.buffer, () => log(`${type}: repeated initialisation segment not appended`))
          }
        }),
      )
      h.loadSource(url)
      h.attachMedia(video)
      return 'hls'
    }
    if (video.canPlayType('application/vnd.apple.mpegurl')) {
      // The element fetches the playlist itself, so it gets the proxy's address: the page's
      // policy allows media only from there, and only the proxy cuts the advertising breaks.
      video.src = proxiedUrl(url, proxyBase(), window.location.hostname)
      video.addEventListener('loadedmetadata', live(() => on.ready()), { once: true })
      return 'element'
    }
    log('hls not supported')
    return 'unsupported'
  }

  // position: a place in the store's sorted level list, -1 = automatic.
  function setLevel(position) {
    if (host) callNative('setNativeTrack', position)
    else if (hls) hls.currentLevel = playerLevelFor(trackMap, position)
  }

  function restartLoad() {
    if (!hls) return
    const v = getVideo()
    const t = v ? v.currentTime : 0
    // With no position yet, let the player pick its live start.
    hls.startLoad(t > 0 ? t : -1)
  }

  // The element's play event: loading starts again after a pause stopped it. A player that is
  // still loading (the first play of a load) is left alone: a restart would abort the playlist
  // or segment under way and ask for it once more.
  function resumeLoad() {
    if (!hls || hls.loadingEnabled) return
    restartLoad()
  }

  function stopLoad() {
    hls?.stopLoad()
  }

  // A new media source is a new load of the element, which leaves it paused: a player that was
  // playing goes on playing.
  function recoverMedia() {
    if (!hls) return
    const v = getVideo()
    const wasPlaying = !!v && !v.paused
    hls.recoverMediaError()
    if (wasPlaying) v.play()?.catch?.(() => {})
  }

  // Seconds of media that a source buffer holds ahead of the element (0 with none, or a host).
  function bufferedAhead() {
    const v = getVideo()
    return v ? mediaAhead(buffers, v.currentTime) : 0
  }

  // Seconds behind live, or null; a host reports its own through the store.
  function latency(hostLatency) {
    return host ? hostLatency : computeLatency(hls, getVideo())
  }

  function seekToLive(lowLatency) {
    if (host) {
      callNative('seekNativeToLive')
      return
    }
    const v = getVideo()
    if (!v) return
    const target = liveTarget(hls, v, lowLatency)
    if (target !== null) v.currentTime = target
    v.playbackRate = 1
    if (v.paused) v.play()?.catch?.(() => {})
  }

  function isPaused() {
    const v = getVideo()
    return v ? v.paused : true
  }

  function autoplayVideo(onMuted) {
    const v = getVideo()
    if (!v) return
    const mine = autoplay(v, onMuted)
    autoplaying = mine
    mine.then(() => {
      if (autoplaying === mine) autoplaying = null
    })
  }

  // Whether an autoplay is still to be decided: a pause meanwhile is the browser's refusal of
  // its sound, with the muted play to follow, not the viewer's.
  function autoplayPending() {
    return autoplaying !== null
  }

  function play() {
    if (host) {
      callNative('resumeNativeVideo')
      return
    }
    getVideo()?.play()?.catch?.(() => {})
  }

  function pause() {
    if (host) {
      callNative('pauseNativeVideo')
      return
    }
    getVideo()?.pause()
    stopLoad()
  }

  const hostPip = () => host && typeof window.QelNative?.enterPip === 'function'
  const elementPip = () =>
    typeof HTMLVideoElement !== 'undefined' &&
    typeof HTMLVideoElement.prototype.requestPictureInPicture === 'function' &&
    !!document.pictureInPictureEnabled

  // Whether this window has picture-in-picture at all. The program's own web view has none, and a
  // button that does nothing when clicked tells the viewer less than one that says so.
  function canPictureInPicture() {
    return hostPip() || elementPip()
  }

  // Picture-in-picture: the host's own, else the element's. This is the program's one road to
  // it; returns false when neither can do it (the view then tells the native side, which has no
  // road of its own and only notes it).
  async function pictureInPicture() {
    if (hostPip()) {
      callNative('enterPip')
      return true
    }
    const v = getVideo()
    if (elementPip() && v instanceof HTMLVideoElement) {
      try {
        if (document.pictureInPictureElement) await document.exitPictureInPicture()
        else await v.requestPictureInPicture()
      } catch (e) {
        log(`html pip: ${String(e)}`)
      }
      return true
    }
    return false
  }

  function setPipEligible(flag) {
    callNative('setPipEligible', flag)
  }

  // Sound: a host gets the level (0 when muted); the element reports back by its events.
  function setVolume(volume, muted) {
    if (host) {
      callNative('setNativeVolume', muted ? 0 : volume)
      return
    }
    const v = getVideo()
    if (!v) return
    v.volume = volume
    v.muted = muted
  }

  return {
    host,
    load,
    destroy,
    setLevel,
    restartLoad,
    resumeLoad,
    stopLoad,
    recoverMedia,
    bufferedAhead,
    latency,
    seekToLive,
    isPaused,
    autoplay: autoplayVideo,
    autoplayPending,
    play,
    pause,
    setVolume,
    canPictureInPicture,
    pictureInPicture,
    setPipEligible,
  }
}
