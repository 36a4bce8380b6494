// How the player view starts, restarts and gives up on loads, in Chromium with real hls.js
// against the test channel. Timers the view itself runs (the load timeout) are driven by the
// browser's controllable clock instead of being waited for.
import assert from 'node:assert/strict'
import { after, describe, test } from 'node:test'
import { MASTER_URL, makeChannel } from './hls-upstream.mjs'
import { logLines, startPlayer, until, useBrowser } from './fixtures.mjs'

const HANGING_URL = 'https://usher.media.example/api/channel/hls/hangs.m3u8'

const logs = logLines

const waitForLog = (h, predicate, n = 1, timeout = 20000) =>
  until(h, `${n} matching log lines`, async () => (await logs(h)).filter(predicate).length >= n, timeout)

const isLoadStart = (m) => m.startsWith('load start')
const isParsed = (m) => m.startsWith('manifest parsed')

describe('player loads', () => {
  let channel
  const hanging = []
  after(() => {
    for (const res of hanging) res.destroy()
  })
  const browser = useBrowser(async () => {
    channel = await makeChannel()
    return {
      async handle(req, res, url) {
        // A playlist that never answers: the load can only end by the view's own timeout.
        if (url.pathname === '/proxy' && url.searchParams.get('url') === HANGING_URL) {
          hanging.push(res)
          return true
        }
        return channel.handle(req, res, url)
      },
    }
  })
  after(async () => {
    await channel?.close()
  })

  const watch = (h, m3u8, { lowLatency = true } = {}) => startPlayer(h, { m3u8, lowLatency, proxyBase: browser.url })

  test('one load event that changes both the playlist and low latency loads once', async () => {
    channel.restart()
    const h = await browser.openPage()
    await watch(h, MASTER_URL)
    await waitForLog(h, isParsed)
    await h.dispatch('player.load', { channel: 'testchan', lowLatency: false, m3u8: `${MASTER_URL}&n=2` })
    await waitForLog(h, isParsed, 2)
    // Playback of the new load is under way, well after any second load would have started.
    await h.page.waitForFunction(() => (document.querySelector('.player-root video')?.currentTime ?? 0) > 0.5, null, {
      timeout: 20000,
    })
    assert.equal((await logs(h)).filter(isLoadStart).length, 2, (await logs(h)).join('\n'))
    await h.close()
  })

  // Without media source extensions the element plays the playlist itself; it must still go
  // through the local proxy, the only media origin the page's policy allows besides blob:.
  test('without media source extensions the element is given the proxied playlist', async () => {
    const h = await browser.openPage({
      initScript: () => {
        for (const name of ['MediaSource', 'WebKitMediaSource', 'ManagedMediaSource']) {
          Object.defineProperty(window, name, { value: undefined, configurable: true })
        }
        const canPlay = HTMLMediaElement.prototype.canPlayType
        HTMLMediaElement.prototype.canPlayType = function (type) {
          return type === 'application/vnd.apple.mpegurl' ? 'maybe' : canPlay.call(this, type)
        }
      },
    })
    await watch(h, MASTER_URL)
    await waitForLog(h, (m) => m.includes('"hlsSupported":false'))
    const origin = new URL(browser.url).origin
    await h.page.waitForFunction(() => !!document.querySelector('.player-root video')?.getAttribute('src'))
    const src = await h.page.evaluate(() => document.querySelector('.player-root video').getAttribute('src'))
    assert.equal(src, `${origin}/proxy?url=${encodeURIComponent(MASTER_URL)}`)
    const deadline = Date.now() + 10000
    while (!channel.requests.includes(MASTER_URL)) {
      assert.ok(Date.now() < deadline, 'the element never asked the proxy for the playlist')
      await h.page.waitForTimeout(50)
    }
    // The playlist itself is not refused. (Its entries are absolute upstream addresses, which an
    // element that plays HLS itself would fetch directly and the policy refuses in turn.)
    const refused = (await h.cspViolations()).filter((v) => v.includes('usher.media.example'))
    assert.deepEqual(refused, [])
    await h.close({ allowCsp: true })
  })
})
