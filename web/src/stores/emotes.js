import { markRaw, reactive } from 'vue'
import { onChannelChange } from './channel.js'
import { objectsOf } from './entries.js'

// The index can hold thousands of entries. It is kept out of the reactivity system (raw) and
// everything derived from it is cached per revision: readers touch `rev`, so a view recomputes
// exactly when the index was replaced or patched.
export const emoteStore = reactive({
  index: null,
  loaded: false,
  rev: 0,
  source: 'twitch',
  twitchCategory: null,
  scrollPositions: {},
  // The channel's load has ended: an index was published (possibly with nothing in it), or the
  // load failed with `loadError`. Until then the picker waits.
  loadEnded: false,
  loadError: null,
})

function list(value) {
  return Array.isArray(value) ? value : []
}

// An emote is drawn, suggested and inserted by its code.
const EMOTE = { code: 'string' }
const emotesOf = (value) => objectsOf(value, EMOTE)

function copyCategory(c) {
  return markRaw({
    category: c?.category,
    avatarUrl: c?.avatarUrl ?? null,
    emotes: markRaw(emotesOf(c?.emotes)),
  })
}

export function hasAnyEmotes(index) {
  if (!index) return false
  return (
    list(index.twitch).some((c) => list(c?.emotes).length > 0) ||
    list(index.bttv).length > 0 ||
    list(index.sevenTv).length > 0
  )
}

function setIndex(index) {
  emoteStore.index = markRaw(index)
  emoteStore.loaded = hasAnyEmotes(index)
  emoteStore.rev += 1
}

// A published index is the end of the channel's load, whatever it holds.
export function replaceEmoteIndex(raw) {
  emoteStore.loadEnded = true
  emoteStore.loadError = null
  setIndex({
    twitch: markRaw(objectsOf(raw?.twitch).map(copyCategory)),
    bttv: markRaw(emotesOf(raw?.bttv)),
    sevenTv: markRaw(emotesOf(raw?.sevenTv)),
  })
}

function keyOf(entry) {
  const id = entry?.id
  return id !== undefined && id !== null && id !== '' ? String(id) : String(entry?.code ?? '')
}

function applyListPatch(target, patch) {
  if (!patch) return target
  const out = [...target]
  for (const key of list(patch.removed)) {
    const at = out.findIndex((e) => keyOf(e) === String(key))
    if (at >= 0) out.splice(at, 1)
  }
  for (const entry of [...emotesOf(patch.updated), ...emotesOf(patch.added)]) {
    const key = keyOf(entry)
    const at = out.findIndex((e) => keyOf(e) === key)
    if (at >= 0) out[at] = entry
    else out.push(entry)
  }
  return out
}

export function patchEmoteIndex(patch) {
  const base = emoteStore.index ?? { twitch: [], bttv: [], sevenTv: [] }
  const bttv = applyListPatch(list(base.bttv), patch?.bttv)
  const sevenTv = applyListPatch(list(base.sevenTv), patch?.sevenTv)
  let twitch = list(base.twitch).map(copyCategory)
  for (const t of objectsOf(patch?.twitch)) {
    let cat = twitch.find((c) => c.category === t?.category)
    if (cat) {
      if (t.avatarUrl) cat.avatarUrl = t.avatarUrl
    } else {
      cat = copyCategory({ category: t?.category, avatarUrl: t?.avatarUrl ?? null })
      twitch.push(cat)
    }
    cat.emotes = markRaw(applyListPatch(cat.emotes, { added: t?.added, updated: t?.updated, removed: t?.removed }))
  }
  twitch = twitch.filter((c) => c.emotes.length > 0 || c.category === '')
  setIndex({ twitch: markRaw(twitch), bttv: markRaw(bttv), sevenTv: markRaw(sevenTv) })
}

// The native side empties the index when it opens a channel; its load starts afresh.
export function clearEmoteIndex() {
  setIndex({ twitch: markRaw([]), bttv: markRaw([]), sevenTv: markRaw([]) })
  emoteStore.loadEnded = false
  emoteStore.loadError = null
}

export function failEmoteLoad(error) {
  emoteStore.loadEnded = true
  emoteStore.loadError = String(error)
}

// What the picker says instead of emotes, or null when it has some to show. Without an ended
// load, a chat that is not there explains why nothing comes: the load starts once it joins.
export function emotePickerNote(app) {
  if (emoteStore.loaded) return null
  if (emoteStore.loadError) return `Смайлики не загрузились: ${emoteStore.loadError}`
  if (emoteStore.loadEnded) return 'No emotes'
  if (app?.chatState === 'failed' || app?.chatState === 'reconnecting') {
    return 'Смайлики не загружены: нет подключения к чату'
  }
  return 'Loading emotes…'
}

export function resetEmoteStore() {
  emoteStore.index = null
  emoteStore.loaded = false
  emoteStore.loadEnded = false
  emoteStore.loadError = null
  emoteStore.rev += 1
  emoteStore.source = 'twitch'
  emoteStore.twitchCategory = null
  emoteStore.scrollPositions = {}
}

onChannelChange(resetEmoteStore)

export function setEmoteSource(source) {
  emoteStore.source = source
  emoteStore.twitchCategory = null
}

// One cache per derived value, valid for one revision of the index.
function perRevision(build) {
  let rev = -1
  let value
  return () => {
    const current = emoteStore.rev
    if (current !== rev) {
      value = build(emoteStore.index)
      rev = current
    }
    return value
  }
}

function categoryRank(name) {
  if (name === 'Follower') return 0
  if (name === 'Global') return 2
  return 1
}

export const orderedTwitchCategories = perRevision((index) =>
  index
    ? [...list(index.twitch)].sort(
        (a, b) =>
          categoryRank(a.category) - categoryRank(b.category) ||
          String(a.category ?? '').localeCompare(String(b.category ?? '')),
      )
    : [],
)

const rowsBySource = perRevision(() => new Map())

export function pickerRows() {
  const cache = rowsBySource()
  const source = emoteStore.source
  if (!emoteStore.index) return []
  if (cache.has(source)) return cache.get(source)
  const rows = []
  if (source === 'twitch') {
    for (const cat of orderedTwitchCategories()) {
      rows.push({ kind: 'header', label: cat.category })
      for (const entry of cat.emotes) rows.push({ kind: 'cell', code: entry.code, entry })
    }
  } else if (source === 'bttv' || source === 'sevenTv') {
    for (const entry of list(emoteStore.index[source])) rows.push({ kind: 'cell', code: entry.code, entry })
  }
  cache.set(source, rows)
  return rows
}

export const uniqueEmotes = perRevision((index) => {
  if (!index) return []
  const seen = new Set()
  const out = []
  const all = [...list(index.twitch).flatMap((c) => list(c.emotes)), ...list(index.bttv), ...list(index.sevenTv)]
  for (const entry of all) {
    const code = entry?.code
    if (typeof code !== 'string' || code === '') continue
    const folded = code.toLowerCase()
    if (seen.has(folded)) continue
    seen.add(folded)
    out.push(entry)
  }
  return out
})

function byLengthThenName(a, b) {
  return a.code.length - b.code.length || a.code.localeCompare(b.code)
}

export function suggestEmotes(query, limit = 8) {
  const q = String(query ?? '').trim().toLowerCase()
  if (!q) return []
  const prefix = []
  const lockedPrefix = []
  const contains = []
  for (const entry of uniqueEmotes()) {
    const code = entry.code.toLowerCase()
    if (code.startsWith(q)) (entry.locked ? lockedPrefix : prefix).push(entry)
    else if (code.includes(q)) contains.push(entry)
  }
  prefix.sort(byLengthThenName)
  lockedPrefix.sort(byLengthThenName)
  contains.sort(byLengthThenName)
  return [...prefix, ...lockedPrefix, ...contains].slice(0, limit)
}

// Exact-code lookup; Twitch first, then 7TV, then BTTV, the first entry of a code winning.
const emoteByCode = perRevision((index) => {
  const map = new Map()
  if (!index) return map
  const all = [...list(index.twitch).flatMap((c) => list(c.emotes)), ...list(index.sevenTv), ...list(index.bttv)]
  for (const entry of all) {
    const code = entry?.code
    if (typeof code === 'string' && code !== '' && !map.has(code)) map.set(code, entry)
  }
  return map
})

export function findEmote(code) {
  if (!code) return null
  const map = emoteByCode()
  return map.get(code) ?? null
}
