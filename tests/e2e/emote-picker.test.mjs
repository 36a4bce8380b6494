import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { useBrowser } from './fixtures.mjs'

// An index the size of a big channel's: a few Twitch categories with thousands of emotes in
// all, and long BTTV and 7TV lists.
function bigIndex() {
  const entry = (provider, code, extra = {}) => ({
    animated: false, code, fallback: `/img/${code}.png`, id: `${provider}-${code}`, locked: false, provider,
    url: `/img/${code}.png`, ...extra,
  })
  const many = (provider, prefix, n, extra) => Array.from({ length: n }, (_, i) => entry(provider, `${prefix}${i}`, extra))
  return {
    twitch: [
      { avatarUrl: null, category: 'Global', emotes: many('twitch', 'Glob', 1500) },
      { avatarUrl: '/img/avatar.png', category: 'Follower', emotes: [
        entry('twitch', 'FollowLocked', { locked: true }), ...many('twitch', 'Fol', 40)] },
      { avatarUrl: null, category: 'Tier 1', emotes: many('twitch', 'Sub', 1200) },
      { avatarUrl: null, category: 'Bits', emotes: many('twitch', 'Bit', 30, { locked: true }) },
      { avatarUrl: null, category: 'Broken', emotes: [entry('twitch', 'Broken', { url: '/missing/Broken.png' })] },
    ],
    bttv: many('bttv', 'Bt', 2000),
    sevenTv: [],
  }
}

async function sendDraft(h) {
  await h.page.locator('.send-btn').click()
  const sends = (await h.commands()).filter((c) => c.name === 'send')
  return sends.at(-1)?.params.text
}

describe('the emote picker', () => {
  const browser = useBrowser()

  test('renders only its window of rows and glides to a category from the rail', async () => {
    const h = await browser.openPage()
    await h.openChannel('somechan')
    await h.page.locator('.emote-btn').click()
    await h.page.getByText('Loading emotes…').waitFor()
    await h.dispatch('emotes.replace', bigIndex())
    await h.page.locator('.emote-cell').first().waitFor()

    const grid = h.page.locator('.emote-grid')
    const box = await grid.boundingBox()
    const rendered = await h.page.locator('.emote-cell').count()
    assert.ok(rendered > 0 && rendered < 120, `${rendered} cells in the document for 2771 Twitch emotes`)
    // The scroll area still has the height of every row: the Follower category comes first.
    const columns = Math.max(1, Math.floor((box.width - 8 + 2) / 60))
    const rowsOf = (n) => Math.ceil(n / columns)
    const expected = 5 * 28 + (rowsOf(41) + rowsOf(1200) + rowsOf(1) + rowsOf(30) + rowsOf(1500)) * 56 + 40
    const spaceHeight = await h.page.locator('.grid-space').evaluate((el) => el.offsetHeight)
    assert.equal(spaceHeight, expected)
    assert.deepEqual(
      await h.page.locator('.grid-header').allInnerTexts().then((t) => t.slice(0, 1)),
      ['FOLLOWER'],
      'Follower first',
    )

    // The rail lists the categories in picker order; Global is last and far down.
    assert.deepEqual(await h.page.locator('.rail-btn').evaluateAll((b) => b.map((x) => x.title)),
      ['Follower', 'Bits', 'Broken', 'Tier 1', 'Global'])
    assert.equal(await h.page.locator('.rail-btn[title="Follower"] img').count(), 1)
    const samples = h.page.evaluate(
      () =>
        new Promise((resolve) => {
          const el = document.querySelector('.emote-grid')
          const seen = []
          const started = performance.now()
          const tick = () => {
            seen.push(el.scrollTop)
            if (performance.now() - started < 3000) requestAnimationFrame(tick)
            else resolve(seen)
          }
          requestAnimationFrame(tick)
        }),
    )
    await h.page.locator('.rail-btn[title="Global"]').click()
    const positions = await samples
    const target = expected - 40 - rowsOf(1500) * 56 - 28
    const final = positions.at(-1)
    const maxScroll = spaceHeight - box.height
    assert.equal(final, Math.min(target, maxScroll))
    const between = positions.filter((p) => p > 0 && p < final)
    assert.ok(between.length >= 3, `a smooth scroll passes through positions on its way: ${between.length}`)
    await h.page.locator('.grid-header', { hasText: 'Global' }).waitFor()
    assert.ok((await h.page.locator('.emote-cell').count()) < 120, 'still only a window after the jump')
    assert.ok(await h.page.locator('.emote-cell[title="Glob0"]').isVisible())
    await h.screenshot('emote-picker.png')
    await h.close()
  })

  test('a channel with no emotes says so once its load has ended; a failed load says why', async () => {
    const h = await browser.openPage()
    await h.openChannel('somechan')
    await h.page.locator('.emote-btn').click()
    const note = h.page.locator('.emote-picker .grid-note')
    assert.equal(await note.innerText(), 'Loading emotes…')
    await h.dispatch('emotes.replace', { bttv: [], sevenTv: [], twitch: [] })
    await note.filter({ hasText: 'No emotes' }).waitFor()
    await h.dispatch('emotes.done', { channel: 'somechan' })
    await h.page.locator('.picker-tab', { hasText: 'BTTV' }).click()
    assert.equal(await note.innerText(), 'No emotes')

    // Open again: a load that could not publish its index tells the page why.
    await h.page.locator('.info-back').click()
    await h.openChannel('otherchan')
    await h.page.locator('.emote-btn').click()
    await note.filter({ hasText: 'Loading emotes…' }).waitFor()
    await h.dispatch('emotes.done', { channel: 'otherchan', error: 'emotes json: invalid UTF-8 byte' })
    await note.filter({ hasText: 'Смайлики не загрузились: emotes json: invalid UTF-8 byte' }).waitFor()
    await h.close()
  })

  test('each tab keeps its scroll position; an empty tab says so', async () => {
    const h = await browser.openPage()
    await h.openChannel('somechan')
    await h.dispatch('emotes.replace', bigIndex())
    await h.page.locator('.emote-btn').click()
    await h.page.locator('.picker-tab', { hasText: 'BTTV' }).click()
    await h.page.locator('.emote-cell[title="Bt0"]').waitFor()
    assert.equal(await h.page.locator('.rail-btn').count(), 0, 'the rail belongs to the Twitch tab')
    await h.page.locator('.emote-grid').evaluate((el) => {
      el.scrollTop = 5600
    })
    await h.page.waitForFunction(() => !document.querySelector('.emote-cell[title="Bt0"]'))
    const cellsThere = () => h.page.locator('.emote-cell').evaluateAll((c) => c.map((x) => x.title).join(' '))
    const there = await cellsThere()

    await h.page.locator('.picker-tab', { hasText: '7TV' }).click()
    await h.page.getByText('No emotes').waitFor()
    await h.page.locator('.picker-tab', { hasText: 'Twitch' }).click()
    await h.page.locator('.emote-cell[title="FollowLocked"]').waitFor()
    assert.equal(await h.page.locator('.emote-grid').evaluate((el) => el.scrollTop), 0)

    await h.page.locator('.picker-tab', { hasText: 'BTTV' }).click()
    await h.page.waitForFunction(() => document.querySelector('.emote-grid').scrollTop === 5600)
    assert.equal(await cellsThere(), there, 'the same emotes are drawn as before the switch')

    // Closing and opening the picker again finds the same place.
    await h.page.locator('.emote-btn').click()
    await h.page.locator('.emote-picker').waitFor({ state: 'hidden' })
    await h.page.locator('.emote-btn').click()
    await h.page.waitForFunction(() => document.querySelector('.emote-grid').scrollTop === 5600)
    await h.close()
  })

  test('a locked emote leaves the draft alone; an unlocked one appends its code and a space', async () => {
    const h = await browser.openPage()
    await h.openChannel('somechan')
    await h.dispatch('emotes.replace', bigIndex())
    await h.page.locator('.emote-btn').click()
    // The viewer can click a locked cell; nothing happens.
    await h.page.locator('.emote-cell[title="FollowLocked"]').click({ force: true })
    assert.equal(await h.page.locator('#chat-input').evaluate((el) => el.textContent), '')
    await h.page.locator('.emote-cell[title="Fol1"]').click()
    await h.page.locator('.emote-cell[title="FollowLocked"]').click({ force: true })
    await h.page.locator('.emote-cell[title="Fol2"]').click()
    assert.ok(await h.page.locator('.emote-picker').isVisible(), 'the picker stays open while picking')
    assert.equal(await sendDraft(h), 'Fol1 Fol2')
    await h.close()
  })

  test('an image that fails to load falls back to its second address', async () => {
    const h = await browser.openPage()
    await h.openChannel('somechan')
    const index = bigIndex()
    index.twitch = [{ avatarUrl: null, category: 'Global', emotes: [
      { animated: false, code: 'Broken', fallback: '/img/fallback.png', id: 'b1', locked: false, provider: 'twitch',
        url: '/missing/Broken.png' }] }]
    await h.dispatch('emotes.replace', index)
    await h.page.locator('.emote-btn').click()
    await h.page.waitForFunction(() => {
      const img = document.querySelector('.emote-cell[title="Broken"] img')
      return img && img.src.endsWith('/img/fallback.png') && img.complete && img.naturalWidth > 0
    })
    await h.close()
  })
})
