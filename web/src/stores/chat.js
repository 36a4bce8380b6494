import { markRaw, reactive, toRaw } from 'vue'
import { onChannelChange } from './channel.js'
import { objectsOf } from './entries.js'

// The most lines the chat keeps; older ones leave as new ones come.
export const MAX_LINES = 50

// `received` counts every line taken in, so a view can tell how many came even when as many
// left at the head. Lines are kept raw: the view only reads them, and a flood of deep proxies
// costs more than the lines' own drawing.
export const chatStore = reactive({
  messages: [],
  historyLoaded: false,
  received: 0,
})

export function resetChat() {
  chatStore.messages = []
  chatStore.historyLoaded = false
}

onChannelChange(resetChat)

function keep(list) {
  return list.length > MAX_LINES ? list.slice(list.length - MAX_LINES) : list
}

// Live and history copies of one line carry different ids, so history is also matched on who
// said what: the text with markup removed and white space folded.
export function chatSignature(item) {
  const user = String(item?.username ?? '').toLowerCase()
  const text = String(item?.messageHtml ?? '')
    .replace(/<[^>]*>/g, ' ')
    .replace(/&nbsp;/g, ' ')
    .replace(/\s+/g, ' ')
    .trim()
  return `${user}|${text}|${item?.isAction ? '1' : '0'}`
}

function idOf(item) {
  const id = item?.id
  return id === undefined || id === null || id === '' ? null : String(id)
}

export function appendChat(list) {
  const items = objectsOf(list)
  if (items.length === 0) return
  const current = toRaw(chatStore.messages)
  const seen = new Set()
  for (const m of current) {
    const id = idOf(m)
    if (id !== null) seen.add(id)
  }
  const fresh = []
  for (const item of items) {
    const id = idOf(item)
    if (id !== null) {
      if (seen.has(id)) continue
      seen.add(id)
    }
    fresh.push(markRaw(item))
  }
  if (fresh.length === 0) return
  chatStore.received += fresh.length
  chatStore.messages = keep(current.concat(fresh))
}

export function mergeHistory(list) {
  if (!Array.isArray(list) || list.length === 0) return
  const items = objectsOf(list)
  const ids = new Set()
  const signatures = new Set()
  const current = toRaw(chatStore.messages)
  for (const m of current) {
    const id = idOf(m)
    if (id !== null) ids.add(id)
    signatures.add(chatSignature(m))
  }
  const kept = items.filter((item) => {
    const id = idOf(item)
    if (id !== null && ids.has(id)) return false
    return !signatures.has(chatSignature(item))
  })
  if (kept.length) {
    chatStore.received += kept.length
    chatStore.messages = keep([...kept.map((m) => markRaw(m)), ...current])
  }
  chatStore.historyLoaded = true
}
