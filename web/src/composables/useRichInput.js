// The chat input's editing: the draft as plain text in an editable element that draws emote
// codes as images, the caret, the emote and mention triggers with their suggestion lists, the
// keys over them, paste and drop as plain text, and sending.
import { computed, nextTick, onMounted, ref, watch } from 'vue'
import { commands } from '../commands.js'
import {
  activeTrigger,
  convertTypedEmotes,
  drawDraft,
  getCaret,
  inputText,
  sameTrigger,
  setCaret,
  settleFiller,
} from '../richInput.js'
import { appStore, closeEmotePanel } from '../stores/app.js'
import { suggestMentions } from '../stores/chatters.js'
import { setDraft } from '../stores/draft.js'
import { findEmote, suggestEmotes } from '../stores/emotes.js'

export function useRichInput() {
  const input = ref(null)
  const caret = ref(0)
  const emoteActive = ref(0)
  const mentionActive = ref(0)
  const suppressed = ref(false)

  const emoteTrig = computed(() => activeTrigger('emote', appStore.draft, caret.value))
  const mentionTrig = computed(() => activeTrigger('mention', appStore.draft, caret.value))

  const emoteItems = computed(() =>
    suppressed.value || !emoteTrig.value ? [] : suggestEmotes(emoteTrig.value.query),
  )
  const mentionItems = computed(() =>
    suppressed.value || !mentionTrig.value ? [] : suggestMentions(mentionTrig.value.query),
  )

  function resetSuggestions() {
    suppressed.value = false
    emoteActive.value = 0
    mentionActive.value = 0
  }

  function redraw() {
    const el = input.value
    if (!el) return
    drawDraft(el, appStore.draft, findEmote)
  }

  function onInput() {
    const el = input.value
    settleFiller(el)
    setDraft(inputText(el))
    caret.value = getCaret(el)
    resetSuggestions()
    if (convertTypedEmotes(el, findEmote)) setCaret(el, caret.value)
  }

  function insertPlain(text) {
    if (!text) return
    const el = input.value
    const at = Math.min(getCaret(el), appStore.draft.length)
    setDraft(appStore.draft.slice(0, at) + text + appStore.draft.slice(at))
    caret.value = at + text.length
    resetSuggestions()
    nextTick(() => {
      redraw()
      setCaret(el, caret.value)
    })
  }

  // Pasted and dropped content arrives as plain text only; markup from the clipboard never
  // reaches the editable element.
  function onPaste(e) {
    e.preventDefault()
    insertPlain(e.clipboardData?.getData('text/plain') ?? '')
  }

  function onDrop(e) {
    e.preventDefault()
    insertPlain(e.dataTransfer?.getData('text/plain') ?? '')
  }

  function rereadCaret() {
    const el = input.value
    if (!el) return
    const oldEmote = emoteTrig.value
    const oldMention = mentionTrig.value
    caret.value = getCaret(el)
    if (!sameTrigger(oldEmote, emoteTrig.value) || !sameTrigger(oldMention, mentionTrig.value)) {
      resetSuggestions()
    }
  }

  function onFocus() {
    closeEmotePanel()
    rereadCaret()
  }

  function replaceTrigger(trigger, replacement) {
    const draft = appStore.draft
    const end = trigger.start + 1 + trigger.query.length
    setDraft(draft.slice(0, trigger.start) + replacement + draft.slice(end))
    caret.value = trigger.start + replacement.length
    suppressed.value = true
    nextTick(() => {
      const el = input.value
      if (!el) return
      redraw()
      el.focus()
      setCaret(el, caret.value)
    })
  }

  function pickEmote(entry) {
    const trigger = emoteTrig.value
    if (!trigger) return
    emoteActive.value = 0
    replaceTrigger(trigger, `${entry.code} `)
  }

  function pickMention(result) {
    const trigger = mentionTrig.value
    if (!trigger) return
    mentionActive.value = 0
    replaceTrigger(trigger, `@${result.username} `)
  }

  function send() {
    const text = appStore.draft.trim()
    if (!text) return
    commands.send(text)
    setDraft('')
    caret.value = 0
    emoteActive.value = 0
    suppressed.value = false
    if (input.value) input.value.replaceChildren()
  }

  function listKeys(e, items, active, pick) {
    const n = items.length
    if (e.key === 'ArrowDown') active.value = (active.value + 1) % n
    else if (e.key === 'ArrowUp') active.value = (active.value - 1 + n) % n
    else if (e.key === 'Escape') suppressed.value = true
    else if (e.key === 'Tab' || e.key === 'Enter') pick(items[active.value] ?? items[0])
    else return false
    e.preventDefault()
    return true
  }

  function onKeydown(e) {
    if (e.isComposing) return
    if (mentionItems.value.length && listKeys(e, mentionItems.value, mentionActive, pickMention)) return
    if (emoteItems.value.length && listKeys(e, emoteItems.value, emoteActive, pickEmote)) return
    if (e.key === 'Enter') {
      e.preventDefault()
      if (e.shiftKey) insertPlain('\n')
      else send()
    }
  }

  // The draft also changes from outside the field (a picked emote or chatter, a cleared draft);
  // the field then shows the new text.
  watch(
    () => appStore.draft,
    (draft) => {
      const el = input.value
      if (!el || draft === inputText(el)) return
      redraw()
      nextTick(() => {
        if (document.activeElement === el) setCaret(el, caret.value)
        else caret.value = appStore.draft.length
      })
    },
  )

  // The editable field only exists while connected; it is drawn afresh whenever it appears.
  watch(input, (el) => {
    if (el && appStore.draft) {
      redraw()
      caret.value = appStore.draft.length
    }
  })

  onMounted(() => {
    if (input.value && appStore.draft) redraw()
  })

  const hoverEmote = (i) => (emoteActive.value = i)
  const hoverMention = (i) => (mentionActive.value = i)

  return {
    input,
    hoverEmote,
    hoverMention,
    emoteActive,
    mentionActive,
    emoteItems,
    mentionItems,
    onInput,
    onPaste,
    onDrop,
    rereadCaret,
    onFocus,
    pickEmote,
    pickMention,
    send,
    onKeydown,
  }
}
