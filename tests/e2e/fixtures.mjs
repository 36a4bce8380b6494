// The set-up the browser tests share: one browser for a file's tests, the events the native side
// sends most (the settings, a small emote index, a live stream), the player started the way the
// native side starts it, and waiting on the page's own log lines.
import assert from 'node:assert/strict'
import { after, before } from 'node:test'
import { startBrowser } from './harness.mjs'

// One browser (fresh profile, static or given server) for every test of the describe block it is
// called in. `options` are startBrowser's, or a function giving them once the file's other
// before-hooks have run. Hooks registered after this one run after the browser has closed, so a
// test that holds answers open releases them in an after-hook registered before this call.
export function useBrowser(options = {}) {
  let browser = null
  before(async () => {
    browser = await startBrowser(typeof options === 'function' ? await options() : options)
  })
  after(async () => {
    await browser?.close()
  })
  return {
    get url() {
      return browser.url
    },
    openPage: (pageOptions) => browser.openPage(pageOptions),
  }
}

// A browser whose media requests are never answered: the player stays loading with its overlay
// up and no media is needed. The held answers are dropped when the tests are done.
export function useBrowserHoldingMedia() {
  const held = []
  after(() => {
    for (const res of held) res.destroy()
  })
  return useBrowser({
    async handle(req, res, url) {
      if (url.pathname !== '/proxy') return false
      held.push(res)
      return true
    },
  })
}

// A "config" event of a signed-in viewer; `extra` changes members (a tv token, the proxy base).
export const signedIn = (extra = {}) => ({ authed: true, hasTvToken: false, proxyBase: '', username: 'viewer', ...extra })

// A "config" event of nobody signed in.
export const signedOut = () => ({ authed: false, hasTvToken: false, proxyBase: '', username: '' })

// An "emotes.replace" event: two global emotes of the service and one of each other provider.
export const emoteIndex = (extra = {}) => ({
  twitch: [
    {
      category: 'Global',
      avatarUrl: null,
      emotes: [
        { id: 't1', provider: 'twitch', code: 'LUL', url: '/img/lul.png', animated: false, locked: false },
        { id: 't2', provider: 'twitch', code: 'Kappa', url: '/img/kappa.png', animated: false, locked: false },
      ],
    },
  ],
  bttv: [{ id: 'b1', provider: 'bttv', code: 'LULW', url: '/img/lulw.png', animated: false, locked: false }],
  sevenTv: [{ id: 's1', provider: '7tv', code: 'catJAM', url: '/img/cat.png', animated: true, locked: false }],
  ...extra,
})

// A "stream" event of the test channel, live since now.
export const liveStream = (extra = {}) => ({
  gameName: '',
  live: true,
  profileImageUrl: null,
  startedAt: new Date().toISOString(),
  title: 'Test broadcast',
  userName: 'testchan',
  viewerCount: 1,
  ...extra,
})

// Opens the test channel and plays `m3u8` in it as the native side does once a channel is live:
// the settings with the proxy base, the stream, then the load.
export async function startPlayer(h, { m3u8, proxyBase, lowLatency = true, stream = liveStream() }) {
  await h.openChannel('testchan')
  await h.dispatch('config', signedIn({ proxyBase }))
  await h.dispatch('stream', stream)
  await h.dispatch('player.load', { channel: 'testchan', lowLatency, m3u8 })
}

// The texts of the "log" commands the page sent so far.
export const logLines = async (h) => (await h.commands()).filter((c) => c.name === 'log').map((c) => c.params.msg)

// Polls `check` until it gives a true value, failing with the page's log after `timeout` ms.
export async function until(h, what, check, timeout = 20000) {
  const deadline = Date.now() + timeout
  for (;;) {
    const value = await check()
    if (value) return value
    assert.ok(Date.now() < deadline, `${what} did not happen within ${timeout} ms:\n${(await logLines(h)).join('\n')}`)
    await h.page.waitForTimeout(50)
  }
}
