import { reactive } from 'vue'
import { sendCommand } from '../bridge.js'
import { resetChat } from './chat.js'
import { resetEmoteStore } from './emotes.js'
import { resetPlayer } from './player.js'

export const appStore = reactive({
  view: 'gate',
  tab: 'home',
  connected: false,
  reconnecting: false,
  connecting: false,
  channel: '',
  config: { username: '', authed: false, hasTvToken: false, proxyBase: '' },
  settingsOpen: false,
  stream: null,
  channelInfo: null,
  follows: [],
  followsUser: null,
  followsCount: 0,
  followsLoaded: false,
  // The text of a failed load: a viewer whose network is down must not read "no followed
  // channels".
  followsError: null,
  emotePanelOpen: false,
  rewardsPanelOpen: false,
  keyboardOpen: false,
  draft: '',
  auth: { phase: 'idle' },
  channelPoints: null,
  pointsClaimed: 0,
  channelId: '',
  rewards: [],
  subEmotes: [],
  redeemPending: false,
  redeemStatus: null,
})

export function setTab(tab) {
  appStore.tab = tab
}

export function applyConfig(c) {
  appStore.config = { ...appStore.config, ...c }
  if (c?.authed === true) {
    if (appStore.view === 'gate') appStore.view = 'follows'
  } else {
    appStore.view = 'gate'
  }
}

export function signOut() {
  appStore.config.authed = false
  appStore.config.username = ''
  appStore.config.hasTvToken = false
  appStore.follows = []
  appStore.followsUser = null
  appStore.followsCount = 0
  appStore.followsLoaded = false
  appStore.followsError = null
  appStore.auth = { phase: 'idle' }
  appStore.view = 'gate'
  sendCommand('authLogout')
}

function resetChannelPoints() {
  appStore.channelPoints = null
  appStore.pointsClaimed = 0
  appStore.channelId = ''
  appStore.rewards = []
  appStore.subEmotes = []
  appStore.redeemPending = false
  appStore.redeemStatus = null
}

export function enterChannelView(name) {
  appStore.channel = name
  appStore.view = 'chat'
  appStore.connecting = true
  appStore.emotePanelOpen = false
  appStore.rewardsPanelOpen = false
  appStore.settingsOpen = false
  resetChannelPoints()
  resetChat()
  resetEmoteStore()
  resetPlayer()
}

// Every way into a channel (a followed row, a browse card, a search hit, the join field) opens
// it the same way.
export function openChannel(login) {
  const name = String(login ?? '').trim()
  if (!name) return false
  enterChannelView(name)
  sendCommand('connect', { channel: name })
  return true
}

export function leaveChannelView() {
  appStore.view = 'follows'
  appStore.connected = false
  appStore.connecting = false
  appStore.reconnecting = false
  appStore.channel = ''
  appStore.emotePanelOpen = false
  appStore.rewardsPanelOpen = false
  appStore.draft = ''
  appStore.stream = null
  appStore.channelInfo = null
  resetChannelPoints()
  resetChat()
  resetEmoteStore()
  resetPlayer()
}

export function applyFollows(p) {
  appStore.follows = Array.isArray(p.channels) ? p.channels : []
  appStore.followsUser = p.user ?? null
  appStore.followsCount = p.count
  appStore.followsLoaded = true
  appStore.followsError = typeof p.error === 'string' && p.error !== '' ? p.error : null
}

// Asks the native side for the followed channels again; the list shows as loading until the
// answer comes.
export function refreshFollows() {
  appStore.followsLoaded = false
  sendCommand('refreshFollows')
}

export function applyRewards(p) {
  if (typeof p.channelId === 'string' && p.channelId !== '') appStore.channelId = p.channelId
  const balance = Number(p.balance)
  if (Number.isFinite(balance)) appStore.channelPoints = Math.max(0, Math.floor(balance))
  if (Array.isArray(p.rewards)) appStore.rewards = p.rewards
  if (Array.isArray(p.subEmotes)) appStore.subEmotes = p.subEmotes
}

export const REDEEM_STATUS_MS = 4000

export function applyRedeemed(p) {
  appStore.redeemPending = false
  let msg
  if (p.success) {
    if (typeof p.balance === 'number' && Number.isFinite(p.balance)) {
      appStore.channelPoints = p.balance
    } else if (typeof p.cost === 'number' && appStore.channelPoints !== null) {
      appStore.channelPoints = Math.max(0, appStore.channelPoints - p.cost)
    }
    msg = `Награда "${p.title || 'Награда'}" успешно получена!`
    appStore.redeemStatus = { success: true, msg }
    appStore.rewardsPanelOpen = false
  } else {
    msg = p.error || 'Не удалось получить награду'
    appStore.redeemStatus = { success: false, msg }
  }
  setTimeout(() => {
    if (appStore.redeemStatus && appStore.redeemStatus.msg === msg) appStore.redeemStatus = null
  }, REDEEM_STATUS_MS)
}

export function toggleRewardsPanel() {
  appStore.rewardsPanelOpen = !appStore.rewardsPanelOpen
  if (appStore.rewardsPanelOpen) appStore.emotePanelOpen = false
}
