import { sameChannel } from './channel.js'
import {
  appStore,
  applyAuth,
  applyChannelInfo,
  applyConfig,
  applyConnection,
  applyFollows,
  applyPoints,
  applyRedeemed,
  applyRewards,
  applyStream,
  openChannel,
} from './stores/app.js'
import { applyCategories, applyCategoryStreams, applyStreams } from './stores/browse.js'
import { appendChat, mergeHistory } from './stores/chat.js'
import { noteRecentChatter, setChatters } from './stores/chatters.js'
import { clearEmoteIndex, failEmoteLoad, patchEmoteIndex, replaceEmoteIndex } from './stores/emotes.js'
import {
  applyPlayerLoad,
  clearPlayerError,
  playerStore,
  resetPlayer,
  setLatency,
  setLevels,
  setPending,
  setPip,
  setPlayerError,
  setPlaying,
  setTheater,
} from './stores/player.js'
import { applySearchResults } from './stores/search.js'
import { configArrived } from './startAsk.js'
import { channelToResume } from './resume.js'
import { logToNative } from './commands.js'

// The native side drops answers that arrive after their channel was left. Where an event also
// names the channel by its login, a late one that slipped through is dropped here as well;
// events that name it otherwise (a stream's user name is the display name) are taken as they
// come.
function foreign(login) {
  if (login === undefined || login === null || login === '') return false
  return !sameChannel(login, appStore.channel)
}

function noteChatters(items) {
  for (const item of items) {
    if (item?.username) noteRecentChatter(item.username, item.displayName, item.color)
  }
}

function bool(value) {
  return Boolean(value)
}

function or(value, fallback) {
  return value === undefined || value === null ? fallback : value
}

const handlers = {
  chat(p) {
    appendChat(p)
    noteChatters(p)
  },
  'chat.history'(p) {
    mergeHistory(p)
    noteChatters(p)
  },
  connection(p) {
    applyConnection(p)
  },
  stream(p) {
    applyStream(p)
  },
  // The offline payload's user name is the login the native side watches.
  channel(p) {
    if (foreign(p?.userName)) return
    applyChannelInfo(p)
  },
  'player.reset'() {
    resetPlayer()
  },
  'emotes.reset'() {
    clearEmoteIndex()
  },
  'emotes.replace'(p) {
    replaceEmoteIndex(p)
  },
  'emotes.patch'(p) {
    patchEmoteIndex(p)
  },
  'emotes.cat'(p) {
    patchEmoteIndex({ twitch: [{ category: p.category, avatarUrl: p.avatarUrl, added: p.items }] })
  },
  'emotes.batch'(p) {
    patchEmoteIndex({
      bttv: p.part === 'bttv' ? { added: p.items } : undefined,
      sevenTv: p.part === 'sevenTv' ? { added: p.items } : undefined,
    })
  },
  // The load has ended. A successful one has published its index, which arrives on its own
  // ("emotes.replace"); a failed one says why here.
  'emotes.done'(p) {
    if (foreign(p?.channel)) return
    if (typeof p?.error === 'string' && p.error !== '') failEmoteLoad(p.error)
  },
  'player.load'(p) {
    if (foreign(p?.channel)) return
    applyPlayerLoad(p)
  },
  'player.state'(p) {
    if (p.state === 'ready') {
      setPending(false)
      clearPlayerError()
    } else if (p.state === 'ended') {
      setPlaying(false)
    }
  },
  'player.firstFrame'() {
    setPending(false)
    setPlaying(true)
  },
  'player.playing'(p) {
    setPlaying(p.playing)
    if (playerStore.playing) setPending(false)
  },
  'player.levels'(p) {
    if (Array.isArray(p.levels)) setLevels(p.levels)
  },
  'player.latency'(p) {
    if (typeof p.latency === 'number' && Number.isFinite(p.latency)) setLatency(p.latency)
  },
  'player.error'(p) {
    setPlayerError(p.message)
  },
  config(p) {
    configArrived()
    // Read before the config is applied: a signed-out viewer's config leaves the channel view.
    const back = channelToResume()
    applyConfig(p)
    if (back && appStore.view !== 'chat') {
      logToNative(`page loaded again: back into #${back}`)
      openChannel(back)
    }
  },
  auth(p) {
    applyAuth(p)
  },
  follows(p) {
    applyFollows(p)
  },
  'browse.categories'(p) {
    applyCategories(or(p.categories, []), or(p.cursor, null), bool(p.append), p.error)
  },
  'browse.streams'(p) {
    applyStreams(or(p.streams, []), or(p.cursor, null), bool(p.append), p.error)
  },
  'browse.category_streams'(p) {
    applyCategoryStreams(or(p.category, ''), or(p.streams, []), or(p.cursor, null), bool(p.append), p.error)
  },
  'search.channels'(p) {
    applySearchResults(or(p.query, ''), or(p.results, []), p.error)
  },
  chatters(p) {
    if (foreign(p?.channel)) return
    setChatters(p)
  },
  'pip.enter'() {
    setPip(true)
  },
  'pip.exit'() {
    setPip(false)
  },
  'orientation.change'(p) {
    setTheater(p.landscape)
  },
  points(p) {
    applyPoints(p)
  },
  rewards(p) {
    applyRewards(p)
  },
  'rewards.redeemed'(p) {
    applyRedeemed(p)
  },
}

// Every event the page handles; docs/protocol.md lists the same names (a test holds the two
// equal), those of a second native host included.
export const HANDLED_EVENTS = Object.freeze(Object.keys(handlers))

export function handleNativeEvent(type, payload) {
  const handler = Object.hasOwn(handlers, type) ? handlers[type] : null
  if (!handler) {
    console.warn('[qel] unknown native event', type, payload)
    return
  }
  handler(payload)
}
