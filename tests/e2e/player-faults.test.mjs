// What the viewer sees when an upstream of the media proxy fails, in Chromium with real hls.js,
// through the program's own local server and media proxy route against the fake service: the
// master playlist, a media playlist and the segments, each refused, silent past the proxy's
// limit, answering an error status, and sending a body that is no playlist or is cut short.
// Each row ends in the one overlay text it is meant to, with its retry button, by the steps it is
// meant to take: a master playlist that fails holds the load until its 15 s limit and ends in the
// timeout text; a media playlist or the segments that fail climb the player's recovery ladder (a
// restart at once, one after 3 s, one fresh playlist asked of the native side after 8 s) and end
// in the network-error text. A fault of one segment, once, is played past. The chat and the rest
// of the page go on either way. What the proxy answers and logs for each of these is held row by
// row by tests/integration/app/proxy_faults_test.cpp.
// The rows play one after the other in one tab. The page's own timers run on the browser's
// controllable clock, moved on by the test only while no request is under way, so no backoff is
// waited for in real time; the steps' times are read on that clock.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { mkdtemp, readFile, rm } from 'node:fs/promises'
import { createServer } from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import { after, describe, test } from 'node:test'
import { chatItem, pageDir, parseCommand } from './harness.mjs'
import { liveStream, signedIn, until, useBrowser } from './fixtures.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const serverBinary = process.env.QEL_PAGE_PROXY_SERVER
// The proxy's upstream limit here: shorter than the player's own loading limits, so the player
// meets the proxy's answer to a silent upstream rather than its own time-out.
const UPSTREAM_LIMIT_MS = 1000
const SILENT_MS = 60000

async function startChild(command, args, env = {}) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ...env } })
  const lines = createInterface({ input: child.stdout })
  const ready = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${command} did not get ready`)), 30000)
    child.once('exit', (code) => reject(new Error(`${command} exited with ${code}`)))
    lines.once('line', (line) => {
      clearTimeout(timer)
      resolve(JSON.parse(line))
    })
  })
  return {
    ready,
    close: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve()
        child.once('exit', resolve)
        child.stdin.end()
      }),
  }
}

// A port on 127.0.0.1 that nothing listens on.
async function closedPort() {
  const server = createServer()
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()
  await new Promise((resolve) => server.close(resolve))
  return port
}

const NETWORK_ERROR = 'Ошибка сети. Нажмите для повтора.'
const TIMEOUT_ERROR = 'Stream is taking too long to load'
// The player's limit on a load and the ladder's two backoffs, in page time.
const LOAD_LIMIT_MS = 15000
const RETRY_AFTER_MS = 3000
const REFRESH_AFTER_MS = 8000
// How far the test moves the page's clock at a time: a second after anything happened in the
// page, below the first backoff, so a restart "at once" that waits for the player's next tick
// still comes before it; twice as far after each move that brought nothing, up to a few seconds,
// so a long backoff of hls.js's own is not walked a second at a time.
const STEP_MS = 1000
const MAX_STEP_MS = 4000
// How long the overlay must stand, once the player has given up, to count as the end: longer
// than the ladder's longest backoff, so no rung still pending could replace it.
const HOLD_MS = 10000

// Recorded in the page on its own clock, in one order: every request the player sends (hls.js
// loads through XMLHttpRequest) and every command to the native side; and how many of the
// requests are still on their way.
function recordTimeline() {
  const timeline = []
  let inFlight = 0
  window.__timeline = timeline
  window.__inFlight = () => inFlight
  const { open, send } = XMLHttpRequest.prototype
  XMLHttpRequest.prototype.open = function (method, url, ...rest) {
    this.__url = String(url)
    return open.call(this, method, url, ...rest)
  }
  XMLHttpRequest.prototype.send = function (...args) {
    timeline.push({ request: this.__url, at: Date.now() })
    inFlight++
    this.addEventListener('loadend', () => inFlight--, { once: true })
    return send.apply(this, args)
  }
  window.addEventListener(
    'click',
    (e) => {
      const a = e.target instanceof Element ? e.target.closest('a') : null
      if (a && typeof a.href === 'string' && a.href.startsWith('qel://')) timeline.push({ command: a.href, at: Date.now() })
    },
    true,
  )
}

describe('upstream faults through the real media proxy', { skip: serverBinary ? false : 'the local server was not built' }, () => {
  let fake
  let server
  let fakeBase
  let origin
  let logDir
  const browser = useBrowser(async () => {
    fake = await startChild(process.execPath, [path.join(here, '..', 'fake-service', 'fake.js')])
    fakeBase = `http://127.0.0.1:${fake.ready.http}/__fake`
    origin = `https://localhost:${fake.ready.https}`
    // The server's boot log goes to a data folder of the test's own, never the user's.
    logDir = await mkdtemp(path.join(os.tmpdir(), 'qel-e2e-proxy-log-'))
    server = await startChild(serverBinary, [pageDir, fake.ready.ca, 'localhost'], {
      LOCALAPPDATA: logDir,
      QEL_PROXY_UPSTREAM_LIMIT_MS: String(UPSTREAM_LIMIT_MS),
    })
    return { url: `http://127.0.0.1:${server.ready.port}/` }
  })
  after(async () => {
    await server?.close()
    await fake?.close()
    if (logDir) await rm(logDir, { recursive: true, force: true })
  })

  const control = async (method, name, body) => {
    const r = await fetch(`${fakeBase}/${name}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    return r.json()
  }
  const route = (p, answer) => control('POST', 'route', { method: 'GET', path: p, ...answer })
  const bootLog = async () => {
    try {
      return await readFile(path.join(logDir, 'PlivonChat', 'qel-boot.log'), 'utf8')
    } catch {
      return ''
    }
  }

  // The answers of a failing upstream, as the fake plays them.
  const faults = {
    silent: { delay_ms: SILENT_MS, body: 'late' },
    status: { status: 503, body: 'busy' },
    notPlaylist: { status: 200, body: '<html><body>captive portal</body></html>' },
    cutPlaylist: { chunks: ['#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n'], cut: true },
    silentSegment: { headers: [['Content-Type', 'video/mp2t']], chunks: ['G'.repeat(4096), 'H'.repeat(4096)], chunk_delay_ms: SILENT_MS },
    cutSegment: { headers: [['Content-Type', 'video/mp2t'], ['Content-Length', '65536']], chunks: ['G'.repeat(4096)], cut: true },
  }
  const master = (media) =>
    `#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=320x180,CODECS="avc1.42c00d,mp4a.40.2"\n${media}\n`
  const media = (segments) =>
    ['#EXTM3U', '#EXT-X-VERSION:3', '#EXT-X-TARGETDURATION:1', '#EXT-X-MEDIA-SEQUENCE:0',
      ...segments.flatMap((u) => ['#EXTINF:1.000,live', u]), ''].join('\n')

  // Each row scripts the fake and gives the address the player is handed and the start of the
  // upstream addresses (the failing playlist's, or every segment's) the proxy's log must name.
  // `ends`: "timeout" (the load's limit ends it) or "ladder" (the network ladder climbed to its end).
  const rows = [
    { name: 'master playlist refused', ends: 'timeout', setup: async (n) => {
      const url = `https://localhost:${await closedPort()}/api/channel/hls/${n}.m3u8`
      return { m3u8: `${url}?token=t`, upstream: url }
    } },
    ...[['silent', faults.silent], ['error status', faults.status], ['not a playlist', faults.notPlaylist], ['cut', faults.cutPlaylist]].map(
      ([fault, answer]) => ({ name: `master playlist ${fault}`, ends: 'timeout', setup: async (n) => {
        const p = `/api/channel/hls/${n}.m3u8`
        await route(p, answer)
        return { m3u8: `${origin}${p}?token=t`, upstream: `${origin}${p}` }
      } })),
    { name: 'media playlist refused', ends: 'ladder', setup: async (n) => {
      const url = `https://localhost:${await closedPort()}/v1/playlist/${n}.m3u8`
      await route(`/api/channel/hls/${n}.m3u8`, { body: master(url) })
      return { m3u8: `${origin}/api/channel/hls/${n}.m3u8`, upstream: url }
    } },
    ...[['silent', faults.silent], ['error status', faults.status], ['not a playlist', faults.notPlaylist], ['cut', faults.cutPlaylist]].map(
      ([fault, answer]) => ({ name: `media playlist ${fault}`, ends: 'ladder', setup: async (n) => {
        const p = `/v1/playlist/${n}.m3u8`
        await route(`/api/channel/hls/${n}.m3u8`, { body: master(`${origin}${p}`) })
        await route(p, answer)
        return { m3u8: `${origin}/api/channel/hls/${n}.m3u8`, upstream: `${origin}${p}` }
      } })),
    { name: 'segments refused', ends: 'ladder', setup: async (n) => {
      const base = `https://localhost:${await closedPort()}/v1/segment/${n}`
      await route(`/api/channel/hls/${n}.m3u8`, { body: master(`${origin}/v1/playlist/${n}.m3u8`) })
      await route(`/v1/playlist/${n}.m3u8`, { body: media([0, 1, 2, 3].map((i) => `${base}/${i}.ts`)) })
      return { m3u8: `${origin}/api/channel/hls/${n}.m3u8`, upstream: `${base}/` }
    } },
    ...[['silent', faults.silent], ['silent after its first bytes', faults.silentSegment], ['error status', faults.status], ['cut', faults.cutSegment]].map(
      ([fault, answer]) => ({ name: `segments ${fault}`, ends: 'ladder', setup: async (n) => {
        const base = `/v1/segment/${n}`
        await route(`/api/channel/hls/${n}.m3u8`, { body: master(`${origin}/v1/playlist/${n}.m3u8`) })
        await route(`/v1/playlist/${n}.m3u8`, { body: media([0, 1, 2, 3].map((i) => `${origin}${base}/${i}.ts`)) })
        for (const i of [0, 1, 2, 3]) await route(`${base}/${i}.ts`, answer)
        return { m3u8: `${origin}/api/channel/hls/${n}.m3u8`, upstream: `${origin}${base}/` }
      } })),
  ]

  const errorText = (h) => h.page.locator('.player-root .error-overlay .error-text')

  // The page's timeline as the test reads it, from place `from` on: commands parsed, requests
  // as the upstream address the proxy was asked for, each with its page time and its place.
  async function timeline(h, from = 0) {
    const entries = await h.page.evaluate((n) => window.__timeline.slice(n), from)
    return entries.map((e, k) => {
      const i = from + k
      if (e.command) return { i, at: e.at, ...parseCommand(e.command) }
      const u = new URL(e.request, 'http://127.0.0.1/')
      return { i, at: e.at, upstream: u.pathname === '/proxy' ? u.searchParams.get('url') : e.request }
    })
  }
  const described = (events) =>
    events.map((e) => `${e.at}: ${e.upstream ?? (e.name === 'log' ? e.params.msg : e.url)}`).join('\n')

  // The rows share one tab with the channel open: starting a tab costs more than most rows, and
  // each row's load replaces the last one's, as a new playlist does for the viewer.
  let tab = null
  async function sharedTab() {
    if (tab) return tab
    tab = await browser.openPage({ initScript: recordTimeline })
    await tab.page.clock.install()
    await tab.openChannel('testchan')
    await tab.dispatch('config', signedIn({ proxyBase: browser.url.replace(/\/$/, '') }))
    await tab.dispatch('stream', liveStream())
    return tab
  }

  // Plays `m3u8`, answering each refresh the ladder asks for as the native side does, and moving
  // the page's clock on while nothing is on its way, until the player has given up (its last
  // hls.js error was fatal) and the overlay has stood HOLD_MS past both. Gives the place in the
  // timeline where the load began (the last row's load may still send its last words before
  // this one replaces it) and the fresh addresses handed over.
  async function climb(h, m3u8) {
    const before = await h.page.evaluate(() => window.__timeline.length)
    await h.dispatch('player.load', { channel: 'testchan', lowLatency: true, m3u8 })
    const fresh = []
    let shownAt = null
    let from = null
    let seen = 0
    let idle = 0
    const deadline = Date.now() + 90000
    for (;;) {
      const s = await h.page.evaluate(([n, url]) => {
        const all = window.__timeline
        const text = (e) => (e.command ? decodeURIComponent(e.command) : '')
        const begun = `qel://log?msg=load start {"m3u8":"${url}`
        let start = n
        while (start < all.length && !text(all[start]).startsWith(begun)) start++
        if (start === all.length) return { start: null }
        const commands = all.slice(start).filter((e) => e.command).map((e) => ({ at: e.at, text: text(e) }))
        const lastError = commands.filter((e) => e.text.startsWith('qel://log?msg=hls error ')).at(-1)
        return {
          start,
          length: all.length,
          now: Date.now(),
          inFlight: window.__inFlight(),
          refreshes: commands.filter((e) => e.text.startsWith('qel://refreshPlayer')).length,
          gaveUpAt: lastError?.text.includes(' FATAL ') ? lastError.at : null,
          shown: !!document.querySelector('.player-root .error-overlay .error-text'),
        }
      }, [from ?? before, m3u8.slice(0, 70)])
      assert.ok(Date.now() < deadline, `the player did not settle within 90 s:\n${described(await timeline(h, from ?? before))}`)
      if (s.start === null) {
        await h.page.waitForTimeout(20)
        continue
      }
      from = s.start
      if (s.refreshes > fresh.length) {
        const url = `${m3u8}${m3u8.includes('?') ? '&' : '?'}n=${s.refreshes}`
        fresh.push(url)
        await h.dispatch('player.load', { channel: 'testchan', lowLatency: true, m3u8: url })
        continue
      }
      if (!s.shown) shownAt = null
      else shownAt ??= s.now
      if (shownAt !== null && s.gaveUpAt !== null && s.now - Math.max(shownAt, s.gaveUpAt) >= HOLD_MS) return { from, fresh }
      // `idle`: the moves since the timeline last grew.
      if (s.length !== seen) idle = 0
      seen = s.length
      if (s.inFlight === 0) await h.page.clock.fastForward(Math.min(MAX_STEP_MS, STEP_MS * 2 ** idle++))
      else await h.page.waitForTimeout(20)
    }
  }

  // The requests for the failing upstream after the event at place `i` (and before `to`), in order.
  const askedAfter = (events, upstream, i, to = Infinity) =>
    events.filter((e) => e.upstream?.startsWith(upstream) && e.i > i && e.i < to)

  // A master playlist the player never gets: the load's limit ends it with the timeout text. When
  // hls.js gives the playlist up in the end, the ladder's first rung restarts a player that has
  // nothing to load, so the ladder climbs no further and no fresh playlist is asked for.
  function endsByTimeout(events, text) {
    const lines = events.filter((e) => e.name === 'log')
    assert.equal(text, TIMEOUT_ERROR)
    const start = lines.find((e) => e.params.msg.startsWith('load start'))
    const timeouts = lines.filter((e) => e.params.msg === 'load TIMEOUT')
    assert.equal(timeouts.length, 1)
    // The load's own limit: its start is logged a moment after its timer is set, and the clock
    // may pass the limit by one move.
    const waited = timeouts[0].at - start.at
    assert.ok(waited > LOAD_LIMIT_MS - 100 && waited <= LOAD_LIMIT_MS + MAX_STEP_MS, `timed out after ${waited} ms`)
    const rungs = lines.filter((e) => e.params.msg.startsWith('hls recover')).map((e) => e.params.msg)
    assert.deepEqual(rungs, ['hls recover network #1 (immediate)'])
    assert.equal(events.filter((e) => e.name === 'refreshPlayer').length, 0)
  }

  // A media playlist or segments that keep failing: a restart at once, one after 3 s, one fresh
  // playlist after 8 s, whose load fails once more and ends it with the network-error text.
  function endsByLadder(events, text, upstream, fresh) {
    assert.equal(text, NETWORK_ERROR)
    const rungs = events.filter((e) => e.name === 'log' && e.params.msg.startsWith('hls recover'))
    assert.deepEqual(rungs.map((e) => e.params.msg), [
      'hls recover network #1 (immediate)',
      'hls recover network #2 (3s backoff)',
      'hls recover network #3 (8s backoff -> refreshPlayer)',
    ])
    const [first, second, third] = rungs
    const atOnce = askedAfter(events, upstream, first.i)[0]
    assert.ok(atOnce && atOnce.at - first.at < RETRY_AFTER_MS, 'the first rung asks again at once')
    const retried = askedAfter(events, upstream, second.i)[0]
    assert.ok(retried && retried.at - second.at >= RETRY_AFTER_MS, 'the second rung asks again after 3 s')
    const refreshes = events.filter((e) => e.name === 'refreshPlayer')
    assert.equal(refreshes.length, 1)
    const [refresh] = refreshes
    assert.ok(refresh.i > third.i && refresh.at - third.at >= REFRESH_AFTER_MS, 'the third rung asks for a fresh playlist after 8 s')
    assert.deepEqual(askedAfter(events, upstream, third.i, refresh.i), [], 'nothing is asked for while the refresh waits')
    // The fresh playlist is loaded, and its load meets the fault once more.
    assert.ok(events.some((e) => e.upstream === fresh[0] && e.i > refresh.i), `the fresh address ${fresh[0]} was not loaded`)
    assert.ok(askedAfter(events, upstream, refresh.i).length > 0, 'the fresh load never asked for the failing upstream')
  }

  describe('the fault rows, in one tab', () => {
    // The tab is closed, with its check for page errors, once the rows are done.
    after(async () => {
      await tab?.close()
    })
    let serial = 0
    for (const row of rows) {
      const ending = row.ends === 'timeout' ? 'the timeout text at the load limit' : 'the network-error text after the ladder'
      test(`${row.name}: the player ends in ${ending}, with its retry; the chat goes on`, async () => {
        const n = `fault${++serial}`
        const { m3u8, upstream } = await row.setup(n)
        const h = await sharedTab()
        const { from, fresh } = await climb(h, m3u8)
        const events = await timeline(h, from)
        const text = await errorText(h).innerText()
        try {
          if (row.ends === 'timeout') endsByTimeout(events, text)
          else endsByLadder(events, text, upstream, fresh)
          assert.deepEqual(events.filter((e) => e.name === 'error').map((e) => e.params.msg), [], 'the page reported errors')
        } catch (e) {
          throw new Error(`${e.message}\nends in "${text}"; the page's timeline:\n${described(events)}`, { cause: e })
        }
        assert.equal(await h.page.locator('.player-root .loading-overlay').count(), 0, 'the spinner stays beside the error')
        assert.equal(await h.page.locator('.player-root .retry-btn').count(), 1)
        // The rest of the page goes on: a chat line arrives and is shown, the input takes text.
        await h.dispatch('chat', [chatItem(serial, { messageHtml: `still chatting ${n}` })])
        await h.page.locator('.msg', { hasText: `still chatting ${n}` }).waitFor({ timeout: 5000 })
        assert.equal(await h.page.locator('#chat-input').isEditable(), true)
        // The proxy named the failure in its log, once for each address that failed however often
        // the player asked for it.
        const log = await bootLog()
        const named = log.split('\n').filter((l) => l.includes(' proxy: ') && l.includes(` ${upstream}`))
        const urls = named.map((l) => l.split(' ')[4])
        assert.ok(named.length > 0, `no line names ${upstream}:\n${log}`)
        assert.equal(new Set(urls).size, urls.length, `an address named twice:\n${named.join('\n')}`)
        assert.ok(!log.includes('token='), log)
        // Retry starts over with the spinner (the next row's load replaces it).
        await h.page.locator('.player-root .retry-btn').click()
        await h.page.locator('.player-root .loading-overlay').waitFor()
      })
    }
  })

  // Each segment answers 503 once, then its bytes: the player's retry of the same address must
  // reach the proxy again (an error answer the web view kept would answer it instead).
  test('segments that each answer 503 once are played past, without an overlay', async () => {
    const s = await control('POST', 'hls/stream', { name: 'onceBusy', live: 8, ads: 0, window: 4 })
    for (const u of s.live) await control('POST', 'route', { method: 'GET', path: new URL(u).pathname, once: true, status: 503, body: 'busy' })
    const h = await browser.openPage()
    await h.openChannel('testchan')
    await h.dispatch('config', signedIn({ proxyBase: browser.url.replace(/\/$/, '') }))
    await h.dispatch('stream', liveStream())
    await h.dispatch('player.load', { channel: 'testchan', lowLatency: true, m3u8: s.master })
    await until(h, 'the picture moving past the failed segments', () =>
      h.page.evaluate(() => (document.querySelector('.player-root video')?.currentTime ?? 0) > 2), 30000)
    assert.equal(await errorText(h).count(), 0)
    const busy = (await bootLog()).split('\n').filter((l) => l.includes('/onceBusy/') && l.includes('answered 503'))
    assert.ok(busy.length > 0, await bootLog())
    await h.close()
  })
})
