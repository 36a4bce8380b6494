// The look of the player and its settings sheet in Chromium: the 16 : 9 black root, the offline
// bar, the overlays, the sheet's measures and switches, and theater mode over the whole window.
// The playlist is held unanswered, so the loading overlay stays up and no media is needed.
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { liveStream, signedIn, startPlayer, useBrowserHoldingMedia } from './fixtures.mjs'
import { box, computed, settled } from './styles-support.mjs'

const WINDOW = { width: 420, height: 800 }
const ACCENT = 'rgb(145, 71, 255)'
const SURFACE = 'rgb(24, 24, 27)'
const HANGING = 'https://usher.media.example/api/channel/hls/hangs.m3u8'
const live = () => liveStream({ gameName: 'Chess', viewerCount: 12 })

describe('the player look', () => {
  const browser = useBrowserHoldingMedia()

  async function watch(h) {
    await startPlayer(h, { m3u8: HANGING, proxyBase: browser.url, stream: live() })
    await h.page.locator('.player-root:not(.offline)').waitFor()
  }

  test('offline the player is a bar of at least 48 pixels on surface; live it is black at 16 : 9 with its overlays', async () => {
    const h = await browser.openPage({ viewport: WINDOW })
    await h.openChannel('testchan')
    await settled(h.page)
    const bar = await box(h.page.locator('.player-root'))
    assert.ok(bar.height >= 48 && bar.height < 100, `an offline bar: ${bar.height}`)
    assert.equal((await computed(h.page.locator('.player-root'), ['background-color']))['background-color'], SURFACE)
    await h.screenshot('styles-player-offline.png')

    await h.dispatch('config', signedIn({ proxyBase: browser.url }))
    await h.dispatch('stream', live())
    await h.dispatch('player.load', { channel: 'testchan', lowLatency: true, m3u8: HANGING })
    await h.page.locator('.player-root:not(.offline)').waitFor()
    await h.page.locator('.loading-overlay').waitFor()
    const root = await box(h.page.locator('.player-root'))
    assert.equal(root.width, WINDOW.width)
    assert.ok(Math.abs(root.height - (WINDOW.width * 9) / 16) <= 1, `16 : 9: ${root.width} x ${root.height}`)
    assert.equal((await computed(h.page.locator('.player-root'), ['background-color']))['background-color'], 'rgb(0, 0, 0)')
    for (const sel of ['.top-bar', '.bottom-bar']) {
      assert.match((await computed(h.page.locator(sel), ['background-image']))['background-image'],
        /^linear-gradient\(.*rgba\(0, 0, 0, 0\.\d+\)/, sel)
    }
    const ring = await computed(h.page.locator('.loading-ring'), ['animation-duration', 'animation-iteration-count'])
    assert.deepEqual(ring, { 'animation-duration': '0.9s', 'animation-iteration-count': 'infinite' })
    assert.notEqual((await computed(h.page.locator('.loading-dot'), ['animation-name']))['animation-name'], 'none', 'the dot pulses')
    assert.match((await computed(h.page.locator('.loading-orb'), ['background-image']))['background-image'], /145, 71, 255/)
    assert.match((await computed(h.page.locator('.live-badge'), ['background-color']))['background-color'],
      /^rgba\((239, 68, 68|235, 4, 0), 0\.\d+\)$/, 'the live badge is a red tint')
    await h.screenshot('styles-player-loading.png')
    await h.close()
  })

  test('settings sheet: at most 520 x 85 %, radius 20 on top, blurred backdrop, radius-12 options, 44 x 24 switches', async () => {
    for (const viewport of [WINDOW, { width: 800, height: 600 }]) {
      const h = await browser.openPage({ viewport })
      await watch(h)
      await h.page.locator('button[title="Настройки плеера"]').dispatchEvent('click')
      const sheet = h.page.locator('.ps-sheet')
      await sheet.waitFor()
      const css = await computed(sheet, ['max-height', 'border-top-left-radius', 'border-bottom-left-radius', 'animation-duration'])
      assert.deepEqual(css, { 'max-height': '85%', 'border-top-left-radius': '20px', 'border-bottom-left-radius': '0px',
        'animation-duration': '0.25s' })
      await settled(h.page)
      const b = await box(sheet)
      assert.equal(b.width, Math.min(520, viewport.width))
      assert.ok(b.height <= 0.85 * viewport.height + 0.5, `at most 85 % high: ${b.height}`)
      assert.ok(Math.abs(b.y + b.height - viewport.height) <= 1, 'it stands on the window bottom')
      assert.match((await computed(h.page.locator('.ps-backdrop'), ['backdrop-filter']))['backdrop-filter'], /^blur\(\d+px\)$/)
      const option = await computed(h.page.locator('.ps-option.active'), ['border-top-left-radius', 'border-top-color', 'background-color'])
      assert.equal(option['border-top-left-radius'], '12px')
      assert.equal(option['border-top-color'], ACCENT)
      assert.match(option['background-color'], /^rgba\(145, 71, 255, 0\.\d+\)$/)
      const switches = await h.page.locator('.ps-switch').evaluateAll((ss) => ss.map((s) => {
        const r = s.getBoundingClientRect()
        return [Math.round(r.width), Math.round(r.height), s.classList.contains('on'), getComputedStyle(s).backgroundColor]
      }))
      assert.equal(switches.length, 3)
      for (const [w, hgt, on, bg] of switches) {
        assert.deepEqual([w, hgt], [44, 24])
        if (on) assert.equal(bg, ACCENT)
        else assert.notEqual(bg, ACCENT)
      }
      if (viewport === WINDOW) await h.screenshot('styles-player-settings.png')
      await h.close()
    }
  })

  test('theater mode: the player covers the whole window on black, the chat and the dock are gone', async () => {
    const h = await browser.openPage({ viewport: WINDOW })
    await watch(h)
    await h.page.locator('button[title="Полноэкранный режим"]').dispatchEvent('click')
    await h.page.locator('.app.theater-mode').waitFor()
    await settled(h.page)
    assert.deepEqual(await box(h.page.locator('.player-root')), { x: 0, y: 0, ...WINDOW })
    assert.deepEqual(await computed(h.page.locator('.player-root'), ['position', 'background-color']),
      { position: 'fixed', 'background-color': 'rgb(0, 0, 0)' })
    assert.equal(await h.page.locator('.chat-panel').isVisible(), false)
    assert.equal(await h.page.locator('.bottom-dock').isVisible(), false)
    await h.screenshot('styles-player-theater.png')
    await h.close()
  })

  test('mini player: radius 10 with a shadow, the video cropped to fill it', async () => {
    const h = await browser.openPage({ viewport: WINDOW })
    await watch(h)
    const root = await box(h.page.locator('.player-root'))
    const x = root.x + root.width / 2
    await h.page.mouse.move(x, root.y + 12)
    await h.page.mouse.down()
    await h.page.mouse.move(x, root.y + 100, { steps: 4 })
    await h.page.mouse.up()
    const mini = h.page.locator('.player-root.mini')
    await mini.waitFor()
    await settled(h.page)
    const css = await computed(mini, ['position', 'border-top-left-radius', 'box-shadow'])
    assert.equal(css.position, 'fixed')
    assert.equal(css['border-top-left-radius'], '10px')
    assert.notEqual(css['box-shadow'], 'none')
    assert.equal((await computed(mini.locator('.player-video'), ['object-fit']))['object-fit'], 'cover')
    await h.screenshot('styles-player-mini.png')
    await h.close()
  })

  // The centre row lies over the whole player so its button stays centred; only the button takes
  // the pointer, and a click anywhere else on the picture still reaches the video and shows or
  // hides the controls.
  test('a click on the video beside the centre button reaches the video and toggles the controls', async () => {
    const h = await browser.openPage({ viewport: WINDOW })
    await watch(h)
    // The element plays as far as the page can tell: its first frame is drawn.
    await h.page.evaluate(() => {
      const v = document.querySelector('.player-video')
      Object.defineProperty(v, 'readyState', { get: () => 4 })
      Object.defineProperty(v, 'paused', { get: () => false })
      v.requestVideoFrameCallback = (cb) => cb()
      v.dispatchEvent(new Event('playing'))
    })
    const button = h.page.locator('.player-centre .center-btn')
    await button.waitFor()
    await settled(h.page)
    const b = await box(button)
    const spot = { x: b.x - 40, y: b.y + b.height / 2 }
    const hit = await h.page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.className ?? null, spot)
    assert.match(String(hit), /\bplayer-video\b/, `what lies under the pointer 40 px left of the centre button ${JSON.stringify(b)}: ${hit}`)
    // Pointed at, the controls are up; each press and release there without moving flips them.
    const bar = h.page.locator('.bottom-bar')
    await h.page.mouse.move(spot.x, spot.y)
    await bar.waitFor()
    const click = async () => {
      await h.page.mouse.down()
      await h.page.mouse.up()
    }
    await click()
    await bar.waitFor({ state: 'detached', timeout: 2000 })
    await click()
    await bar.waitFor({ timeout: 2000 })
    await h.close()
  })
})
