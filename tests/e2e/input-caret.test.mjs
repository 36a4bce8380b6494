// The rich chat input where inline emote images meet the caret and the suggestion lists, in
// Chromium.
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { chatItem } from './harness.mjs'
import { emoteIndex, useBrowser } from './fixtures.mjs'

describe('rich input around inline emotes', () => {
  const browser = useBrowser()

  async function open() {
    const h = await browser.openPage()
    await h.openChannel('somechan')
    await h.dispatch('emotes.replace', emoteIndex({ bttv: [], sevenTv: [] }))
    await h.dispatch('chat', [chatItem(1, { username: 'lulfan', displayName: 'LulFan' })])
    const input = h.page.locator('#chat-input')
    await input.click()
    return { h, input }
  }

  test('both suggestion lists showing at once do not cover each other', async () => {
    const { h } = await open()
    await h.page.keyboard.type('@lu :lu')
    await h.page.keyboard.press('Home')
    for (let i = 0; i < 3; i++) await h.page.keyboard.press('ArrowRight')
    const users = h.page.locator('.user-suggest')
    const emotes = h.page.locator('.emote-suggest')
    await users.locator('.suggest-row').first().waitFor()
    await emotes.locator('.suggest-row').first().waitFor()
    const a = await users.boundingBox()
    const b = await emotes.boundingBox()
    const overlap = Math.min(a.y + a.height, b.y + b.height) - Math.max(a.y, b.y)
    assert.ok(overlap <= 0, `the lists overlap by ${overlap} px: ${JSON.stringify([a, b])}`)
    // Both stay above the input row.
    const row = await h.page.locator('#chat-input').boundingBox()
    assert.ok(Math.max(a.y + a.height, b.y + b.height) <= row.y + 1)
    await h.close()
  })

  test('a line break put at position 0 before a leading emote keeps the caret before the image', async () => {
    const { h, input } = await open()
    await h.page.keyboard.type('Kappa ')
    await input.locator('img.inline-emote').waitFor()
    await h.page.keyboard.press('Home')
    await h.page.keyboard.press('Shift+Enter')
    await h.page.waitForFunction(() => document.querySelector('#chat-input br') !== null)
    await h.page.keyboard.type('x')
    await h.page.keyboard.press('Enter')
    assert.equal((await h.waitForCommand('send')).params.text, 'xKappa')
    await h.close()
  })

  test('a code typed right after an emote image stays text: the draft holds one word', async () => {
    const { h, input } = await open()
    await h.page.keyboard.type('Kappa ')
    await input.locator('img.inline-emote').waitFor()
    await h.page.keyboard.press('Backspace')
    await h.page.keyboard.type('LUL ')
    await h.page.waitForFunction(() => {
      const el = document.querySelector('#chat-input')
      return el.textContent.includes('LUL') || el.querySelector('img[data-code="LUL"]') !== null
    })
    assert.equal(await input.locator('img.inline-emote').count(), 1)
    await h.page.keyboard.type('ok')
    await h.page.keyboard.press('Enter')
    assert.equal((await h.waitForCommand('send')).params.text, 'KappaLUL ok')
    await h.close()
  })
})
