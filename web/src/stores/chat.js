import { reactive } from 'vue'

export const chatStore = reactive({
  messages: [],
  historyLoaded: false,
})

export function resetChat() {
  chatStore.messages = []
  chatStore.historyLoaded = false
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

export function appendChat(items) {
  if (!Array.isArray(items) || items.length === 0) return
  const seen = new Set()
  for (const m of chatStore.messages) {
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
    fresh.push(item)
  }
  if (fresh.length) chatStore.messages.push(...fresh)
}

export function mergeHistory(items) {
  if (!Array.isArray(items) || items.length === 0) return
  const ids = new Set()
  const signatures = new Set()
  for (const m of chatStore.messages) {
    const id = idOf(m)
    if (id !== null) ids.add(id)
    signatures.add(chatSignature(m))
  }
  const kept = items.filter((item) => {
    const id = idOf(item)
    if (id !== null && ids.has(id)) return false
    return !signatures.has(chatSignature(item))
  })
  if (kept.length) chatStore.messages = [...kept, ...chatStore.messages]
  chatStore.historyLoaded = true
}
