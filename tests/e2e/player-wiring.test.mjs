// The player view's wiring in Chromium with real hls.js: the load timeout and whose load it
// belongs to, a fatal playlist error climbing the ladder to the overlay, the forced jump to
// live and the audio-only label. The view's own timers run on the browser's controllable clock,
// so nothing here waits 15 s for real.
import assert from 'node:assert/strict'
import { after, describe, test } from 'node:test'
import { MASTER_URL, makeChannel } from './hls-upstream.mjs'
import { liveStream as stream, logLines, startPlayer, until, useBrowser } from './fixtures.mjs'

const USHER = 'https://usher.media.example/api/channel/hls/'
const HANGING = `${USHER}hangs.m3u8`
const BROKEN = `${USHER}broken.m3u8`
const BROKEN_MEDIA = 'https://video-weaver.media.example/v1/playlist/gone.m3u8'

const logs = logLines
const countLogs = async (h, predicate) => (await logs(h)).filter(predicate).length
const errorText = (h) => h.page.locator('.player-root .error-overlay .error-text')

describe('player view wiring', () => {
  let channel
  const held = []
  after(() => {
    for (const res of held) res.destroy()
  })
  const browser = useBrowser(async () => {
    channel = await makeChannel()
    return {
      async handle(req, res, url) {
        if (url.pathname !== '/proxy') return false
        const target = url.searchParams.get('url') ?? ''
        const cors = { 'Access-Control-Allow-Origin': '*', 'Cache-Control': 'no-store' }
        if (target.startsWith(HANGING)) {
          held.push(res)
          return true
        }
        if (target.startsWith(BROKEN)) {
          const master = `#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=320x180,CODECS="avc1.42c01e,mp4a.40.2"\n${BROKEN_MEDIA}\n`
          res.writeHead(200, { ...cors, 'Content-Type': 'application/vnd.apple.mpegurl' }).end(master)
          return true
        }
        if (target.startsWith(BROKEN_MEDIA)) {
          res.writeHead(404, cors).end('gone')
          return true
        }
        return channel.handle(req, res, url)
      },
    }
  })
  after(async () => {
    await channel?.close()
  })

  const watch = (h, m3u8) => startPlayer(h, { m3u8, proxyBase: browser.url })

  test('a load that never answers ends with the timeout text, and only its own timeout counts', async () => {
    const h = await browser.openPage()
    await h.page.clock.install()
    await watch(h, HANGING)
    const isStart = (m) => m.startsWith('load start')
    await until(h, 'the first load', async () => (await countLogs(h, isStart)) === 1)
    await h.page.clock.fastForward(10000)
    // A second load replaces the first one; the first one's 15 s pass without effect.
    await h.dispatch('player.load', { channel: 'testchan', lowLatency: true, m3u8: `${HANGING}?n=2` })
    await until(h, 'the second load', async () => (await countLogs(h, isStart)) === 2)
    await h.page.clock.fastForward(6000)
    assert.equal(await h.page.locator('.player-root .error-overlay').count(), 0, `${await h.page.locator('.player-root').innerText()}\n${(await logs(h)).join('\n')}`)
    assert.equal(await h.page.locator('.player-root .loading-overlay').count(), 1)
    await h.page.clock.fastForward(10000)
    await errorText(h).waitFor({ timeout: 5000 })
    assert.equal(await errorText(h).innerText(), 'Stream is taking too long to load')
    assert.equal(await countLogs(h, (m) => m === 'load TIMEOUT'), 1)
    await h.page.locator('.player-root .loading-overlay').waitFor({ state: 'detached', timeout: 5000 })
    await h.close()
  })

  test('a fatal playlist error climbs the network ladder, across the refresh it asked for, to the overlay', async () => {
    const h = await browser.openPage()
    // The page's timers run on the controllable clock, its requests in real time: the clock is
    // moved on only while no request is under way, or on a busy machine page time would run
    // past the load timeout while hls.js still waits for an answer its retries depend on.
    let inFlight = 0
    h.page.on('request', () => inFlight++)
    h.page.on('requestfinished', () => inFlight--)
    h.page.on('requestfailed', () => inFlight--)
    await h.page.clock.install()
    await watch(h, BROKEN)
    let refreshes = 0
    await until(
      h,
      'the network error text',
      async () => {
        if ((await errorText(h).count()) > 0) return true
        const asked = (await h.commands()).filter((c) => c.name === 'refreshPlayer').length
        if (asked > refreshes) {
          // Playing the native side: the refresh brings a fresh playlist address.
          refreshes = asked
          await h.dispatch('player.load', { channel: 'testchan', lowLatency: true, m3u8: `${BROKEN}?n=${asked}` })
        } else if (inFlight === 0) {
          await h.page.clock.fastForward(1000)
        }
        return false
      },
      40000,
    )
    assert.equal(await errorText(h).innerText(), 'Ошибка сети. Нажмите для повтора.')
    assert.equal(refreshes, 1)
    const lines = await logs(h)
    for (const step of ['#1 (immediate)', '#2 (3s backoff)', '#3 (8s backoff -> refreshPlayer)']) {
      assert.ok(lines.includes(`hls recover network ${step}`), lines.join('\n'))
    }
    assert.ok(lines.some((m) => /^hls error networkError\/levelLoadError FATAL status=404/.test(m)), lines.join('\n'))
    // Retry starts over with the spinner.
    await h.page.locator('.player-root .retry-btn').click()
    await h.page.locator('.player-root .loading-overlay').waitFor()
    await h.close()
  })

  test('the live badge always jumps to live, and audio only hides the picture behind its label', async () => {
    channel.restart()
    const h = await browser.openPage()
    await watch(h, MASTER_URL)
    const { page } = h
    await page.waitForFunction(() => (document.querySelector('.player-root video')?.currentTime ?? 0) > 2, null, {
      timeout: 20000,
    })
    // Twice in a row: a forced jump is never held back by the spacing of automatic ones.
    for (let i = 0; i < 2; i++) {
      await page.evaluate(() => {
        document.querySelector('.player-root video').currentTime = 0.3
      })
      await page.waitForFunction(() => document.querySelector('.player-root video').currentTime < 1)
      await page.locator('.player-root').hover()
      await page.locator('.live-badge').click()
      // Time and live edge read in one go: the edge moves on with every segment that lands.
      const landed = await page.waitForFunction(() => {
        const v = document.querySelector('.player-root video')
        if (v.seekable.length === 0) return false
        const end = v.seekable.end(v.seekable.length - 1)
        return v.currentTime >= end - 3.5 && { t: v.currentTime, end }
      })
      const { t, end } = await landed.jsonValue()
      assert.ok(t >= end - 3.5 && t <= end, `at ${t} of ${end}`)
    }

    await page.locator('.player-root').hover()
    await page.locator('.audio-btn').click()
    const label = page.locator('.player-root .audio-only-label')
    assert.equal(await label.innerText(), '🎧 Audio Only')
    assert.equal(await page.locator('.player-root.audio-only').count(), 1)
    await page.waitForFunction(() => getComputedStyle(document.querySelector('.player-root video')).opacity === '0')
    assert.equal(await page.locator('.audio-btn').getAttribute('title'), 'Видео')
    // With the controls up the label stays readable at any width: none of the centre button and
    // the two bars lies over its words.
    for (const width of [420, 320]) {
      await page.setViewportSize({ width, height: 760 })
      await page.locator('.player-root').hover()
      await page.locator('.center-btn').waitFor()
      const { words, player, others } = await page.evaluate(() => {
        const rect = (r) => ({ x: r.x, y: r.y, right: r.right, bottom: r.bottom })
        const range = document.createRange()
        range.selectNodeContents(document.querySelector('.audio-only-label'))
        const others = {}
        for (const sel of ['.center-btn', '.top-bar', '.bottom-bar']) {
          others[sel] = rect(document.querySelector(sel).getBoundingClientRect())
        }
        return { words: rect(range.getBoundingClientRect()), player: rect(document.querySelector('.player-root').getBoundingClientRect()), others }
      })
      assert.ok(words.x >= player.x && words.right <= player.right && words.y >= player.y && words.bottom <= player.bottom,
        `at ${width} px the label ${JSON.stringify(words)} is inside the player ${JSON.stringify(player)}`)
      for (const [sel, r] of Object.entries(others)) {
        const apart = words.right <= r.x || r.right <= words.x || words.bottom <= r.y || r.bottom <= words.y
        assert.ok(apart, `at ${width} px the label ${JSON.stringify(words)} is clear of ${sel} ${JSON.stringify(r)}`)
      }
    }
    await page.setViewportSize({ width: 420, height: 760 })
    await page.locator('.player-root').hover()
    await page.locator('.audio-btn').click()
    await label.waitFor({ state: 'detached' })
    await page.waitForFunction(() => getComputedStyle(document.querySelector('.player-root video')).opacity === '1')
    await h.close()
  })

  // Picture-in-picture tries a second native host's, then the element's; a window with neither
  // (the program's own web view has no picture-in-picture) says so on the button at once rather
  // than leaving a click to do nothing.
  const PIP_CASES = [
    {
      name: 'a host with its own',
      init: () => {
        window.__entered = 0
        window.QelNative = { playNativeVideo() {}, stopNativeVideo() {}, enterPip: () => window.__entered++ }
      },
      title: 'Картинка в картинке (PiP)',
      clicked: async (h) => assert.equal(await h.page.evaluate(() => window.__entered), 1, 'the host entered it'),
    },
    {
      name: 'the element',
      init: null,
      title: 'Картинка в картинке (PiP)',
      // A video with nothing loaded refuses, and the refusal is logged.
      clicked: (h) => until(h, 'the element\'s try', async () => (await logs(h)).some((m) => m.startsWith('html pip: '))),
    },
    {
      name: 'a web view without it',
      init: () => {
        delete Document.prototype.pictureInPictureEnabled
        delete HTMLVideoElement.prototype.requestPictureInPicture
      },
      title: 'Картинка в картинке недоступна в этом окне',
      unavailable: true,
      clicked: async () => {},
    },
  ]
  for (const c of PIP_CASES) {
    test(`picture-in-picture with ${c.name}`, async () => {
      const h = await browser.openPage(c.init ? { initScript: c.init } : {})
      await watch(h, HANGING)
      await h.page.locator('.player-root').hover()
      const button = h.page.locator('.bottom-bar button[title^="Картинка в картинке"]')
      await button.waitFor()
      assert.equal(await button.getAttribute('title'), c.title)
      assert.equal(await button.getAttribute('aria-disabled'), c.unavailable ? 'true' : null)
      // A pointer's click: the checks before a locator's click would wait on a button that says
      // it is disabled.
      const b = await button.boundingBox()
      await h.page.mouse.click(b.x + b.width / 2, b.y + b.height / 2)
      await c.clicked(h)
      // The native side has no picture-in-picture of its own: "pip" would only tell it none was had.
      assert.equal((await h.commands()).filter((cmd) => cmd.name === 'pip').length, 0, 'no "pip"')
      await h.close()
    })
  }

  test('a channel whose display name is not its login shows its stream line and a failed start', async () => {
    const h = await browser.openPage()
    await h.openChannel('testchan')
    await h.dispatch('stream', stream({ userName: '테스트', title: 'Korean title' }))
    await h.page.locator('.stream-info .info-line', { hasText: 'Korean title' }).waitFor()
    assert.equal(await h.page.locator('.stream-info .info-offline').count(), 0)
    await h.dispatch('player.error', { message: 'no playback token (offline?)' })
    await errorText(h).waitFor()
    assert.equal(await errorText(h).innerText(), 'no playback token (offline?)')
    await h.close()
  })
})
