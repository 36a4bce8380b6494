import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { followItem } from './harness.mjs'
import { liveStream, signedIn, useBrowser } from './fixtures.mjs'

const follow = followItem

describe('followed channels and chatters from the native side', () => {
  const browser = useBrowser()

  test('the home tab lists live channels by viewers, then offline ones by name, and opens them', async () => {
    const h = await browser.openPage()
    await h.dispatch('config', signedIn())
    await h.dispatch('follows', {
      channels: [
        follow('zed', 'zed', false),
        follow('alpha', 'Alpha', true, 5),
        follow('beta', 'Beta', true, 50),
        follow('mia', 'Mia', false),
      ],
      count: 4,
      user: { displayName: 'Viewer', profileImageUrl: '' },
    })
    const rows = h.page.locator('.follow-row')
    await rows.first().waitFor()
    assert.deepEqual(await rows.locator('.follow-name').allInnerTexts(), ['Beta', 'Alpha', 'Mia', 'zed'])
    assert.deepEqual(await rows.locator('.follow-status').allInnerTexts(), ['● LIVE', '● LIVE', 'Offline', 'Offline'])

    await rows.nth(2).click()
    assert.equal((await h.waitForCommand('connect')).params.channel, 'mia')
    await h.close()
  })

  test('a failed load leaves the list empty', async () => {
    const h = await browser.openPage()
    await h.dispatch('config', signedIn())
    await h.dispatch('follows', { channels: [follow('alpha', 'Alpha', true, 5)], count: 1, user: null })
    await h.page.locator('.follow-row').first().waitFor()
    await h.dispatch('follows', { channels: [], count: 0, error: 'me err: http: timed out', user: null })
    await h.page.locator('.follow-row').first().waitFor({ state: 'detached' })
    await h.close()
  })

  test("the open channel's chatters reach the mention list with their roles; another channel's do not", async () => {
    const h = await browser.openPage()
    await h.openChannel('somechan')
    // A list for a channel left earlier arrives late: it must not show.
    await h.dispatch('chatters', {
      broadcasters: ['otherchan'], channel: 'otherchan', count: 1, moderators: ['intruder'], viewers: [], vips: [],
    })
    await h.dispatch('chatters', {
      broadcasters: ['somechan'],
      channel: 'somechan',
      count: 5,
      moderators: ['mod_one', 'nightbot'],
      viewers: ['viewer_one'],
      vips: ['vip_one'],
    })
    const input = h.page.locator('#chat-input')
    await input.click()
    await h.page.keyboard.type('@')
    const rows = h.page.locator('.user-suggest .suggest-row')
    await rows.first().waitFor()
    assert.deepEqual(await rows.locator('.suggest-name').allInnerTexts(), [
      'somechan', 'mod_one', 'vip_one', 'viewer_one', 'nightbot',
    ])
    assert.deepEqual(await rows.locator('.role-tag').allInnerTexts(), ['Стример', 'Мод', 'VIP', 'Чаттер', 'Бот'])
    await h.close()
  })

  // The viewer reads one count one way wherever it stands, whatever the browser's own language:
  // grouped by thousands with a no-break space, as the followed list writes it.
  test('a count reads "12 345" on the followed list, the channel line and in the chatters dialog', async () => {
    const h = await browser.openPage()
    await h.dispatch('config', signedIn())
    await h.dispatch('follows', { channels: [follow('bigchan', 'BigChan', true, 12345)], count: 1, user: null })
    const read = {}
    read['followed list'] = await h.page.locator('.follow-row .follow-viewers').innerText()
    await h.page.locator('.follow-row').click()
    await h.dispatch('stream', liveStream({ userName: 'BigChan', viewerCount: 12345 }))
    read['channel line'] = await h.page.locator('.stream-info .info-viewers').innerText()
    await h.page.locator('button[title="Список пользователей в чате"]:visible').first().click()
    await h.dispatch('chatters', { broadcasters: ['bigchan'], channel: 'bigchan', count: 12345, moderators: [], viewers: [], vips: [] })
    read['chatters dialog'] = await h.page.locator('.chatters-total', { hasText: '345' }).innerText()
    const numbers = Object.fromEntries(Object.entries(read).map(([where, text]) => [where, /\d[\d\s\u00a0\u202f,.]*\d/.exec(text)?.[0]]))
    assert.deepEqual(numbers, { 'followed list': '12\u00a0345', 'channel line': '12\u00a0345', 'chatters dialog': '12\u00a0345' })
    await h.close()
  })
})
