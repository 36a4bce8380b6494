// A start whose picture never moves, in Chromium with real hls.js against the test channel: the
// element gets its media and says it plays, but its time stands still, as the program's web
// view was seen to leave a start whose seek never ended. The view must climb its recovery
// ladder and end in the timeout text with its retry button instead of a black player for good.
// The view's own timers run on the browser's controllable clock, so no step is waited for.
import assert from 'node:assert/strict'
import { after, describe, test } from 'node:test'
import { MASTER_URL, makeChannel } from './hls-upstream.mjs'
import { logLines, startPlayer, until, useBrowser } from './fixtures.mjs'

const START_WATCH_MS = 6000

// Holds every media element at rate 0: it loads, decodes and reports "playing", and its time
// never moves, whatever rate the page or hls.js asks for.
function standingStill() {
  const proto = HTMLMediaElement.prototype
  const held = {}
  for (const name of ['playbackRate', 'defaultPlaybackRate']) {
    held[name] = Object.getOwnPropertyDescriptor(proto, name)
    Object.defineProperty(proto, name, {
      configurable: true,
      get() {
        return held[name].get.call(this)
      },
      set() {
        held[name].set.call(this, 0)
      },
    })
  }
  const play = proto.play
  proto.play = function () {
    held.defaultPlaybackRate.set.call(this, 0)
    held.playbackRate.set.call(this, 0)
    return play.call(this)
  }
}

// A browser that allows no start without a gesture: every play() is refused and the element
// stays paused.
function refusingAutoplay() {
  HTMLMediaElement.prototype.play = function () {
    return Promise.reject(new DOMException('no gesture', 'NotAllowedError'))
  }
}

const video = (h) =>
  h.page.evaluate(() => {
    const v = document.querySelector('.player-root video')
    return { t: v.currentTime, paused: v.paused, readyState: v.readyState, rate: v.playbackRate }
  })

describe('player start watch', () => {
  let channel
  const browser = useBrowser(async () => {
    channel = await makeChannel()
    return { handle: channel.handle }
  })
  after(async () => {
    await channel?.close()
  })

  const countLogs = async (h, predicate) => (await logLines(h)).filter(predicate).length
  const waitForLogs = (h, what, predicate, n) => until(h, what, async () => (await countLogs(h, predicate)) >= n)
  const isParsed = (m) => m.startsWith('manifest parsed')
  const isStep = (m) => m.startsWith('start stalled')
  const errorText = (h) => h.page.locator('.player-root .error-overlay .error-text')

  test('a start that never moves climbs the ladder and ends in the timeout text with its retry button', async () => {
    channel.restart()
    const h = await browser.openPage({ initScript: standingStill })
    await h.page.clock.install()
    await startPlayer(h, { m3u8: MASTER_URL, proxyBase: browser.url })
    await waitForLogs(h, 'the manifest', isParsed, 1)
    // The element has its picture and has been told to play; only its time does not move.
    await until(h, 'the element playing with data', async () => {
      const v = await video(h)
      return !v.paused && v.readyState >= 3
    })

    for (let step = 1; step <= 3; step++) {
      await h.page.clock.fastForward(START_WATCH_MS)
      await waitForLogs(h, `start step #${step}`, isStep, step)
    }
    await h.waitForCommand('refreshPlayer')
    // Playing the native side: the refresh brings a fresh playlist address, which does no better.
    await h.dispatch('player.load', { channel: 'testchan', lowLatency: true, m3u8: `${MASTER_URL}&n=2` })
    await waitForLogs(h, 'the refreshed manifest', isParsed, 2)
    await h.page.clock.fastForward(START_WATCH_MS)
    await errorText(h).waitFor({ timeout: 5000 })
    assert.equal(await errorText(h).innerText(), 'Stream is taking too long to load')

    const steps = (await logLines(h)).filter(isStep)
    assert.deepEqual(
      steps.map((m) => m.match(/, step #(\d)$/)?.[1]),
      ['1', '2', '3', '4'],
      (await logLines(h)).join('\n'),
    )
    assert.match(steps[0], /^start stalled: at \d+\.\d{3} readyState=[34], step #1$/)
    assert.equal((await h.commands()).filter((c) => c.name === 'refreshPlayer').length, 1)
    // The steps answered an element held still, nothing else.
    assert.equal((await video(h)).rate, 0)
    await h.page.locator('.player-root .loading-overlay').waitFor({ state: 'detached', timeout: 5000 })

    // Retry starts over with the spinner and a new load.
    await h.page.locator('.player-root .retry-btn').click()
    await h.page.locator('.player-root .loading-overlay').waitFor()
    await waitForLogs(h, 'the retried manifest', isParsed, 3)
    await h.close()
  })

  test('a start that autoplay left paused is waiting, not stalled', async () => {
    channel.restart()
    const h = await browser.openPage({ initScript: refusingAutoplay })
    await h.page.clock.install()
    await startPlayer(h, { m3u8: MASTER_URL, proxyBase: browser.url })
    await waitForLogs(h, 'the manifest', isParsed, 1)
    for (let i = 0; i < 4; i++) await h.page.clock.fastForward(START_WATCH_MS)
    // The page's own timers have had their turn: a step would have been logged by now.
    await h.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)))
    assert.equal((await video(h)).paused, true)
    assert.deepEqual((await logLines(h)).filter(isStep), [])
    assert.equal(await errorText(h).count(), 0)
    assert.equal((await h.commands()).filter((c) => c.name === 'refreshPlayer').length, 0)
    await h.close()
  })
})
