// What the viewer sees when an upstream of the media proxy fails, in Chromium with real hls.js,
// through the program's own local server and media proxy route against the fake service: the
// master playlist, a media playlist and the segments, each refused, silent past the proxy's
// limit, answering an error status, and sending a body that is no playlist or is cut short. A
// lasting fault climbs the player's recovery ladder (across the one refresh it asks the native
// side for) and ends in the error overlay with its retry button; a fault of one segment, once,
// is played past. The chat and the rest of the page go on either way. What the proxy answers
// and logs for each of these is held row by row by tests/integration/app/proxy_faults_test.cpp.
// The page's own timers run on the browser's controllable clock, moved on only while no request
// is under way, so no backoff is waited for in real time.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { mkdtemp, readFile, rm } from 'node:fs/promises'
import { createServer } from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import { after, describe, test } from 'node:test'
import { chatItem, pageDir } from './harness.mjs'
import { liveStream, logLines, signedIn, until, useBrowser } from './fixtures.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const serverBinary = process.env.QEL_PAGE_PROXY_SERVER
// The proxy's upstream limit here: shorter than the player's own loading limits, so the player
// meets the proxy's answer to a silent upstream rather than its own time-out.
const UPSTREAM_LIMIT_MS = 400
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
const FATAL_ERROR = 'Трансляция недоступна или завершена'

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
  const rows = [
    { name: 'master playlist refused', setup: async (n) => {
      const url = `https://localhost:${await closedPort()}/api/channel/hls/${n}.m3u8`
      return { m3u8: `${url}?token=t`, upstream: url }
    } },
    ...[['silent', faults.silent], ['error status', faults.status], ['not a playlist', faults.notPlaylist], ['cut', faults.cutPlaylist]].map(
      ([fault, answer]) => ({ name: `master playlist ${fault}`, setup: async (n) => {
        const p = `/api/channel/hls/${n}.m3u8`
        await route(p, answer)
        return { m3u8: `${origin}${p}?token=t`, upstream: `${origin}${p}` }
      } })),
    { name: 'media playlist refused', setup: async (n) => {
      const url = `https://localhost:${await closedPort()}/v1/playlist/${n}.m3u8`
      await route(`/api/channel/hls/${n}.m3u8`, { body: master(url) })
      return { m3u8: `${origin}/api/channel/hls/${n}.m3u8`, upstream: url }
    } },
    ...[['silent', faults.silent], ['error status', faults.status], ['not a playlist', faults.notPlaylist], ['cut', faults.cutPlaylist]].map(
      ([fault, answer]) => ({ name: `media playlist ${fault}`, setup: async (n) => {
        const p = `/v1/playlist/${n}.m3u8`
        await route(`/api/channel/hls/${n}.m3u8`, { body: master(`${origin}${p}`) })
        await route(p, answer)
        return { m3u8: `${origin}/api/channel/hls/${n}.m3u8`, upstream: `${origin}${p}` }
      } })),
    { name: 'segments refused', setup: async (n) => {
      const base = `https://localhost:${await closedPort()}/v1/segment/${n}`
      await route(`/api/channel/hls/${n}.m3u8`, { body: master(`${origin}/v1/playlist/${n}.m3u8`) })
      await route(`/v1/playlist/${n}.m3u8`, { body: media([0, 1, 2, 3].map((i) => `${base}/${i}.ts`)) })
      return { m3u8: `${origin}/api/channel/hls/${n}.m3u8`, upstream: `${base}/` }
    } },
    ...[['silent', faults.silent], ['silent after its first bytes', faults.silentSegment], ['error status', faults.status], ['cut', faults.cutSegment]].map(
      ([fault, answer]) => ({ name: `segments ${fault}`, setup: async (n) => {
        const base = `/v1/segment/${n}`
        await route(`/api/channel/hls/${n}.m3u8`, { body: master(`${origin}/v1/playlist/${n}.m3u8`) })
        await route(`/v1/playlist/${n}.m3u8`, { body: media([0, 1, 2, 3].map((i) => `${origin}${base}/${i}.ts`)) })
        for (const i of [0, 1, 2, 3]) await route(`${base}/${i}.ts`, answer)
        return { m3u8: `${origin}/api/channel/hls/${n}.m3u8`, upstream: `${origin}${base}/` }
      } })),
  ]

  const errorText = (h) => h.page.locator('.player-root .error-overlay .error-text')

  // Plays the channel, answering each refresh the ladder asks for as the native side does, and
  // moving the page's clock on while nothing is on its way, until the overlay has stood through
  // `holdMs` more of page time. Gives the refreshes asked for.
  async function climb(h, m3u8, holdMs = 10000) {
    let inFlight = 0
    h.page.on('request', () => inFlight++)
    h.page.on('requestfinished', () => inFlight--)
    h.page.on('requestfailed', () => inFlight--)
    await h.page.clock.install()
    await h.openChannel('testchan')
    await h.dispatch('config', signedIn({ proxyBase: browser.url.replace(/\/$/, '') }))
    await h.dispatch('stream', liveStream())
    await h.dispatch('player.load', { channel: 'testchan', lowLatency: true, m3u8 })
    let refreshes = 0
    let shownAt = null
    let pageTime = 0
    await until(
      h,
      'the error overlay, for good',
      async () => {
        const asked = (await h.commands()).filter((c) => c.name === 'refreshPlayer').length
        if (asked > refreshes) {
          refreshes = asked
          await h.dispatch('player.load', { channel: 'testchan', lowLatency: true, m3u8: `${m3u8}${m3u8.includes('?') ? '&' : '?'}n=${asked}` })
          shownAt = null
          return false
        }
        if ((await errorText(h).count()) > 0) {
          shownAt ??= pageTime
          if (pageTime - shownAt >= holdMs) return true
        } else {
          shownAt = null
        }
        if (inFlight <= 0) {
          await h.page.clock.fastForward(1000)
          pageTime += 1000
        }
        return false
      },
      90000,
    )
    return refreshes
  }

  let serial = 0
  for (const row of rows) {
    test(`${row.name}: the player ends in its error overlay with its retry; the chat goes on`, async (t) => {
      const n = `fault${++serial}`
      const { m3u8, upstream } = await row.setup(n)
      const h = await browser.openPage()
      const refreshes = await climb(h, m3u8)
      const text = await errorText(h).innerText()
      assert.ok([NETWORK_ERROR, TIMEOUT_ERROR, FATAL_ERROR].includes(text), text)
      t.diagnostic(`ends in "${text}" after ${refreshes} refresh(es)`)
      assert.ok(refreshes <= 1, `${refreshes} refreshes asked for:\n${(await logLines(h)).join('\n')}`)
      assert.equal(await h.page.locator('.player-root .loading-overlay').count(), 0, 'the spinner stays beside the error')
      assert.equal(await h.page.locator('.player-root .retry-btn').count(), 1)
      // The rest of the page goes on: a chat line arrives and is shown, the input takes text.
      await h.dispatch('chat', [chatItem(1, { messageHtml: 'still chatting' })])
      await h.page.locator('.msg', { hasText: 'still chatting' }).waitFor({ timeout: 5000 })
      assert.equal(await h.page.locator('#chat-input').isEditable(), true)
      // The proxy named the failure in its log, once for each address that failed however often
      // the player asked for it.
      const log = await bootLog()
      const named = log.split('\n').filter((l) => l.includes(' proxy: ') && l.includes(` ${upstream}`))
      const urls = named.map((l) => l.split(' ')[4])
      assert.ok(named.length > 0, `no line names ${upstream}:\n${log}`)
      assert.equal(new Set(urls).size, urls.length, `an address named twice:\n${named.join('\n')}`)
      assert.ok(!log.includes('token='), log)
      // Retry starts over with the spinner.
      await h.page.locator('.player-root .retry-btn').click()
      await h.page.locator('.player-root .loading-overlay').waitFor()
      await h.page.clock.resume()
      await h.close()
    })
  }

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
