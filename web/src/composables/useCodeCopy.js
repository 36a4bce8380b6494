import { onBeforeUnmount, ref } from 'vue'
import { openExternalUrl } from '../commands.js'
import { copyText } from '../clipboard.js'
import { appStore } from '../stores/app.js'

// Where the viewer confirms the sign-in code.
export const ACTIVATION_URL = 'https://www.twitch.tv/activate'
export const ACTIVATION_LABEL = ACTIVATION_URL.replace(/^https?:\/\//, '')

export const COPIED_SHOWN_MS = 2500

// The sign-in code's copy button and the activation link, as the gate and the home tab's
// sign-in banner both offer them.
export function useCodeCopy() {
  const copied = ref(false)
  let timer = null

  async function copyCode() {
    const code = appStore.auth?.userCode
    if (!code) return
    try {
      await copyText(String(code))
      copied.value = true
      clearTimeout(timer)
      timer = setTimeout(() => {
        copied.value = false
      }, COPIED_SHOWN_MS)
    } catch (e) {
      console.error('copy failed', e)
    }
  }

  // The address opens in the viewer's browser; the page itself never navigates away.
  function openActivation() {
    copyCode()
    openExternalUrl(ACTIVATION_URL)
  }

  onBeforeUnmount(() => clearTimeout(timer))
  return { copied, copyCode, openActivation }
}
