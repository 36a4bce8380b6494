// The page's half of a chat that cannot connect while the video plays, in Chromium with real
// hls.js: the test plays the native side and sends the "connection" event of a connect given up
// at its limit, then of one that joins. What it holds is what the page does with them: the
// failure is told in the chat's own row, with its retry, and the page leaves the playing video
// alone (neither covered nor stopped), and the chat that joins later leaves nothing behind on the
// player. Whether the native side keeps its hands off the loaded video when the chat's connect
// really hangs is ChatRoad.AChatThatCannotConnectLeavesTheLoadedVideoAlone's to hold.
import assert from 'node:assert/strict'
import { after, describe, test } from 'node:test'
import { MASTER_URL, makeChannel } from './hls-upstream.mjs'
import { startPlayer, until, useBrowser } from './fixtures.mjs'

describe('a chat failure beside a playing video', () => {
  let channel
  const browser = useBrowser(async () => {
    channel = await makeChannel()
    return { handle: (req, res, url) => channel.handle(req, res, url) }
  })
  after(async () => {
    await channel?.close()
  })

  const videoTime = (h) => h.page.evaluate(() => document.querySelector('.player-root video')?.currentTime ?? 0)

  test('the chat row says the connect failed and the video plays on, uncovered', async () => {
    const h = await browser.openPage()
    await startPlayer(h, { m3u8: MASTER_URL, proxyBase: browser.url })
    const { page } = h
    await until(h, 'the video playing', async () => (await videoTime(h)) > 1)

    // What the native side sends when the chat's connect gives up at its limit.
    const error = 'irc: io: chat connect timed out after 15000 ms'
    await h.dispatch('connection', { connected: false, reconnecting: true, state: 'failed', error, retryInMs: 4000 })
    const status = page.locator('.chat-status')
    await status.locator('.chat-status-text', { hasText: `Не удалось подключиться к чату: ${error}` }).waitFor()
    assert.equal(await status.locator('.chat-retry').innerText(), 'Повторить')

    const at = await videoTime(h)
    await until(h, 'the video going on', async () => (await videoTime(h)) > at + 1)
    assert.equal(await page.locator('.player-root .error-overlay').count(), 0)
    assert.equal(await page.locator('.player-root .loading-overlay').count(), 0)

    // A later attempt joins: the row goes, the input comes, the player is as it was.
    await h.dispatch('connection', { connected: false, reconnecting: true, state: 'connecting' })
    await h.dispatch('connection', { connected: true, reconnecting: false, state: 'connected' })
    await page.locator('#chat-input').waitFor()
    assert.equal(await status.count(), 0)
    assert.equal(await page.locator('.player-root .error-overlay').count(), 0)
    assert.ok(!(await page.evaluate(() => document.querySelector('.player-root video').paused)))
    await h.close()
  })
})
