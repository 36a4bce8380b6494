import assert from 'node:assert/strict'
import { after, before, describe, test } from 'node:test'
import { chatItem, startBrowser } from './harness.mjs'

const shownLines = (page) =>
  page.$$eval('#chat-container .msg .msg-text', (els) => els.map((e) => e.textContent.trim()))

describe('chat panel under a flood of lines', () => {
  let browser
  before(async () => {
    browser = await startBrowser()
  })
  after(async () => {
    await browser?.close()
  })

  test('lines arriving one event each, many in one task, show the newest 50 in order', async () => {
    const h = await browser.openPage({ viewport: { width: 420, height: 700 } })
    await h.openChannel('somechan')
    await h.dispatch('chat', [chatItem(1), chatItem(2)])
    await h.page.waitForFunction(() => document.querySelectorAll('#chat-container .msg').length === 2)
    // Two lines at once are not a flood: they enter as usual.
    const calm = await h.page.$$eval('#chat-container .msg', (els) => els.map((e) => e.style.animation))
    assert.deepEqual(calm, ['', ''])
    await h.dispatchBurst(Array.from({ length: 400 }, (_, i) => ['chat', [chatItem(i + 3)]]))
    await h.page.waitForFunction(() => {
      const lines = document.querySelectorAll('#chat-container .msg')
      return lines.length === 50 && lines[49].textContent.includes('line 402')
    })
    assert.deepEqual(await shownLines(h.page), Array.from({ length: 50 }, (_, i) => `line ${353 + i}`))
    // Stuck to the bottom, the newest line is in view and nothing counts as unread.
    const gap = await h.page.locator('#chat-container').evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight)
    assert.ok(gap < 2, `the view is ${gap} px above the bottom`)
    assert.equal(await h.page.locator('#unread-badge').count(), 0)
    // A flood's lines are drawn without entry animation.
    const flooded = await h.page.$$eval('#chat-container .msg', (els) => els.map((e) => getComputedStyle(e).animationName))
    assert.deepEqual(flooded, Array.from({ length: 50 }, () => 'none'))
    await h.close()
  })

  test('scrolled up, every line of a flood counts as unread, even those already gone', async () => {
    const h = await browser.openPage({ viewport: { width: 420, height: 700 } })
    await h.openChannel('somechan')
    await h.dispatch('chat', Array.from({ length: 40 }, (_, i) => chatItem(i + 1)))
    await h.page.waitForFunction(() => document.querySelectorAll('#chat-container .msg').length === 40)
    await h.page.locator('#chat-container').evaluate((el) => {
      el.scrollTop = 0
      el.dispatchEvent(new Event('scroll'))
    })
    await h.dispatchBurst(Array.from({ length: 120 }, (_, i) => ['chat', [chatItem(i + 41)]]))
    await h.page.locator('#unread-badge', { hasText: '120' }).waitFor()
    assert.deepEqual(await shownLines(h.page), Array.from({ length: 50 }, (_, i) => `line ${111 + i}`))
    await h.close()
  })
})
