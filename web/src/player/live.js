// Distance to the live edge and the rules that keep the viewer near it.
import { localCount } from '../counts.js'

function finitePositive(x) {
  return typeof x === 'number' && Number.isFinite(x) && x > 0
}

function seekableEnd(video) {
  const s = video?.seekable
  if (!s || s.length === 0) return NaN
  try {
    return s.end(s.length - 1)
  } catch {
    return NaN
  }
}

// Seconds behind live, or null when no reference is known.
export function computeLatency(hls, video) {
  if (!video) return null
  const t = video.currentTime
  const refs = [hls?.latestLevelDetails?.edge, seekableEnd(video), hls?.liveSyncPosition]
  for (const ref of refs) {
    if (!finitePositive(ref)) continue
    const d = ref - t
    if (Number.isFinite(d) && d >= 0) return d
  }
  return null
}

export const JUMP_LATENCY_S = 30

export function catchUpBounds(lowLatency) {
  return lowLatency ? { hi: 15, lo: 4.5 } : { hi: 25, lo: 7.5 }
}

// Returns the new behind-live flag for a measured latency; the two bounds keep it from
// flickering around one threshold.
export function nextBehindLive(behind, latency, lowLatency) {
  if (latency === null) return behind
  const { hi, lo } = catchUpBounds(lowLatency)
  if (behind && latency <= lo) return false
  if (!behind && latency > hi) return true
  return behind
}

export function liveTarget(hls, video, lowLatency) {
  const end = seekableEnd(video)
  if (finitePositive(end)) return Math.max(0, end - (lowLatency ? 3 : 6))
  const sync = hls?.liveSyncPosition
  if (typeof sync === 'number' && Number.isFinite(sync)) return sync
  return null
}

export function hlsConfig(lowLatency, Loader, workerPath) {
  const config = {
    lowLatencyMode: false,
    liveDurationInfinity: true,
    liveSyncDuration: lowLatency ? 3 : 6,
    liveMaxLatencyDuration: lowLatency ? 6 : 10,
    maxLiveSyncPlaybackRate: 1.05,
    backBufferLength: 10,
    maxBufferLength: lowLatency ? 15 : 25,
    maxMaxBufferLength: lowLatency ? 30 : 50,
    maxBufferSize: 30_000_000,
    highBufferWatchdogPeriod: 0,
    nudgeMaxRetry: 5,
    nudgeOffset: 0.15,
    enableWorker: true,
    startFragPrefetch: true,
    startPosition: -1,
    manifestLoadingTimeOut: 10000,
    manifestLoadingMaxRetry: 5,
    levelLoadingTimeOut: 10000,
    fragLoadingTimeOut: 12000,
    fragLoadingMaxRetry: 5,
    loader: Loader,
    // The service's breaks reach the player already cut out by the proxy; hls.js's own
    // interstitial playback would only play inserted breaks, and its schedule restarts the
    // loading of a start whose live edge moved while the page was busy (traced: "startLoad" a
    // second time while the first media playlist or segment was on its way, which it aborted).
    enableInterstitialPlayback: false,
  }
  if (workerPath) config.workerPath = workerPath
  return config
}

// Uptime as h:mm:ss, hours unbounded; a start in the future counts as none.
export function formatUptime(startedAt, now) {
  const start = Date.parse(startedAt)
  if (!Number.isFinite(start)) return ''
  const total = Math.max(0, Math.floor((now - start) / 1000))
  const h = Math.floor(total / 3600)
  const m = Math.floor((total % 3600) / 60)
  const s = total % 60
  return `${h}:${String(m).padStart(2, '0')}:${String(s).padStart(2, '0')}`
}

export function formatCount(n) {
  if (!n) return ''
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`
  if (n >= 1_000) return `${(n / 1_000).toFixed(1)}K`
  return localCount(n)
}
