import { nextTick } from 'vue'
import { setCaret } from '../richInput.js'
import { appStore } from './app.js'

// Panels that write into the chat draft (the emote picker, the chatters list) go through here;
// the input bar already redraws itself whenever appStore.draft changes.
export function setDraft(text) {
  appStore.draft = text
}

export function appendToDraft(text) {
  appStore.draft = `${appStore.draft}${text}`
}

// Focuses the chat input with the caret after the draft, where the next typed letter belongs.
// The input bar redraws a changed draft and settles its own caret one tick after the change,
// and focusing an editable element puts the caret at its start; so this waits for both ticks
// and places the caret after focusing.
export async function focusChatInput() {
  await nextTick()
  await nextTick()
  const el = typeof document !== 'undefined' ? document.getElementById('chat-input') : null
  if (!el) return
  el.focus()
  setCaret(el, appStore.draft.length)
}
