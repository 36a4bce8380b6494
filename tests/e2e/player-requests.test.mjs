// What the player asks for on the way to the first picture, in Chromium with real hls.js
// against the test channel: every playlist and segment of a fresh load is asked for once, and
// the first media playlist is already the one of the quality the viewer chose before.
import assert from 'node:assert/strict'
import { after, describe, test } from 'node:test'
import { MASTER_URL, makeChannel } from './hls-upstream.mjs'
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
      // What the page asks for, aborted requests included, in the order it asks.
      const asked = []
      const h = await browser.openPage({
        onPage: (page) =>
          page.on('request', (r) => {
            const u = new URL(r.url())
            if (u.pathname === '/proxy') asked.push(u.searchParams.get('url'))
          }),
      })
      await h.page.evaluate(([key, value]) => {
        if (value === null) localStorage.removeItem(key)
        else localStorage.setItem(key, value)
      }, [PREFERRED, stored])
      await startPlayer(h, { m3u8: MASTER_URL, proxyBase: browser.url })
      await until(h, 'the picture moving', () =>
        h.page.evaluate(() => (document.querySelector('.player-root video')?.currentTime ?? 0) > 0.3),
      )

      const seen = asked.slice()
      const isSegment = (u) => /\/segment\/[^/]+\/seg\d+\.ts$/.test(u)
      const firstSegment = seen.findIndex(isSegment)
      assert.ok(firstSegment > 0, seen.join('\n'))
      const upToSegment = seen.slice(0, firstSegment + 1)
      const playlists = upToSegment.filter((u) => u.includes('/playlist/'))
      assert.equal(upToSegment.filter((u) => u.startsWith(MASTER_URL)).length, 1, seen.join('\n'))
      assert.equal(playlists.length, 1, `media playlists before the first segment:\n${seen.join('\n')}`)
      if (rendition) {
        assert.ok(playlists[0].includes(`/playlist/${rendition}.m3u8`), seen.join('\n'))
        assert.ok(seen[firstSegment].includes(`/segment/${rendition}/`), seen.join('\n'))
      }
      // No segment was dropped half-way and fetched again before the picture moved.
      const segments = seen.filter(isSegment)
      assert.equal(new Set(segments).size, segments.length, `a segment was fetched twice:\n${seen.join('\n')}`)
      if (stored === '180p') assert.ok((await logLines(h)).includes('applying preferred quality 180p (level #1)'))
      await h.page.evaluate((key) => localStorage.removeItem(key), PREFERRED)
      await h.close()
    })
  }
})
