// A start whose picture never moves, in Chromium with real hls.js against the test channel: the
// element gets its media and says it plays, but its time stands still, as the program's web
// view was seen to leave a start whose seek never ended. The view must climb its recovery
// ladder and end in the timeout text with its retry button instead of a black player for good.
// The view's own timers run on the browser's controllable clock, so no step is waited for, and
// the clock stands still but for what the test gives it: on a busy machine a wait for the
// network or the test's own answer as the native side could otherwise let the next step come
// due on its own.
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

// The program's web view takes an autoplay with sound and refuses it only once the stream turns
// out to have audio, at its metadata: it pauses the element itself and rejects the play. A muted
// play is let through.
function refusingSoundAtMetadata() {
  const play = HTMLMediaElement.prototype.play
  HTMLMediaElement.prototype.play = function () {
    if (this.muted) return play.call(this)
    play.call(this).catch(() => {})
    return new Promise((resolve, reject) => {
      const refuse = () => {
        this.pause()
        reject(new DOMException('sound needs a gesture', 'NotAllowedError'))
      }
      if (this.readyState >= 1) refuse()
      else this.addEventListener('loadedmetadata', refuse, { once: true })
    })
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
  // Waits while moving the page's clock on in small steps, so the page's own timers (hls.js's
  // ticks among them) run while it loads, but a watch of 6 s cannot come due within one wait.
  const onPageClock = (h, what, check) =>
    until(h, what, async () => {
      await h.page.clock.runFor(20)
      return check()
    })
  const logsOnPageClock = (h, what, predicate, n) =>
    onPageClock(h, what, async () => (await countLogs(h, predicate)) >= n)
  // Brings the watch's step #n: a whole watch at once when the element has its metadata (the
  // watch waits for it after a failed load), steps of 200 ms while it loads again. One jump
  // fires each timer once and the count is read before each, so a step never brings the next
  // one with it.
  const stepTo = (h, n) =>
    until(h, `start step #${n}`, async () => {
      if ((await countLogs(h, isStep)) >= n) return true
      if ((await video(h)).readyState >= 1) await h.page.clock.fastForward(START_WATCH_MS)
      else await h.page.clock.runFor(200)
      return false
    })

  test('a start that never moves climbs the ladder and ends in the timeout text with its retry button', async () => {
    channel.restart()
    const h = await browser.openPage({ initScript: standingStill })
    await h.page.clock.install()
    await startPlayer(h, { m3u8: MASTER_URL, proxyBase: browser.url })
    await h.page.clock.pauseAt((await h.page.evaluate(() => Date.now())) + 1000)
    await logsOnPageClock(h, 'the manifest', isParsed, 1)
    // The element has its picture and has been told to play; only its time does not move.
    await onPageClock(h, 'the element playing with data', async () => {
      const v = await video(h)
      return !v.paused && v.readyState >= 3
    })

    for (let step = 1; step <= 3; step++) await stepTo(h, step)
    await h.waitForCommand('refreshPlayer')
    // Playing the native side: the refresh brings a fresh playlist address, which does no better.
    await h.dispatch('player.load', { channel: 'testchan', lowLatency: true, m3u8: `${MASTER_URL}&n=2` })
    await logsOnPageClock(h, 'the refreshed manifest', isParsed, 2)
    await stepTo(h, 4)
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
    await onPageClock(h, 'the spinner gone', async () => (await h.page.locator('.player-root .loading-overlay').count()) === 0)

    // Retry starts over with the spinner and a new load.
    await h.page.locator('.player-root .retry-btn').click()
    await h.page.locator('.player-root .loading-overlay').waitFor()
    await logsOnPageClock(h, 'the retried manifest', isParsed, 3)
    // The clock belongs to the browser context that the next test's page shares.
    await h.page.clock.resume()
    await h.close()
  })

  // Stopping the loading at that pause made hls.js pick its start again when the muted play
  // came: it loaded the start's fragments anew, and on a stream that had just begun it went back
  // to the playlist's first one, behind what it had appended (the program's web view froze in
  // the seek over the hole that left).
  test('a start whose sound the web view refuses goes on muted without loading its fragments again', async () => {
    channel.restart()
    const from = channel.requests.length
    const h = await browser.openPage({ initScript: refusingSoundAtMetadata })
    await startPlayer(h, { m3u8: MASTER_URL, proxyBase: browser.url })
    await h.page.waitForFunction(
      () => {
        const v = document.querySelector('.player-root video')
        return !!v && v.muted && !v.paused && v.currentTime > 1.5
      },
      null,
      { timeout: 20000 },
    )
    const segments = channel.requests.slice(from).filter((u) => /\/segment\//.test(u))
    const twice = segments.filter((u, i) => segments.indexOf(u) !== i)
    assert.deepEqual(twice, [], `segments asked for again:\n${segments.join('\n')}\n${(await logLines(h)).join('\n')}`)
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
