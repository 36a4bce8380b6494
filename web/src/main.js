import { createApp } from 'vue'
import './font.css'
import App from './App.vue'
// The global rules close the style element, after every component's block.
import './styles.css'
import { logToNative, reportPageError } from './commands.js'
import { installBridge } from './dispatch.js'
import { watchPictures } from './pictures.js'

window.addEventListener('error', (e) => reportPageError(e.message || 'unknown error'))
window.addEventListener('unhandledrejection', (e) => reportPageError(String(e.reason)))
watchPictures(window, logToNative)

installBridge()

try {
  createApp(App).mount('#app')
} catch (e) {
  reportPageError(`mount: ${String(e)}`)
}
