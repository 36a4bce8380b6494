import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { chatItem } from './harness.mjs'
import { useBrowser } from './fixtures.mjs'

const shownLines = (page) =>
  page.$$eval('#chat-container .msg .msg-text', (els) => els.map((e) => e.textContent.trim()))

describe('chat panel under a flood of lines', () => {
  const browser = useBrowser()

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
    // Once the flood is over, a lone line enters as usual again.
    await h.dispatch('chat', [chatItem(403)])
    const newest = h.page.locator('#chat-container .msg', { hasText: 'line 403' })
    await newest.waitFor()
    assert.equal(await newest.evaluate((e) => e.style.animation), '')
    assert.notEqual(await newest.evaluate((e) => getComputedStyle(e).animationName), 'none')
    await h.close()
  })

  // In a busy chat a line's images often finish loading only after the panel scrolled to the
  // bottom, so the list has grown again by the time the scroll event reports where the view is.
  // That growth is not the viewer scrolling away: the panel keeps following the newest line.
  test('content growing after the panel scrolled keeps the view following the newest line', async () => {
    const h = await browser.openPage({ viewport: { width: 420, height: 700 } })
    await h.openChannel('somechan')
    await h.dispatch('chat', Array.from({ length: 30 }, (_, i) => chatItem(i + 1)))
    await h.page.waitForFunction(() => document.querySelectorAll('#chat-container .msg').length === 30)
    await h.page.evaluate(async (item) => {
      const el = document.getElementById('chat-container')
      const frame = () => new Promise((r) => requestAnimationFrame(r))
      await frame()
      await frame()
      // The panel draws the line in a frame and scrolls to it; the line then grows in a task of
      // its own before the next frame reports the scroll, as an image finishing its load would.
      const grown = new Promise((resolve) => {
        const mo = new MutationObserver(() => {
          if (!el.textContent.includes(item.messageHtml)) return
          mo.disconnect()
          setTimeout(() => {
            const bodies = el.querySelectorAll('.msg-text')
            const img = document.createElement('span')
            img.style.cssText = 'display:inline-block;width:40px;height:400px'
            bodies[bodies.length - 1].appendChild(img)
            resolve()
          }, 0)
        })
        mo.observe(el, { childList: true, subtree: true })
      })
      window.__qel.dispatch('chat', [item])
      await grown
      await frame()
      await frame()
    }, chatItem(31))
    await h.dispatch('chat', [chatItem(32)])
    await h.page.waitForFunction(() => document.getElementById('chat-container').textContent.includes('line 32'))
    // The panel scrolls in the frame that draws the line.
    const gap = await h.page.evaluate(async () => {
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
      const el = document.getElementById('chat-container')
      return el.scrollHeight - el.scrollTop - el.clientHeight
    })
    assert.ok(gap < 2, `the view is ${gap} px above the newest line`)
    assert.equal(await h.page.locator('#unread-badge').count(), 0)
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
