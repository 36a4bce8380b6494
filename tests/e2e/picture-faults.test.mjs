// Pictures (emotes, badges, avatars, stream previews, box art) are loaded by the page itself from
// their hosts, not through the native side. For a picture host that refuses, stays silent,
// answers an error status or sends bytes that are no image, in Chromium: the follow rows, the
// browse cards and the chat lines keep their text and their layout (the same boxes as with
// pictures that load), no broken-image icon is left drawn, nothing waits on the pictures, and
// the page notes each failing host once per page load with its "log" command.
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { after, before, describe, test } from 'node:test'
import { chatItem, followItem } from './harness.mjs'
import { logLines, signedIn, until, useBrowser } from './fixtures.mjs'

// A picture host on 127.0.0.1 (the only host the browser reaches) that answers as `answer` says.
async function pictureHost(answer) {
  const held = []
  const server = createServer((req, res) => {
    if (answer === 'silent') {
      held.push(res)
      return
    }
    if (answer === 'status') {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found')
      return
    }
    res.writeHead(200, { 'Content-Type': 'image/png', 'Cache-Control': 'no-store' }).end('these bytes are no picture')
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const base = `http://127.0.0.1:${server.address().port}`
  return {
    base,
    close: () =>
      new Promise((resolve) => {
        for (const res of held) res.destroy()
        server.close(resolve)
        server.closeAllConnections?.()
      }),
  }
}

// A port nothing listens on: a host that refuses.
async function refusedBase() {
  const server = createServer()
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()
  await new Promise((resolve) => server.close(resolve))
  return `http://127.0.0.1:${port}`
}

const cases = [
  { name: 'loads', fails: false },
  { name: 'refuses', fails: true },
  { name: 'stays silent', fails: false, silent: true },
  { name: 'answers 404', fails: true },
  { name: 'sends a broken image', fails: true },
]

// Every picture of the page that failed and is still drawn: a broken-image icon, over or beside
// the text.
const brokenDrawn = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('img')]
      .filter((img) => img.getAttribute('src') && img.complete && img.naturalWidth === 0)
      .filter((img) => img.getClientRects().length > 0 && getComputedStyle(img).visibility !== 'hidden')
      .map((img) => `${img.className || img.parentElement?.className}: ${img.getAttribute('src')}`),
  )

const boxOf = async (locator) => {
  const b = await locator.boundingBox()
  return b && { w: Math.round(b.width), h: Math.round(b.height) }
}

// Boxes the same as the baseline's, to the pixel: a box's height is rounded from fractions that
// the text's own layout moves by a fraction of a pixel from one page to the next (seen at 91 and
// 92 px for one row on a busy machine), while a broken picture or a lost box moves it by many.
function assertSameBoxes(actual, expected, what) {
  assert.deepEqual(Object.keys(actual), Object.keys(expected), what)
  for (const [name, box] of Object.entries(expected)) {
    const got = actual[name]
    const near = got && Math.abs(got.w - box.w) <= 1 && Math.abs(got.h - box.h) <= 1
    assert.ok(near, `${what}: ${name} ${JSON.stringify(got)} against ${JSON.stringify(box)}`)
  }
}

describe('picture hosts that fail', () => {
  const browser = useBrowser()
  const bases = {}
  const hosts = []
  before(async () => {
    bases.refuses = await refusedBase()
    for (const [name, answer] of [['stays silent', 'silent'], ['answers 404', 'status'], ['sends a broken image', 'broken']]) {
      const host = await pictureHost(answer)
      hosts.push(host)
      bases[name] = host.base
    }
  })
  after(async () => {
    for (const host of hosts) await host.close()
  })

  // What each view looks like with pictures that load, to hold the others to.
  const baseline = {}

  for (const c of cases) {
    test(`a picture host that ${c.name}: rows, cards and chat lines stay readable and in place`, async () => {
      const h = await browser.openPage()
      const { page } = h
      // The healthy pictures come from the page's own server; the others from the host at fault.
      const base = c.name === 'loads' ? new URL(browser.url).origin : bases[c.name]
      const pic = (what) => `${base}/img/${what}.png`
      const host = new URL(base).host
      // Every picture has loaded or failed (a silent host's stay on their way).
      const settle = async () => {
        if (c.silent) await page.waitForTimeout(300)
        else await page.waitForFunction(() => [...document.querySelectorAll('img')].every((i) => i.complete))
      }

      // The followed list: a live row (its preview, then its profile picture, then its initials)
      // and an offline one, and the viewer's own picture in the header.
      await h.dispatch('config', signedIn())
      await h.dispatch('follows', {
        channels: [
          followItem('alpha', 'Alpha', true, 10, { thumbnailUrl: pic('alpha-live'), profileImageUrl: pic('alpha') }),
          followItem('omega', 'Omega', false, 0, { profileImageUrl: pic('omega') }),
        ],
        count: 2,
        user: { displayName: 'Viewer One', profileImageUrl: pic('me') },
      })
      await page.locator('.follow-row', { hasText: 'Omega' }).waitFor({ timeout: 2000 })
      await settle()
      const rows = page.locator('.follow-row')
      assert.deepEqual(await rows.allInnerTexts().then((t) => t.map((s) => s.includes('Alpha') || s.includes('Omega'))), [true, true])
      const follows = {
        live: await boxOf(rows.nth(0)),
        offline: await boxOf(rows.nth(1)),
        livePic: await boxOf(rows.nth(0).locator('.pic')),
        header: await boxOf(page.locator('.profile-header')),
      }
      assert.deepEqual(await brokenDrawn(page), [], 'the followed list')

      // Browse: a category's box art, then a stream card's preview and the streamer's picture.
      await page.locator('.nav-btn', { hasText: 'Просмотр' }).click()
      await h.waitForCommand('browseCategories')
      await h.dispatch('browse.categories', {
        append: false,
        cursor: null,
        categories: [{ boxArtUrl: pic('art-{width}x{height}'), displayName: 'Chess', id: 'g1', name: 'chess', tags: ['Strategy'], viewersCount: 1200 }],
      })
      await page.locator('.category-card', { hasText: 'Chess' }).waitFor({ timeout: 2000 })
      await page.getByRole('button', { name: 'Прямой эфир' }).click()
      await h.dispatch('browse.streams', {
        append: false,
        cursor: null,
        streams: [{
          displayName: 'Anna', duration: '2h', gameId: '1', gameName: 'Chess', id: 's1', language: 'en', login: 'anna',
          profileImageUrl: pic('anna'), startedAt: '2026-12-15T10:00:00Z', tags: ['Cozy'], thumbnailUrl: pic('anna-{width}x{height}'),
          title: 'Anna plays chess', viewerCount: 50,
        }],
      })
      const card = page.locator('.stream-card', { hasText: 'Anna plays chess' })
      await card.waitFor({ timeout: 2000 })
      await settle()
      const cardText = await card.innerText()
      for (const word of ['Anna plays chess', 'Anna', 'В ЭФИРЕ']) assert.ok(cardText.includes(word), cardText)
      const browse = { card: await boxOf(card), thumb: await boxOf(card.locator('.thumb')), body: await boxOf(card.locator('.stream-body')) }
      assert.deepEqual(await brokenDrawn(page), [], 'the browse card')

      // A channel's chat: a line with a badge and an emote between words, and a line after it.
      await page.locator('.nav-btn', { hasText: 'Главная' }).click()
      await h.openChannel('testchan')
      await h.dispatch('chat', [
        chatItem(1, {
          badgesHtml: `<img class='badge' src='${pic('badge-mod')}' alt='moderator' title='moderator' />`,
          messageHtml: `hello <img class="emote" src="${pic('emote-kappa')}" alt="Kappa" /> there`,
        }),
      ])
      const line = page.locator('.msg', { hasText: 'hello' })
      await line.waitFor({ timeout: 2000 })
      await settle()
      await h.dispatch('chat', [chatItem(2, { messageHtml: 'next line' })])
      // Nothing holds the chat up: the next line is drawn and followed at once.
      await page.locator('.msg', { hasText: 'next line' }).waitFor({ timeout: 2000 })
      await page.waitForFunction(() => {
        const list = document.querySelector('#chat-container')
        return list.scrollHeight - list.scrollTop - list.clientHeight < 2
      })
      const text = await line.innerText()
      assert.match(text, /User1/)
      assert.match(text, c.fails ? /hello\s*Kappa\s*there/ : /hello\s.*there/)
      const chat = { line: await boxOf(line) }
      assert.deepEqual(await brokenDrawn(page), [], 'the chat line')
      assert.equal(await page.locator('#chat-input').isEditable(), true)

      const shapes = { follows, browse, chat }
      if (c.name === 'loads') {
        Object.assign(baseline, shapes)
      } else {
        assertSameBoxes(shapes.follows, baseline.follows, 'the followed list moved')
        assertSameBoxes(shapes.browse, baseline.browse, 'the browse card moved')
        // A failed emote reads as its code, which takes no more height than the picture.
        assert.equal(shapes.chat.line.w, baseline.chat.line.w)
        assert.ok(shapes.chat.line.h <= baseline.chat.line.h, `${shapes.chat.line.h} > ${baseline.chat.line.h}`)
      }

      // One line names a failing host, however many of its pictures failed; none for the rest.
      const noted = (await logLines(h)).filter((m) => m.startsWith('picture failed: '))
      if (c.fails) {
        assert.equal(noted.length, 1, noted.join('\n'))
        assert.match(noted[0], new RegExp(`^picture failed: ${host.replace(/[.]/g, '\\.')} \\(${base.replace(/[.]/g, '\\.')}/img/`))
      } else {
        assert.deepEqual(noted, [])
      }
      await h.close()
    })
  }
})
