// The keyboard of the page's sheets, dialogs and panels: Escape closes the one on top wherever
// the focus is; a modal sheet takes the focus when it opens, keeps Tab and Shift+Tab inside
// itself, and gives the focus back to what opened it when it closes.
import { nextTick, onBeforeUnmount, onMounted, watch } from 'vue'

// Open sheets in the order they opened; the last one is on top.
const stack = []

const FOCUSABLE = [
  'button:not([disabled])',
  'a[href]',
  'input:not([disabled])',
  'textarea:not([disabled])',
  'select:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(',')

// What Tab can reach inside a sheet: enabled controls that are drawn (hidden ones are skipped).
function focusables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter((el) => el.getClientRects().length > 0)
}

function top() {
  return stack.at(-1) ?? null
}

function onKeydown(e) {
  const sheet = top()
  if (!sheet || e.isComposing) return
  if (e.key === 'Escape') {
    // A field that used the key itself (the input's suggestion list) keeps it.
    if (e.defaultPrevented) return
    e.preventDefault()
    sheet.close()
    return
  }
  if (e.key !== 'Tab' || !sheet.trap) return
  const root = sheet.root()
  if (!root) return
  const list = focusables(root)
  const active = document.activeElement
  if (list.length === 0) {
    e.preventDefault()
    root.focus()
    return
  }
  const at = list.indexOf(active)
  if (e.shiftKey && at <= 0) {
    e.preventDefault()
    list.at(-1).focus()
  } else if (!e.shiftKey && (at < 0 || at === list.length - 1)) {
    e.preventDefault()
    list[0].focus()
  }
}

// Focus that lands behind a modal sheet (a click that the backdrop did not take, a script) is
// brought back into it.
function onFocusin(e) {
  const sheet = top()
  if (!sheet || !sheet.trap) return
  const root = sheet.root()
  if (root && root.isConnected && !root.contains(e.target)) root.focus()
}

function push(sheet) {
  if (stack.length === 0) {
    document.addEventListener('keydown', onKeydown)
    document.addEventListener('focusin', onFocusin)
  }
  stack.push(sheet)
}

function drop(sheet) {
  const at = stack.indexOf(sheet)
  if (at >= 0) stack.splice(at, 1)
  if (stack.length === 0) {
    document.removeEventListener('keydown', onKeydown)
    document.removeEventListener('focusin', onFocusin)
  }
}

/**
 * `root`: a ref to the sheet's element (give it tabindex="-1" so it can hold the focus itself).
 * `close`: closes the sheet. Options: `trap` (default true) makes it modal; `isOpen`, for a panel
 * that stays mounted while closed, tells when it is open (default: open while mounted).
 */
export function useSheetFocus(root, close, { trap = true, isOpen = null } = {}) {
  const sheet = { root: () => root.value, close, trap, opener: null, active: false }

  function activate() {
    if (sheet.active) return
    sheet.active = true
    const focused = document.activeElement
    sheet.opener = focused && focused !== document.body ? focused : null
    push(sheet)
    if (!trap) return
    nextTick(() => {
      const el = root.value
      if (sheet.active && el && !el.contains(document.activeElement)) el.focus({ preventScroll: true })
    })
  }

  function deactivate() {
    if (!sheet.active) return
    sheet.active = false
    drop(sheet)
    const el = root.value
    const focused = document.activeElement
    // Only a focus the sheet held (or lost with it) goes back; one that moved on on purpose,
    // such as the chat input after a picked mention, stays where it went.
    const held = !focused || focused === document.body || (el && el.contains(focused))
    const opener = sheet.opener
    sheet.opener = null
    if (held && opener && opener.isConnected) opener.focus({ preventScroll: true })
  }

  if (isOpen) {
    watch(isOpen, (open) => (open ? activate() : deactivate()))
    onMounted(() => {
      if (isOpen()) activate()
    })
  } else {
    onMounted(activate)
  }
  onBeforeUnmount(deactivate)
}
