import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { signedIn, useBrowser } from './fixtures.mjs'

describe('channel points from the native side', () => {
  const browser = useBrowser()

  test('the points chip shows the balance, a claimed bonus for a moment, and a redemption', async () => {
    const h = await browser.openPage()
    await h.dispatch('config', signedIn())
    await h.openChannel('somechan')
    const balance = h.page.locator('.points-balance')
    const claimed = h.page.locator('.points-claimed')
    assert.equal(await balance.innerText(), '…', 'no balance before the first context')

    await h.dispatch('points', { balance: 1500, claimed: 50 })
    await h.dispatch('rewards', { balance: 1500, channelId: '42', rewards: [], subEmotes: [] })
    await h.page.waitForFunction(() => document.querySelector('.points-balance')?.innerText === '1.5K')
    assert.equal(await claimed.innerText(), '+50')
    // The claim badge goes away by itself; a cycle without a claim does not bring it back.
    await claimed.waitFor({ state: 'detached', timeout: 6000 })
    await h.dispatch('points', { balance: 1500, claimed: 0 })
    assert.equal(await claimed.count(), 0)

    // A redemption's answer carries the new balance.
    await h.dispatch('rewards.redeemed', {
      balance: 950, cost: 500, id: 'red-1', rewardId: 'r1', success: true, title: 'Hydrate',
    })
    await h.page.waitForFunction(() => document.querySelector('.points-balance')?.innerText === '950')

    await h.close()

    // In the viewer's own channel the balance is endless whatever the service says.
    const own = await browser.openPage()
    await own.openChannel('Viewer')
    await own.dispatch('points', { balance: 10, claimed: 0 })
    await own.page.waitForFunction(() => document.querySelector('.points-balance')?.innerText === '∞')
    await own.close()
  })
})
