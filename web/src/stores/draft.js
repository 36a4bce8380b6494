import { nextTick } from 'vue'
import { setCaret } from '../richInput.js'
import { appStore } from './app.js'

// Panels that write into the chat draft (the emote picker, the chatters list) go through here;
// the input bar already redraws itself whenever appStore.draft changes.
export function appendToDraft(text) {
  appStore.draft = `${appStore.draft}${text}`
}

// Puts the caret after the draft before focusing, so the field's own focus handler reads the
// caret where the next typed letter belongs.
export function focusChatInput() {
  return nextTick(() => {
    const el = typeof document !== 'undefined' ? document.getElementById('chat-input') : null
    if (!el) return
    el.focus()
    setCaret(el, appStore.draft.length)
  })
}
