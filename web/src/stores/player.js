import { reactive } from 'vue'

export const playerStore = reactive({
  m3u8: null,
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
  playerStore.levels = list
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
