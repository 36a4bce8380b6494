import { reactive } from 'vue'
import { onChannelChange } from './channel.js'
import { objectsOf } from './entries.js'

export const playerStore = reactive({
  m3u8: null,
  // One more with every "player.load": the native side's answer to a refresh is loaded even
  // when it brings the same address (a token the service handed out again), since the player
  // it answers may be the broken one.
  loads: 0,
  channel: '',
  lowLatency: true,
  autoplay: true,
  playing: false,
  muted: false,
  volume: 1,
  currentTime: 0,
  duration: 0,
  levels: [],
  currentLevel: -1,
  audioOnly: false,
  settingsOpen: false,
  controlsVisible: true,
  mini: false,
  miniX: -1,
  miniY: -1,
  pip: false,
  theater: false,
  error: null,
  pending: false,
  latency: null,
})

export function applyPlayerLoad(p) {
  playerStore.loads += 1
  playerStore.m3u8 = p.m3u8
  playerStore.channel = p.channel
  playerStore.lowLatency = p.lowLatency
  playerStore.error = null
  playerStore.playing = false
  playerStore.levels = []
  playerStore.currentLevel = -1
  playerStore.pending = false
}

export function setPlayerError(text) {
  playerStore.error = text
  playerStore.playing = false
  playerStore.pending = false
}

export function setPip(flag) {
  playerStore.pip = flag
}

export function setLevels(list) {
  playerStore.levels = objectsOf(list)
}

export function resetPlayer() {
  playerStore.m3u8 = null
  playerStore.error = null
  playerStore.playing = false
  playerStore.levels = []
  playerStore.currentLevel = -1
  playerStore.mini = false
  playerStore.pip = false
  playerStore.theater = false
  playerStore.pending = true
}

onChannelChange(resetPlayer)

// The player view's own changes. Every change of player state goes through one of these, so the
// view keeps no copy of it and the store alone says what is shown.

export function setPlaying(flag) {
  playerStore.playing = !!flag
}

export function setPending(flag) {
  playerStore.pending = !!flag
}

export function clearPlayerError() {
  playerStore.error = null
}

// A load starting: nothing plays yet and no old error stands.
export function startPlayerLoad() {
  playerStore.error = null
  playerStore.playing = false
}

// The channel went offline: nothing is left to play.
export function clearPlayback() {
  playerStore.playing = false
  playerStore.m3u8 = null
  playerStore.pending = false
  playerStore.error = null
}

export function setSound(muted, volume) {
  playerStore.muted = !!muted
  if (typeof volume === 'number' && Number.isFinite(volume)) playerStore.volume = volume
}

export function setPosition(currentTime, duration) {
  playerStore.currentTime = currentTime
  playerStore.duration = duration
}

export function setLatency(seconds) {
  playerStore.latency = seconds
}

export function setCurrentLevel(position) {
  playerStore.currentLevel = position
}

export function setControlsVisible(flag) {
  playerStore.controlsVisible = !!flag
}

export function setSettingsOpen(flag) {
  playerStore.settingsOpen = !!flag
}

// The settings sheet's switches: low latency, audio only and autoplay.
const SWITCHES = ['lowLatency', 'audioOnly', 'autoplay']
export function setSwitch(key, flag) {
  if (SWITCHES.includes(key)) playerStore[key] = !!flag
}

export function setMini(flag) {
  playerStore.mini = !!flag
}

export function moveMini(x, y) {
  playerStore.miniX = x
  playerStore.miniY = y
}

export function setTheater(flag) {
  playerStore.theater = !!flag
}

export function toggleAudioOnly() {
  playerStore.audioOnly = !playerStore.audioOnly
}
