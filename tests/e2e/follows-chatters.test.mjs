import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { followItem } from './harness.mjs'
import { signedIn, useBrowser } from './fixtures.mjs'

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
})
