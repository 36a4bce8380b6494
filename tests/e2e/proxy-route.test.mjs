// Playback through the program's own local server and media proxy route (not the stand-in the
// other player tests use), against the fake service's HLS host whose media playlist writes its
// entries relative to itself. The player must resolve them against the upstream playlist, so
// that they reach the proxy as the upstream URLs the proxy resolved and remembered.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, describe, test } from 'node:test'
import { pageDir } from './harness.mjs'
import { signedIn, useBrowser } from './fixtures.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const serverBinary = process.env.QEL_PAGE_PROXY_SERVER

// Starts a child that prints one JSON line when ready; the child ends when its stdin closes.
async function startChild(command, args) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] })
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

describe('playback through the real local proxy', { skip: serverBinary ? false : 'the local server was not built' }, () => {
  let fake
  let server
  let fakeBase
  // The tabs load the page from the program's own server, which relays to the fake.
  const browser = useBrowser(async () => {
    fake = await startChild(process.execPath, [path.join(here, '..', 'fake-service', 'fake.js')])
    fakeBase = `http://127.0.0.1:${fake.ready.http}/__fake`
    server = await startChild(serverBinary, [pageDir, fake.ready.ca, 'localhost'])
    return { url: `http://127.0.0.1:${server.ready.port}/` }
  })
  after(async () => {
    await server?.close()
    await fake?.close()
  })

  const control = async (method, name, body) => {
    const r = await fetch(`${fakeBase}/${name}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    return r.json()
  }

  test('a media playlist of relative entries plays, and its advertising break is never fetched', async () => {
    const s = await control('POST', 'hls/stream', { name: 'relpage', relative: true, live: 6, ads: 2, ad_after: 2 })
    await control('DELETE', 'requests')
    const h = await browser.openPage()
    const proxyBase = `http://127.0.0.1:${server.ready.port}`
    await h.openChannel('testchan')
    await h.dispatch('config', signedIn({ proxyBase }))
    await h.dispatch('stream', { live: true, title: 'Relative', userName: 'testchan', startedAt: new Date().toISOString() })
    await h.dispatch('player.load', { channel: 'testchan', lowLatency: true, m3u8: s.master })
    // Well into the programme after the break.
    await h.page.waitForFunction(() => (document.querySelector('.player-root video')?.currentTime ?? 0) > 3, null, {
      timeout: 30000,
    })
    assert.equal(await h.page.locator('.player-root .error-overlay').count(), 0)

    const seen = (await control('GET', 'requests')).map((r) => r.path)
    const livePaths = s.live.map((u) => new URL(u).pathname)
    const adPaths = s.ads.map((u) => new URL(u).pathname)
    assert.ok(livePaths.slice(0, 4).every((p) => seen.includes(p)), `programme segments fetched: ${seen.join(' ')}`)
    assert.deepEqual(seen.filter((p) => adPaths.includes(p)), [], 'an advertising segment went upstream')
    await h.close()
  })
})
