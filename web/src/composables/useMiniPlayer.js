// The mini player: a downward swipe that starts in the upper part of the player shrinks it to a
// small window in a corner, which the pointer then drags around inside the viewport.
import { computed, onBeforeUnmount, onMounted } from 'vue'
import { moveMini, playerStore, setMini } from '../stores/player.js'

export const MINI_W = 168
export const MINI_H = 94

// Whether a press at y (in a player of the given box) may start the shrinking swipe.
export function startsSwipe(y, top, height) {
  return y < top + 0.55 * height
}

export function isShrinkSwipe(dx, dy) {
  return dy > 70 && Math.abs(dy) > 1.2 * Math.abs(dx)
}

export function clampMini(x, y, width, height) {
  return [
    Math.min(Math.max(0, x), Math.max(0, width - MINI_W)),
    Math.min(Math.max(0, y), Math.max(0, height - MINI_H)),
  ]
}

/** getRoot(): the player's root element; showControls(): the controls' own show. */
export function useMiniPlayer({ getRoot, showControls }) {
  let swipeStart = null
  let drag = null

  // Mini mode hides the top bar with its way out of the channel, so a mini player left outside a
  // shrunk window would strand the viewer: a placed one is pulled back in whenever the window
  // changes size, and when it is entered again in a window smaller than the one it was placed in.
  function keepInside() {
    if (playerStore.miniX < 0 || playerStore.miniY < 0) return
    const [x, y] = clampMini(playerStore.miniX, playerStore.miniY, window.innerWidth, window.innerHeight)
    if (x !== playerStore.miniX || y !== playerStore.miniY) moveMini(x, y)
  }

  onMounted(() => window.addEventListener('resize', keepInside))
  onBeforeUnmount(() => window.removeEventListener('resize', keepInside))

  function enter() {
    if (playerStore.miniX < 0 || playerStore.miniY < 0) {
      moveMini(Math.max(0, window.innerWidth - MINI_W - 12), Math.max(0, window.innerHeight - MINI_H - 96))
    } else {
      keepInside()
    }
    setMini(true)
    showControls()
  }

  function leave() {
    setMini(false)
    drag = null
    showControls()
  }

  function onPointerDown(e) {
    const root = getRoot()
    if (!root) return
    if (playerStore.mini) {
      // A captured pointer would take the click away from the overlay's own buttons.
      if (e.target instanceof Element && e.target.closest('button')) return
      drag = { id: e.pointerId, x: e.clientX, y: e.clientY, ox: playerStore.miniX, oy: playerStore.miniY, moved: false }
      try {
        root.setPointerCapture(e.pointerId)
      } catch {
        /* capture is a nicety */
      }
      return
    }
    const r = root.getBoundingClientRect()
    swipeStart = startsSwipe(e.clientY, r.top, r.height) ? { x: e.clientX, y: e.clientY } : null
  }

  function onPointerMove(e) {
    if (!playerStore.mini || !drag || drag.id !== e.pointerId) return
    const dx = e.clientX - drag.x
    const dy = e.clientY - drag.y
    if (Math.abs(dx) + Math.abs(dy) > 3) drag.moved = true
    moveMini(...clampMini(drag.ox + dx, drag.oy + dy, window.innerWidth, window.innerHeight))
  }

  function onPointerUp(e) {
    if (playerStore.mini) {
      if (drag && drag.id === e.pointerId) {
        const moved = drag.moved
        // The click that follows a drag must not leave mini mode.
        setTimeout(() => {
          if (drag && drag.moved === moved) drag = null
        }, 0)
      }
      return
    }
    if (!swipeStart) return
    const dx = e.clientX - swipeStart.x
    const dy = e.clientY - swipeStart.y
    swipeStart = null
    if (isShrinkSwipe(dx, dy)) enter()
  }

  function onPointerCancel() {
    swipeStart = null
    drag = null
  }

  // The click at the end of a drag belongs to the drag.
  const dragging = () => !!drag?.moved

  const miniStyle = computed(() => ({
    left: `${playerStore.miniX}px`,
    top: `${playerStore.miniY}px`,
    width: `${MINI_W}px`,
    height: `${MINI_H}px`,
  }))

  return { enter, leave, onPointerDown, onPointerMove, onPointerUp, onPointerCancel, dragging, miniStyle }
}
