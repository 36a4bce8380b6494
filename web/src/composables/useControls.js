// The overlay controls: any interaction shows them and starts a 5 s timer that hides them again,
// unless the mini player or the settings sheet is open.
import { onBeforeUnmount, onMounted } from 'vue'
import { playerStore, setControlsVisible, setSettingsOpen } from '../stores/player.js'

export const CONTROLS_HIDE_MS = 5000

export function useControls() {
  let timer = null

  function stop() {
    if (timer) clearTimeout(timer)
    timer = null
  }

  function show() {
    setControlsVisible(true)
    stop()
    timer = setTimeout(() => {
      timer = null
      if (!playerStore.mini && !playerStore.settingsOpen) setControlsVisible(false)
    }, CONTROLS_HIDE_MS)
  }

  // A click on the video flips them; hiding is at once unless the settings sheet is open.
  function toggle() {
    if (!playerStore.controlsVisible) {
      show()
      return
    }
    if (!playerStore.settingsOpen) {
      stop()
      setControlsVisible(false)
    }
  }

  function openSettings() {
    setSettingsOpen(true)
    setControlsVisible(true)
    stop()
  }

  function closeSettings() {
    setSettingsOpen(false)
    show()
  }

  onMounted(show)
  onBeforeUnmount(stop)

  return { show, toggle, openSettings, closeSettings }
}
