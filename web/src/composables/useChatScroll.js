// The chat list's scrolling: the view follows the newest line until the viewer scrolls up, the
// lines that come meanwhile are counted for the unread pill, and the store's lines are drawn at
// most once a frame, a burst of them without animation and a flood no more than ten times a
// second. Lines leaving the head keep what the viewer reads in place, and a view at the newest
// line keeps it through any change of the list's own size.
import { nextTick, onBeforeUnmount, onMounted, ref, shallowRef, toRaw, watch } from 'vue'
import { chatStore } from '../stores/chat.js'

// A view this close to the end follows the newest line.
const STICK_PX = 150
// A frame bringing more lines than this draws them without entry animation or transition: in a
// busy chat nobody follows them one by one, and in a web view drawing in software they cost more
// than everything else the page does.
const BURST_LINES = 3
// After such a frame the list is drawn again no sooner than this. Each drawing lays out and paints
// the whole visible list, which at display rate costs the web view about a core in a flood; ten
// drawings a second still show the flood moving. The store takes every line at once regardless.
const FLOOD_FRAME_MS = 100

/**
 * `container`: a ref to the scrolling list, whose rows are `.msg`. `onDrawn(el)` runs after each
 * drawing, before the view is scrolled. Returns what the list draws (`shown`, and `isQuiet(line)`
 * for the lines of a burst), the unread count, and the list's scroll handler and jump to the end.
 */
export function useChatScroll(container, { onDrawn = () => {} } = {}) {
  const stuck = ref(true)
  const unread = ref(0)
  // What the panel draws: the store's lines as of the last frame. However fast lines come, the
  // list is patched, measured and scrolled once per frame.
  const shown = shallowRef([])
  let lastReceived = 0
  let lastScrollHeight = 0
  let frame = 0
  let pacing = 0
  let floodUntil = 0
  // Lines came while the list was hidden and the viewer away from the newest line.
  let drawWhenShown = false

  // The lines that came in a burst: the panel draws them quiet.
  const quiet = new WeakSet()

  // Where the panel last put the view at the bottom. Lines grow after they are drawn (their images
  // load), so by the time the scroll event comes the bottom may be far below; only the viewer
  // moving the view up from there lets go of the newest line.
  let pinnedTop = -1

  function scrollToBottom() {
    const el = container.value
    if (!el) return
    el.scrollTop = el.scrollHeight
    pinnedTop = el.scrollTop
    unread.value = 0
  }

  function onScroll() {
    const el = container.value
    if (!el) return
    const near = el.scrollHeight - el.scrollTop - el.clientHeight < STICK_PX
    stuck.value = near || (stuck.value && el.scrollTop >= pinnedTop)
    if (stuck.value) unread.value = 0
  }

  function watchImages(el) {
    for (const img of el.querySelectorAll('img:not([data-seen])')) {
      img.setAttribute('data-seen', '')
      if (!img.complete) {
        img.addEventListener(
          'load',
          () => {
            if (stuck.value) scrollToBottom()
          },
          { once: true },
        )
      }
    }
  }

  function schedule() {
    if (frame || pacing) return
    const wait = floodUntil - performance.now()
    if (wait > 0) {
      pacing = setTimeout(() => {
        pacing = 0
        schedule()
      }, wait)
      return
    }
    frame = requestAnimationFrame(() => {
      frame = 0
      applyFrame()
    })
  }

  // Lines leaving the head shrink the content above the viewer; moving the scroll position back by
  // the height that went keeps what they read in place.
  async function applyFrame() {
    // A hidden list (theatre mode) measures nothing, so the height of the lines leaving its head
    // cannot be taken back from the position of a viewer who scrolled up: such a list is drawn
    // once it shows again, when the resize observer brings it back here.
    if (!stuck.value && container.value && container.value.clientHeight === 0) {
      drawWhenShown = true
      return
    }
    const next = toRaw(chatStore.messages).slice()
    const old = shown.value
    const added = chatStore.received - lastReceived
    lastReceived = chatStore.received
    const el = container.value
    let gone = 0
    let top = 0
    if (el) {
      top = el.scrollTop
      const kept = new Set(next)
      const rows = el.querySelectorAll('.msg')
      let leaving = 0
      while (leaving < old.length && leaving < rows.length && !kept.has(old[leaving])) leaving++
      // Only a view that stays where the viewer put it needs the height that goes; measured before
      // the leaving pictures are let go, so the layout read needs no new layout.
      if (leaving > 0 && !stuck.value) {
        gone = leaving < rows.length ? rows[leaving].offsetTop - rows[0].offsetTop : el.scrollHeight
      }
      // A leaving line's pictures still on their way stop loading; those already there have
      // nothing to stop, and emptying them would only queue an error event each.
      for (let i = 0; i < leaving; i++) {
        for (const img of rows[i].querySelectorAll('img')) if (!img.complete) img.src = ''
      }
    }
    if (added > BURST_LINES) {
      floodUntil = performance.now() + FLOOD_FRAME_MS
      const known = new Set(old)
      for (const item of next) if (!known.has(item)) quiet.add(item)
    }
    shown.value = next
    await nextTick()
    if (!el || el !== container.value) return
    onDrawn(el)
    watchImages(el)
    if (stuck.value) {
      scrollToBottom()
    } else {
      if (gone) el.scrollTop = Math.max(0, top - gone)
      if (added > 0) unread.value += added
    }
    if (el.scrollHeight > lastScrollHeight && stuck.value) scrollToBottom()
    lastScrollHeight = el.scrollHeight
  }

  // A narrower list re-wraps its lines and a lower one shows less of them; either leaves the
  // scroll position where it was, above the newest line, and no scroll event says so. The list is
  // hidden in theatre mode, where lines coming cannot be scrolled to, and comes back at its old
  // position. The observer runs after layout, before the frame is painted.
  let resizes = null
  function onResize() {
    const el = container.value
    if (!el || el.clientHeight === 0) return
    if (stuck.value) scrollToBottom()
    if (drawWhenShown) {
      drawWhenShown = false
      schedule()
    }
  }

  watch([() => chatStore.received, () => chatStore.messages], schedule)

  onMounted(() => {
    lastReceived = chatStore.received - chatStore.messages.length
    if (chatStore.messages.length) schedule()
    if (typeof ResizeObserver !== 'undefined' && container.value) {
      resizes = new ResizeObserver(onResize)
      resizes.observe(container.value)
    }
  })

  onBeforeUnmount(() => {
    if (frame) cancelAnimationFrame(frame)
    if (pacing) clearTimeout(pacing)
    resizes?.disconnect()
    frame = 0
    pacing = 0
  })

  return { shown, unread, isQuiet: (item) => quiet.has(item), onScroll, scrollToBottom }
}
