import { reactive } from 'vue'
import { commands } from '../commands.js'
import { channelStore, onChannelChange } from './channel.js'

export const knownBots = new Set([
  'nightbot', 'streamelements', 'moobot', 'fossabot', 'wizebot', 'soundalerts', 'kofistreambot',
  'botrixoficial', 'sery_bot', 'streamlabs', 'deepbot', 'coebot', 'anothertwitchbot', 'restreambot',
  'crevbot', 'buttsbot', 'stay_hydrated_bot', 'songlistbot', 'commanderroot', 'pretzelrocks',
  'dr_clippy', 'streamstickers',
])

export const STATIC_IMAGES = 'https://static-cdn.jtvnw.net'

export const roleBadgeUrls = {
  broadcaster: `${STATIC_IMAGES}/badges/v1/5527c58c-fb7d-422d-b71b-f309dcb85cc1/2`,
  moderator: `${STATIC_IMAGES}/badges/v1/3267646d-33f0-4b17-b3df-f923a41db1d0/2`,
  vip: `${STATIC_IMAGES}/badges/v1/b817aba4-fad8-49e2-b88a-7cc744dfa6ec/2`,
  bot: `${STATIC_IMAGES}/badges/v1/3ffa9565-c35b-4cad-800b-041e60659cf2/2`,
}

export const chatterPalette = [
  '#FF0000', '#0000FF', '#00FF7F', '#B22222', '#FF7F50', '#9ACD32', '#FF4500', '#2E8B57', '#DAA520',
  '#D2691E', '#5F9EA0', '#1E90FF', '#FF69B4', '#8A2BE2', '#00FF00', '#9147FF', '#3B82F6', '#10B981',
  '#F59E0B', '#EC4899',
]

const roleColors = { broadcaster: '#FF7324', moderator: '#00AD03', vip: '#E005B9', bot: '#9146FF' }
const roleRank = { broadcaster: 5, moderator: 4, vip: 3, viewer: 2, bot: 1 }

export const chattersStore = reactive({
  channel: '',
  count: 0,
  broadcasters: [],
  moderators: [],
  vips: [],
  bots: [],
  viewers: [],
  recent: new Map(),
  loading: false,
  // The text of the last failed fetch; the dialog shows it with a retry instead of spinning.
  error: null,
  modalOpen: false,
  filterQuery: '',
})

function list(value) {
  return Array.isArray(value) ? value : []
}

export function isBot(name) {
  const lower = String(name).toLowerCase()
  return knownBots.has(lower) || lower.endsWith('bot')
}

// A failed fetch ends the wait and keeps whatever list is shown; its channel is not taken, so
// opening the dialog again asks again when nothing was ever had.
export function setChatters(p) {
  if (typeof p?.error === 'string' && p.error !== '') {
    chattersStore.loading = false
    chattersStore.error = p.error
    return
  }
  chattersStore.error = null
  chattersStore.channel = p.channel
  chattersStore.count = p.count || 0
  chattersStore.loading = false
  chattersStore.broadcasters = list(p.broadcasters)
  const bots = new Set()
  const withoutBots = (names) =>
    list(names).filter((n) => {
      if (!isBot(n)) return true
      bots.add(n)
      return false
    })
  chattersStore.moderators = withoutBots(p.moderators)
  chattersStore.vips = withoutBots(p.vips)
  chattersStore.viewers = withoutBots(p.viewers)
  chattersStore.bots = [...bots].sort((a, b) => String(a).localeCompare(String(b)))
}

export function noteRecentChatter(login, displayName, color) {
  if (!login) return
  const key = String(login).toLowerCase()
  const previous = chattersStore.recent.get(key)
  chattersStore.recent.set(key, {
    username: login,
    displayName: displayName || previous?.displayName || login,
    role: previous?.role || (knownBots.has(key) ? 'bot' : 'viewer'),
    color: color || previous?.color,
  })
}

export function requestChatters(channel) {
  const target = channel || channelStore.name
  if (!target) return
  chattersStore.loading = true
  chattersStore.error = null
  commands.fetchChatters(target)
}

// Every channel starts with no chatters: neither the lists and count of the last one nor the
// people seen in its chat.
export function resetChatters() {
  chattersStore.channel = ''
  chattersStore.count = 0
  chattersStore.broadcasters = []
  chattersStore.moderators = []
  chattersStore.vips = []
  chattersStore.bots = []
  chattersStore.viewers = []
  chattersStore.recent.clear()
  chattersStore.loading = false
  chattersStore.error = null
}

onChannelChange(resetChatters)

export function toggleChattersModal() {
  chattersStore.modalOpen = !chattersStore.modalOpen
  if (!chattersStore.modalOpen) return
  chattersStore.filterQuery = ''
  const open = channelStore.name
  if (open && (!chattersStore.channel || chattersStore.channel.toLowerCase() !== open.toLowerCase())) {
    requestChatters(open)
  }
}

export function closeChattersModal() {
  chattersStore.modalOpen = false
  chattersStore.filterQuery = ''
}

export function setChattersFilter(query) {
  chattersStore.filterQuery = String(query ?? '')
}

// The colour a chatter gets when chat gave none: fixed per role, else stable per login.
export function chatterColor(login, role, color) {
  const given = typeof color === 'string' ? color.trim() : ''
  if (given) return given
  if (roleColors[role]) return roleColors[role]
  const name = String(login ?? '')
  let h = 0
  for (let i = 0; i < name.length; i++) {
    const w = h | 0
    h = name.charCodeAt(i) + (w << 5) - h
  }
  return chatterPalette[Math.abs(h) % 20]
}

export function suggestMentions(query, limit = 8) {
  const q = String(query ?? '').trim().toLowerCase()
  const matches = (s) => q === '' || String(s ?? '').toLowerCase().includes(q)
  const cap = 2 * limit
  const results = []
  const seen = new Set()
  const add = (login, displayName, role, color) => {
    const key = String(login).toLowerCase()
    if (seen.has(key)) return
    if (!matches(login) && !matches(displayName)) return
    seen.add(key)
    results.push({
      username: login,
      displayName: displayName || login,
      role,
      color: chatterColor(login, role, color),
    })
  }
  for (const entry of chattersStore.recent.values()) {
    if (results.length >= cap) break
    add(entry.username, entry.displayName, entry.role || 'viewer', entry.color)
  }
  for (const login of chattersStore.broadcasters) add(login, login, 'broadcaster')
  for (const login of chattersStore.moderators) add(login, login, 'moderator')
  for (const login of chattersStore.vips) add(login, login, 'vip')
  for (const login of chattersStore.viewers) {
    if (results.length >= cap) break
    add(login, login, 'viewer')
  }
  for (const login of chattersStore.bots) add(login, login, 'bot')
  const startsWith = (r) =>
    r.username.toLowerCase().startsWith(q) || String(r.displayName).toLowerCase().startsWith(q)
  const ranked = results.map((r, i) => ({ r, i }))
  ranked.sort((a, b) => {
    if (q) {
      const d = Number(startsWith(b.r)) - Number(startsWith(a.r))
      if (d) return d
    }
    return (roleRank[b.r.role] ?? 0) - (roleRank[a.r.role] ?? 0) || a.i - b.i
  })
  return ranked.slice(0, limit).map((x) => x.r)
}

// The dialog's sections in their order: the store's list, the title and the badge role.
export const chatterSections = [
  { list: 'broadcasters', title: 'Стример', role: 'broadcaster' },
  { list: 'moderators', title: 'Модераторы', role: 'moderator' },
  { list: 'vips', title: 'VIP', role: 'vip' },
  { list: 'bots', title: 'Боты', role: 'bot' },
  { list: 'viewers', title: 'Чаттеры', role: 'viewer' },
]

export function chattersTotal() {
  if (chattersStore.count > 0) return chattersStore.count
  return chatterSections.reduce((n, s) => n + list(chattersStore[s.list]).length, 0)
}

// Every list cut down to the logins that contain the filter text, in any case.
export function filteredChatters(query = chattersStore.filterQuery) {
  const q = String(query ?? '').trim().toLowerCase()
  const out = {}
  for (const s of chatterSections) {
    const names = list(chattersStore[s.list])
    out[s.list] = q ? names.filter((n) => String(n).toLowerCase().includes(q)) : names
  }
  return out
}

// The draft with a mention of `login` added at its end, once.
export function withMention(draft, login) {
  const text = String(draft ?? '')
  const mention = `@${login} `
  if (text.includes(mention)) return text
  return text ? `${text.trimEnd()} ${mention}` : mention
}
