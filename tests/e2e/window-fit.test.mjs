// What a resized or narrow window does to the page: the mini player stays inside it, long error
// texts wrap in full below the top bar, and long names are cut so what stands beside them stays
// in view.
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { chatItem, followItem } from './harness.mjs'
import { liveStream, signedIn, signedOut, useBrowser } from './fixtures.mjs'
import { box, settled } from './styles-support.mjs'

const NARROW = { width: 360, height: 640 }
// An answer the service gave as it stands: a status and its JSON body, one long unbroken run in it.
const LONG_ERROR = `gql 503: ${JSON.stringify({
  errors: [{ message: 'service unavailable', path: ['streamPlaybackAccessToken'],
    extensions: { code: 'UNAVAILABLE', requestId: 'r'.repeat(120) } }],
})}`.padEnd(300, '}')
const LONG_NAME = 'W'.repeat(80)

// Whether the text of `locator` is laid out whole: not wider than its own box, no line cut off.
async function wholeText(locator) {
  return locator.evaluate((el) => el.scrollWidth <= el.clientWidth && el.scrollHeight <= el.clientHeight + 1)
}

function inside(b, viewport, what) {
  assert.ok(b.x >= 0 && b.y >= 0 && b.x + b.width <= viewport.width && b.y + b.height <= viewport.height,
    `${what} ${JSON.stringify(b)} is inside ${viewport.width}x${viewport.height}`)
}

describe('the page in a resized or narrow window', () => {
  const browser = useBrowser()

  test('the mini player stays inside the window on every resize', async () => {
    const h = await browser.openPage({ viewport: { width: 420, height: 800 } })
    await h.openChannel('testchan')
    await h.dispatch('stream', liveStream())
    const root = h.page.locator('.player-root')
    await h.page.locator('.player-root .loading-overlay').waitFor()
    // The channel view slides in with a transform, and a fixed box inside a transformed one is
    // placed against it: measured before the slide ends, the mini player sits a pixel lower.
    await settled(h.page)
    const start = await box(root)
    await h.page.mouse.move(start.x + start.width / 2, start.y + 12)
    await h.page.mouse.down()
    await h.page.mouse.move(start.x + start.width / 2, start.y + 100, { steps: 4 })
    await h.page.mouse.up()
    await h.page.locator('.player-root.mini').waitFor()
    assert.deepEqual(await box(root), { x: 240, y: 610, width: 168, height: 94 })

    for (const viewport of [{ width: 320, height: 480 }, { width: 200, height: 260 }, { width: 360, height: 640 }]) {
      await h.page.setViewportSize(viewport)
      // The resize reaches the page a frame later; wait for it inside, then let the check below
      // say where it was when it is not.
      await h.page.waitForFunction(([w, hgt]) => {
        const r = document.querySelector('.player-root.mini')?.getBoundingClientRect()
        return r && r.left >= 0 && r.top >= 0 && r.right <= w && r.bottom <= hgt
      }, [viewport.width, viewport.height], { timeout: 2000 }).catch(() => {})
      inside(await box(root), viewport, 'the mini player')
    }
    // Still a working mini player: it leaves mini mode and the top bar is back.
    await h.page.locator('.mini-expand').click()
    await h.page.locator('.player-root.mini').waitFor({ state: 'detached' })
    await h.close()
  })

  test('a 300-character player error wraps in full inside the window at 360 px, below the top bar', async () => {
    assert.equal(LONG_ERROR.length, 300)
    const h = await browser.openPage({ viewport: NARROW })
    await h.openChannel('testchan')
    await h.dispatch('stream', liveStream())
    await h.dispatch('player.error', { message: LONG_ERROR })
    const text = h.page.locator('.error-overlay .error-text')
    await text.waitFor()
    await settled(h.page)
    assert.equal(await text.innerText(), LONG_ERROR)
    assert.ok(await wholeText(text), 'no part of the error is cut off')
    const t = await box(text)
    inside(t, NARROW, 'the error')
    const player = await box(h.page.locator('.player-root'))
    assert.ok(t.y >= player.y && t.y + t.height <= player.y + player.height, 'the error is inside the player')
    const retry = await box(h.page.locator('.retry-btn'))
    assert.ok(retry.y + retry.height <= player.y + player.height, 'the retry button is inside the player')
    const bar = await box(h.page.locator('.top-bar'))
    assert.ok(t.y >= bar.y + bar.height, `the error ${JSON.stringify(t)} starts below the top bar ${JSON.stringify(bar)}`)
    const controls = await box(h.page.locator('.bottom-bar'))
    assert.ok(retry.y + retry.height <= controls.y, `the retry button ${JSON.stringify(retry)} is above the controls ${JSON.stringify(controls)}`)
    await h.screenshot('window-fit-player-error.png')
    await h.close()
  })

  test('a long sign-in error wraps in full inside the window at 360 px', async () => {
    const h = await browser.openPage({ viewport: NARROW })
    await h.dispatch('config', signedOut())
    await h.dispatch('auth', { error: LONG_ERROR, phase: 'error' })
    const text = h.page.locator('.error-card .error-text')
    await text.waitFor()
    await settled(h.page)
    assert.equal(await text.innerText(), LONG_ERROR)
    assert.ok(await wholeText(text), 'no part of the error is cut off')
    inside(await box(text), NARROW, 'the error')
    inside(await box(h.page.locator('.gate-card')), NARROW, 'the card')
    await h.screenshot('window-fit-gate-error.png')
    await h.close()
  })

  // Each view with an 80-character unbroken name in it: the name is cut with an ellipsis and
  // carries the whole text as its tooltip, and what stands beside it stays in the window.
  const longNames = [
    {
      view: 'followed list',
      async open(h) {
        await h.dispatch('config', signedIn())
        await h.dispatch('follows', { channels: [followItem('longone', LONG_NAME, true, 10)], count: 1, user: null })
        return { name: h.page.locator('.follow-row .follow-name'), beside: h.page.locator('.follow-row .follow-status.live') }
      },
    },
    {
      view: 'search rows',
      async open(h) {
        await h.dispatch('config', signedIn())
        await h.page.locator('.nav-btn', { hasText: 'Поиск' }).click()
        await h.page.locator('.search-input').fill('w')
        await h.dispatch('search.channels', { query: 'w', results: [{ displayName: LONG_NAME, id: '1', isLive: true,
          login: LONG_NAME.toLowerCase(), title: 'Blitz', viewerCount: 3 }] })
        return { name: h.page.locator('.search-row .hit-name'), beside: h.page.locator('.search-row .hit-live') }
      },
    },
    {
      view: 'category detail',
      async open(h) {
        await h.dispatch('config', signedIn())
        await h.page.locator('.nav-btn', { hasText: 'Просмотр' }).click()
        await h.dispatch('browse.categories', { append: false, cursor: null,
          categories: [{ boxArtUrl: '', displayName: LONG_NAME, id: 'g1', name: 'long', tags: ['IRL'], viewersCount: 2500 }] })
        await h.page.locator('.category-card').click()
        return { name: h.page.locator('.category-detail .detail-name'), beside: h.page.locator('.category-detail .detail-viewers') }
      },
    },
    {
      view: 'mention suggestions',
      async open(h) {
        await h.openChannel('somechan')
        await h.dispatch('chat', [chatItem(1, { username: LONG_NAME.toLowerCase(), displayName: LONG_NAME })])
        await h.page.locator('#chat-input').click()
        await h.page.keyboard.type('@ww')
        return { name: h.page.locator('.user-suggest .suggest-name'), beside: h.page.locator('.user-suggest .role-tag') }
      },
    },
    {
      view: 'reward cards',
      async open(h) {
        await h.openChannel('somechan')
        await h.dispatch('rewards', { balance: 500, channelId: '42', subEmotes: [], rewards: [
          { id: 'r1', title: LONG_NAME, cost: 100, is_enabled: true, is_paused: false, is_in_stock: true },
          { id: 'r2', title: 'Hydrate', cost: 200, is_enabled: true, is_paused: false, is_in_stock: true }] })
        await h.page.locator('.points-chip').click()
        const card = h.page.locator('.reward-card', { hasText: 'WWW' })
        return { name: card.locator('.reward-title'), beside: card.locator('.reward-cost') }
      },
    },
  ]
  for (const c of longNames) {
    test(`${c.view}: an 80-character name is cut with an ellipsis and leaves what is beside it in view`, async () => {
      const h = await browser.openPage({ viewport: NARROW })
      const { name, beside } = await c.open(h)
      await name.first().waitFor()
      await settled(h.page)
      inside(await box(beside), NARROW, `"${await beside.innerText()}"`)
      inside(await box(name), NARROW, 'the name')
      assert.ok(!(await wholeText(name)), 'the name is cut')
      assert.equal(await name.evaluate((el) => getComputedStyle(el).textOverflow), 'ellipsis')
      assert.equal(await name.getAttribute('title'), LONG_NAME, 'the whole name is the tooltip')
      await h.close()
    })
  }

  test('a refused redemption says so without covering the text field being used', async () => {
    const h = await browser.openPage({ viewport: NARROW })
    await h.openChannel('somechan')
    await h.dispatch('rewards', { balance: 5000, channelId: '42', subEmotes: [], rewards: [
      { id: 'say', title: 'Say it', prompt: 'Your words on stream', cost: 10, is_enabled: true, is_paused: false,
        is_in_stock: true, require_user_input: true }] })
    await h.page.locator('.points-chip').click()
    await h.page.locator('.reward-card', { hasText: 'Say it' }).click()
    const field = h.page.locator('.detail-input')
    await field.fill('hello')
    await h.page.locator('.sheet-redeem').click()
    await h.dispatch('rewards.redeemed', { error: 'Недостаточно баллов', rewardId: 'say', success: false })
    const banner = h.page.locator('.status-banner.error', { hasText: 'Недостаточно баллов' })
    await banner.waitFor()
    await settled(h.page)
    const [b, f] = [await box(banner), await box(field)]
    const overlap = b.x < f.x + f.width && f.x < b.x + b.width && b.y < f.y + f.height && f.y < b.y + b.height
    assert.ok(!overlap, `the banner ${JSON.stringify(b)} leaves the field ${JSON.stringify(f)} free`)
    inside(b, NARROW, 'the banner')
    await field.click()
    assert.equal(await field.evaluate((el) => document.activeElement === el), true, 'the field takes the pointer')
    await h.close()
  })
})
