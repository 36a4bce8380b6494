// What the player asks for on the way to the first picture, in Chromium with real hls.js
// against the test channel: every playlist and segment of a fresh load is asked for once, and
// the first media playlist is already the one of the quality the viewer chose before.
import assert from 'node:assert/strict'
import { after, describe, test } from 'node:test'
import { MASTER_URL, SEGMENT_SECONDS, makeChannel } from './hls-upstream.mjs'
import { logLines, startPlayer, until, useBrowser } from './fixtures.mjs'

const PREFERRED = 'qel_preferred_quality'

describe('requests of a fresh load', () => {
  let channel
  const browser = useBrowser(async () => {
    channel = await makeChannel()
    return { handle: channel.handle }
  })
  after(async () => {
    await channel?.close()
  })

  // Stored choice and the rendition whose playlist must come first (automatic: the player's
  // own pick from its bandwidth estimate).
  const cases = [
    { stored: null, rendition: null },
    { stored: 'auto', rendition: null },
    { stored: '180p', rendition: '180p' },
    { stored: '360p', rendition: '360p' },
  ]
  for (const { stored, rendition } of cases) {
    test(`stored quality ${stored ?? 'none'}: one playlist request each up to the first segment${rendition ? `, of ${rendition}` : ''}`, async () => {
      channel.restart()
      // What the page asks for, aborted requests included, in the order it asks, with when
      // each was asked and how it ended.
      const asked = []
      const t0 = Date.now()
      const h = await browser.openPage({
        onPage: (page) => {
          const mine = new Map()
          page.on('request', (r) => {
            const u = new URL(r.url())
            if (u.pathname !== '/proxy') return
            const entry = { url: u.searchParams.get('url'), at: Date.now() - t0, answered: null, end: null, failed: null }
            mine.set(r, entry)
            asked.push(entry)
          })
          page.on('response', (r) => {
            const e = mine.get(r.request())
            if (e) e.answered = Date.now() - t0
          })
          page.on('requestfinished', (r) => {
            const e = mine.get(r)
            if (e) e.end = Date.now() - t0
          })
          page.on('requestfailed', (r) => {
            const e = mine.get(r)
            if (e) e.failed = r.failure()?.errorText ?? 'failed'
          })
        },
      })
      await h.page.evaluate(([key, value]) => {
        if (value === null) localStorage.removeItem(key)
        else localStorage.setItem(key, value)
      }, [PREFERRED, stored])
      await startPlayer(h, { m3u8: MASTER_URL, proxyBase: browser.url })
      await until(h, 'the picture moving', () =>
        h.page.evaluate(() => (document.querySelector('.player-root video')?.currentTime ?? 0) > 0.3),
      )

      const shown = asked.map((e) => `${e.at} ms ${e.url} ${e.failed ?? (e.end === null ? 'open' : `answered ${e.answered} ms, done ${e.end} ms`)}`)
      const all = shown.join('\n')
      const isSegment = (u) => /\/segment\/[^/]+\/seg\d+\.ts$/.test(u)
      const firstSegment = asked.findIndex((e) => isSegment(e.url))
      assert.ok(firstSegment > 0, all)
      const upToSegment = asked.slice(0, firstSegment + 1)
      assert.equal(upToSegment.filter((e) => e.url.startsWith(MASTER_URL)).length, 1, all)
      const playlists = upToSegment.filter((e) => e.url.includes('/playlist/'))
      assert.ok(playlists.length >= 1, all)
      assert.equal(new Set(playlists.map((e) => e.url)).size, 1, `media playlists of two qualities before the first segment:\n${all}`)
      // A restart of the player's loading aborts the playlist on its way and asks for it again.
      // hls.js itself asks again, and at once, for a live playlist whose answer took longer than
      // a segment (seen on a busy machine): such a refresh follows the answer, at least half
      // a segment after the request before it began.
      for (let i = 0; i < playlists.length; i++) {
        const p = playlists[i]
        assert.equal(p.failed, null, `a media playlist was aborted before the first segment:\n${all}`)
        if (i === 0) continue
        const before = playlists[i - 1]
        assert.ok(before.answered !== null && before.answered <= p.at && p.at - before.at >= SEGMENT_SECONDS * 500,
          `a media playlist was asked again before the first segment, not as a live refresh:\n${all}`)
      }
      if (rendition) {
        assert.ok(playlists[0].url.includes(`/playlist/${rendition}.m3u8`), all)
        assert.ok(asked[firstSegment].url.includes(`/segment/${rendition}/`), all)
      }
      const seen = asked.map((e) => e.url)
      // No segment was dropped half-way and fetched again before the picture moved.
      const segments = seen.filter(isSegment)
      assert.equal(new Set(segments).size, segments.length, `a segment was fetched twice:\n${all}`)
      if (stored === '180p') assert.ok((await logLines(h)).includes('applying preferred quality 180p (level #1)'))
      await h.page.evaluate((key) => localStorage.removeItem(key), PREFERRED)
      await h.close()
    })
  }
})
