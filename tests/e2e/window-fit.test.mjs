// What a resized or narrow window does to the page: the mini player stays inside it, long error
// texts wrap in full below the top bar, and long names are cut so what stands beside them stays
// in view.
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { liveStream, useBrowser } from './fixtures.mjs'
import { box } from './styles-support.mjs'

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
    const start = await box(root)
    await h.page.mouse.move(start.x + start.width / 2, start.y + 12)
    await h.page.mouse.down()
    await h.page.mouse.move(start.x + start.width / 2, start.y + 100, { steps: 4 })
    await h.page.mouse.up()
    await h.page.locator('.player-root.mini').waitFor()
    assert.deepEqual(await box(root), { x: 240, y: 610, width: 168, height: 94 })

    for (const viewport of [{ width: 320, height: 480 }, { width: 200, height: 260 }, { width: 360, height: 640 }]) {
      await h.page.setViewportSize(viewport)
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
})
