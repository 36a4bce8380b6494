import { reactive } from 'vue'
import { commands } from '../commands.js'
import { resetChat } from './chat.js'
import { closeChattersModal, resetChatters } from './chatters.js'
import { resetEmoteStore } from './emotes.js'
import { objectsOf } from './entries.js'
import { resetPlayer, setSettingsOpen } from './player.js'
import { forgetChannel, rememberChannel } from '../resume.js'

export const appStore = reactive({
  // "start" until the native side's "config" says whether the viewer is signed in: the gate is
  // for a viewer known to be signed out, and must not flash by before a signed-in start.
  view: 'start',
  // Set when "config" never came after every "ready" the page sent: the empty start then says
  // so instead of staying dark.
  startError: null,
  tab: 'home',
  connected: false,
  reconnecting: false,
  connecting: false,
  // What the chat is doing, in the native side's words: "idle", "connecting", "connected",
  // "reconnecting" or "failed"; with the reason of a drop or a failure, and when the next
  // automatic attempt comes (a Date.now() instant). `chatDropped`: the chat of this channel was
  // lost or refused since it was opened, so an attempt under way is a reconnect, not a join.
  chatState: 'idle',
  chatError: null,
  chatRetryAt: null,
  chatDropped: false,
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
  // A sign-in asked for and not answered yet (no code, no error): its button shows it works.
  authStarting: false,
  channelPoints: null,
  // Why the channel's points could not be read, until a balance comes.
  pointsError: null,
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

// Every sheet, dialog and picker belongs to the channel and the account it was opened in; none
// may stay open over the gate or over another channel.
function closeSheets() {
  appStore.emotePanelOpen = false
  appStore.rewardsPanelOpen = false
  appStore.settingsOpen = false
  setSettingsOpen(false)
  closeChattersModal()
}

export function applyConfig(c) {
  appStore.config = { ...appStore.config, ...c }
  appStore.startError = null
  if (c?.authed === true) {
    if (appStore.view === 'gate' || appStore.view === 'start') appStore.view = 'follows'
  } else {
    closeSheets()
    forgetChannel()
    appStore.view = 'gate'
  }
}

export function failStart(text) {
  appStore.startError = text
}

// The gate's sign-in button and its retry: the answer (a code or an error) may take seconds on a
// slow network, and a retry that fails the same way again must still be seen to have ended.
export function startSignIn() {
  appStore.authStarting = true
  commands.authStart()
}

// The "auth" event: every answer ends the attempt under way.
export function applyAuth(p) {
  appStore.auth = { phase: p?.phase, userCode: p?.userCode, error: p?.error }
  appStore.authStarting = false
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
  closeSheets()
  appStore.authStarting = false
  appStore.view = 'gate'
  commands.authLogout()
}

function resetChannelPoints() {
  appStore.channelPoints = null
  appStore.pointsError = null
  appStore.pointsClaimed = 0
  appStore.channelId = ''
  appStore.rewards = []
  appStore.subEmotes = []
  appStore.redeemPending = false
  appStore.redeemStatus = null
}

function setChatState(state, error = null, retryAt = null) {
  appStore.chatState = state
  appStore.chatError = error
  appStore.chatRetryAt = retryAt
  if (state === 'failed' || state === 'reconnecting') appStore.chatDropped = true
  else if (state !== 'connecting') appStore.chatDropped = false
}

const CHAT_STATES = new Set(['idle', 'connecting', 'connected', 'reconnecting', 'failed'])

// The "connection" event. A native side that sends only the two flags still gives the states:
// connected, reconnecting, else an attempt under way while a channel is open.
// With a state, the input follows it alone, so flags that disagree cannot leave the bar empty.
export function applyConnection(p) {
  appStore.reconnecting = Boolean(p?.reconnecting)
  let state = p?.state
  if (CHAT_STATES.has(state)) {
    appStore.connected = state === 'connected'
  } else {
    appStore.connected = Boolean(p?.connected)
    if (appStore.connected) state = 'connected'
    else if (appStore.reconnecting) state = 'reconnecting'
    else state = appStore.channel ? 'connecting' : 'idle'
  }
  const waiting = state === 'failed' || state === 'reconnecting'
  const error = waiting && typeof p?.error === 'string' && p.error !== '' ? p.error : null
  const ms = p?.retryInMs
  const retryAt = waiting && Number.isFinite(ms) ? Date.now() + Math.max(0, ms) : null
  appStore.connecting = state === 'connecting'
  setChatState(state, error, retryAt)
}

// "Retry now": the native side starts an attempt at once; until it says otherwise the page
// shows that attempt.
export function retryChat() {
  commands.chatRetry()
  appStore.connecting = true
  setChatState('connecting')
}

export function enterChannelView(name) {
  rememberChannel(name)
  appStore.channel = name
  appStore.view = 'chat'
  appStore.connecting = true
  appStore.chatDropped = false
  setChatState('connecting')
  closeSheets()
  resetChannelPoints()
  resetChat()
  resetChatters()
  resetEmoteStore()
  resetPlayer()
}

// Every way into a channel (a followed row, a browse card, a search hit, the join field) opens
// it the same way.
export function openChannel(login) {
  const name = String(login ?? '').trim()
  if (!name) return false
  enterChannelView(name)
  commands.connect(name)
  return true
}

export function leaveChannelView() {
  forgetChannel()
  appStore.view = 'follows'
  appStore.connected = false
  appStore.connecting = false
  appStore.reconnecting = false
  setChatState('idle')
  appStore.channel = ''
  closeSheets()
  appStore.draft = ''
  appStore.stream = null
  appStore.channelInfo = null
  resetChannelPoints()
  resetChat()
  resetChatters()
  resetEmoteStore()
  resetPlayer()
}

export function applyFollows(p) {
  appStore.follows = objectsOf(p.channels)
  appStore.followsUser = p.user ?? null
  appStore.followsCount = p.count
  appStore.followsLoaded = true
  appStore.followsError = typeof p.error === 'string' && p.error !== '' ? p.error : null
}

// Asks the native side for the followed channels again; the list shows as loading until the
// answer comes.
export function refreshFollows() {
  appStore.followsLoaded = false
  commands.refreshFollows()
}

// The channel is live: its stream line.
export function applyStream(p) {
  appStore.stream = p
}

// The channel is offline, or (with an "error") its status could not be read: its own line in
// place of a stream's.
export function applyChannelInfo(p) {
  appStore.stream = null
  appStore.channelInfo = p
}

// A failed read ends the balance's wait; a balance already shown stays, being the last known.
export function applyPoints(p) {
  if (typeof p?.error === 'string' && p.error !== '') {
    appStore.pointsError = p.error
    return
  }
  appStore.pointsError = null
  const balance = Number(p.balance)
  if (Number.isFinite(balance)) appStore.channelPoints = Math.max(0, Math.floor(balance))
  const claimed = Number(p.claimed)
  if (Number.isFinite(claimed) && claimed > 0) appStore.pointsClaimed = Math.floor(claimed)
}

// The claimed bonus is shown for a while; a newer claim keeps its own time.
export function clearPointsClaimed(value) {
  if (appStore.pointsClaimed === value) appStore.pointsClaimed = 0
}

export function applyRewards(p) {
  if (typeof p.channelId === 'string' && p.channelId !== '') appStore.channelId = p.channelId
  const balance = Number(p.balance)
  if (Number.isFinite(balance)) appStore.channelPoints = Math.max(0, Math.floor(balance))
  if (Array.isArray(p.rewards)) appStore.rewards = objectsOf(p.rewards)
  // The chosen-emote reward sends a sub-emote's id and token; one without both cannot be chosen.
  if (Array.isArray(p.subEmotes)) appStore.subEmotes = objectsOf(p.subEmotes, { id: 'string', token: 'string' })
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

// The sheet waits for "rewards.redeemed" (applyRedeemed) before it takes another redemption.
export function redeemReward(params) {
  appStore.redeemPending = true
  commands.redeemReward(params)
}

export function closeRewardsPanel() {
  appStore.rewardsPanelOpen = false
}

export function closeEmotePanel() {
  appStore.emotePanelOpen = false
}

export function toggleEmotePanel() {
  appStore.emotePanelOpen = !appStore.emotePanelOpen
}

// An on-screen keyboard leaves no room for the panels above the input.
export function setKeyboardOpen(open) {
  appStore.keyboardOpen = open
  if (open) {
    appStore.emotePanelOpen = false
    appStore.rewardsPanelOpen = false
  }
}

export function toggleRewardsPanel() {
  appStore.rewardsPanelOpen = !appStore.rewardsPanelOpen
  if (appStore.rewardsPanelOpen) appStore.emotePanelOpen = false
}
