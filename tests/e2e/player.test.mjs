import assert from 'node:assert/strict'
import { after, describe, test } from 'node:test'
import { liveStream, startPlayer, useBrowser } from './fixtures.mjs'
import { MASTER_URL, makeChannel } from './hls-upstream.mjs'

const stream = () =>
  liveStream({
    gameName: 'Just Chatting',
    profileImageUrl: '/img/avatar.png',
    startedAt: new Date(Date.now() - 3723_000).toISOString(),
    viewerCount: 12345,
  })

async function waitForCount(h, predicate, n, timeout = 10000) {
  const deadline = Date.now() + timeout
  while ((await h.commands()).filter(predicate).length < n) {
    assert.ok(Date.now() < deadline, `fewer than ${n} matching commands within ${timeout} ms`)
    await h.page.waitForTimeout(50)
  }
}

async function currentTime(page) {
  return page.evaluate(() => document.querySelector('.player-root video')?.currentTime ?? -1)
}

describe('player view with real HLS playback in Chromium', () => {
  let channel
  const media = []
  const browser = useBrowser(async () => {
    channel = await makeChannel()
    return { handle: channel.handle }
  })
  after(async () => {
    await channel?.close()
  })

  async function startWatching(h) {
    h.page.on('request', (r) => media.push(r.url()))
    await startPlayer(h, { m3u8: MASTER_URL, proxyBase: browser.url, stream: stream() })
  }

  test('plays through the proxy, past the cut ad break, with the demuxer in a blob worker', async () => {
    channel.restart()
    media.length = 0
    const h = await browser.openPage()
    await startWatching(h)
    const { page } = h

    await page.waitForFunction(() => (document.querySelector('.player-root video')?.currentTime ?? 0) > 1, null, {
      timeout: 20000,
    })
    const t1 = await currentTime(page)
    await page.waitForFunction((t) => document.querySelector('.player-root video').currentTime > t + 1, t1, {
      timeout: 10000,
    })
    // The playhead has crossed the place where the ad break was.
    await page.waitForFunction(() => document.querySelector('.player-root video').currentTime > 3.5, null, {
      timeout: 15000,
    })
    await page.locator('.loading-overlay').waitFor({ state: 'detached' })
    assert.equal(await page.locator('.player-root .error-overlay').count(), 0)

    // Every media byte went through the local proxy, and nothing asked for an advertisement.
    const origin = new URL(browser.url).origin
    const pageOwn = (u) => u === browser.url || u.startsWith(`${origin}/assets/`) || u.startsWith(`${origin}/img/`)
    const other = media.filter((u) => !pageOwn(u) && !u.startsWith('blob:') && !u.startsWith('data:'))
    assert.ok(other.length > 3, `media requests seen: ${other.length}`)
    for (const u of other) assert.ok(u.startsWith(`${origin}/proxy?url=https%3A%2F%2F`), `not proxied: ${u}`)
    assert.ok(channel.requests.includes(MASTER_URL), 'the master playlist was fetched through the proxy')
    assert.ok(channel.segmentRequests('360p').length + channel.segmentRequests('180p').length >= 3)
    assert.deepEqual(channel.adRequests(), [])

    const workers = page.workers().map((w) => w.url())
    assert.ok(workers.some((u) => u.startsWith('blob:')), `demuxer worker: ${workers.join(', ')}`)

    // The bottom bar and the channel line over the video.
    await page.locator('.player-root').hover()
    assert.match(await page.locator('.live-badge').innerText(), /LIVE|CATCH UP/)
    assert.match(await page.locator('.stream-info .info-line').innerText(), /testchan · Test broadcast/)
    assert.match(await page.locator('.stream-info .info-uptime').innerText(), /^1:02:\d\d$/)
    assert.match(await page.locator('.stream-info .info-viewers').innerText(), /^👁 12[,.\s\u00a0]?345$/)
    assert.equal(await page.locator('.stream-info .info-game').innerText(), '🎮 Just Chatting')
    await h.screenshot('player-playing.png')

    const logs = (await h.commands()).filter((c) => c.name === 'log').map((c) => c.params.msg)
    assert.ok(logs.includes('manifest parsed levels=2'), logs.join('\n'))
    await h.close()
  })

  test('the settings sheet lists qualities best first, and the choice is used and remembered', async () => {
    channel.restart()
    const h = await browser.openPage()
    await h.page.evaluate(() => localStorage.removeItem('qel_preferred_quality'))
    await startWatching(h)
    const { page } = h
    await page.waitForFunction(() => (document.querySelector('.player-root video')?.currentTime ?? 0) > 0.5, null, {
      timeout: 20000,
    })
    await page.locator('.player-root').hover()
    await page.locator('.settings-btn').click()
    const sheet = page.locator('.ps-sheet')
    await sheet.waitFor()
    assert.deepEqual(await sheet.locator('.ps-option .ps-opt-title').allInnerTexts(), ['Авто (Auto)', '360p', '180p'])
    assert.equal(await sheet.locator('.ps-option.active .ps-opt-title').innerText(), 'Авто (Auto)')

    const before180 = channel.segmentRequests('180p').length
    await sheet.locator('.ps-option[data-quality="180p"]').click()
    assert.equal(await sheet.locator('.ps-option.active .ps-opt-title').innerText(), '180p')
    assert.equal(await page.evaluate(() => localStorage.getItem('qel_preferred_quality')), '180p')
    const deadline = Date.now() + 10000
    while (channel.segmentRequests('180p').length <= before180) {
      assert.ok(Date.now() < deadline, 'no 180p segment after choosing 180p')
      await page.waitForTimeout(50)
    }
    await sheet.locator('.ps-close').click()
    await sheet.waitFor({ state: 'detached' })
    await h.close()

    // A new load takes the remembered quality.
    channel.restart()
    const again = await browser.openPage()
    await startWatching(again)
    await again.page.waitForFunction(() => (document.querySelector('.player-root video')?.currentTime ?? 0) > 0.5, null, {
      timeout: 20000,
    })
    await again.waitForCommand('log', (c) => c.params.msg === 'applying preferred quality 180p (level #1)')
    await again.page.locator('.player-root').hover()
    await again.page.locator('.settings-btn').click()
    assert.equal(await again.page.locator('.ps-option.active .ps-opt-title').innerText(), '180p')

    // The low-latency switch reloads the stream with the other tuning.
    const isLoad = (c) => c.name === 'log' && c.params.msg.startsWith('load start')
    const isParsed = (c) => c.name === 'log' && c.params.msg === 'manifest parsed levels=2'
    assert.equal((await again.commands()).filter(isLoad).length, 1)
    await again.page.locator('[data-switch="lowLatency"]').click()
    await waitForCount(again, isLoad, 2)
    await waitForCount(again, isParsed, 2)
    assert.equal(await again.page.locator('[data-switch="lowLatency"] input').isChecked(), false)
    await again.page.evaluate(() => localStorage.removeItem('qel_preferred_quality'))
    await again.close()
  })

  test('an offline channel is a bar with its name, Offline and the chatters button; back leaves', async () => {
    const h = await browser.openPage()
    await h.openChannel('quietchan')
    await h.dispatch('channel', { gameName: '', live: false, profileImageUrl: null, title: '', userName: 'quietchan' })
    await h.dispatch('player.reset', {})
    const { page } = h
    await page.locator('.player-root.offline .stream-info').waitFor()
    assert.equal(await page.locator('.player-root video').isVisible(), false)
    assert.equal(await page.locator('.loading-overlay').count(), 0)
    assert.equal(await page.locator('.stream-info .info-offline').innerText(), 'Offline')
    assert.equal(await page.locator('.stream-info .info-name').innerText(), 'quietchan')
    assert.equal(await page.locator('.stream-info .info-chatters').count(), 1)
    await page.locator('.stream-info .info-back').click()
    await h.waitForCommand('back')
    await page.locator('.follow-row').first().waitFor()
    await h.close()
  })

  test('a player error shows over the video and retry asks for a fresh playlist', async () => {
    const h = await browser.openPage()
    await h.openChannel('testchan')
    await h.dispatch('stream', stream())
    await h.dispatch('player.error', { message: 'no playback token (offline?)' })
    const { page } = h
    const overlay = page.locator('.player-root .error-overlay')
    await overlay.waitFor()
    assert.equal(await overlay.locator('.error-text').innerText(), 'no playback token (offline?)')
    await overlay.locator('.retry-btn').click()
    await h.waitForCommand('refreshPlayer')
    await overlay.waitFor({ state: 'detached' })
    await page.locator('.loading-overlay').waitFor()
    await h.close()
  })

  test('a downward swipe from the top of the player makes it mini; one from the lower half does not', async () => {
    const h = await browser.openPage()
    await h.openChannel('testchan')
    await h.dispatch('stream', stream())
    const { page } = h
    const root = page.locator('.player-root')
    await page.locator('.player-root .loading-overlay').waitFor()
    const box = await root.boundingBox()
    const swipe = async (fromY, dy) => {
      await page.mouse.move(box.x + box.width / 2, fromY)
      await page.mouse.down()
      await page.mouse.move(box.x + box.width / 2, fromY + dy, { steps: 4 })
      await page.mouse.up()
    }
    await swipe(box.y + box.height * 0.6, 71)
    assert.equal(await page.locator('.player-root.mini').count(), 0)
    await swipe(box.y + 12, 71)
    await page.locator('.player-root.mini').waitFor()
    const mini = await root.boundingBox()
    assert.deepEqual(
      [mini.x, mini.y, mini.width, mini.height].map(Math.round),
      [420 - 168 - 12, 760 - 94 - 96, 168, 94],
    )
    // Dragging moves it, kept inside the window, and the drag's click does not expand it.
    await page.mouse.move(mini.x + 84, mini.y + 30)
    await page.mouse.down()
    await page.mouse.move(mini.x - 2000, mini.y - 2000, { steps: 5 })
    await page.mouse.up()
    const moved = await root.boundingBox()
    assert.deepEqual([moved.x, moved.y].map(Math.round), [0, 0])
    assert.equal(await page.locator('.player-root.mini').count(), 1)
    await page.locator('.mini-expand').click()
    await page.locator('.player-root.mini').waitFor({ state: 'detached' })
    await h.close()
  })
})
