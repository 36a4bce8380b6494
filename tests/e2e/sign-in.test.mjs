import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { signedOut, useBrowser } from './fixtures.mjs'

// What the native side sends through one device-code sign-in, in its order.
describe('sign-in events from the native side', () => {
  const browser = useBrowser()

  test('the gate stays through the code and a failure, and a signed-in config opens the home tab', async () => {
    const h = await browser.openPage()
    await h.dispatch('config', signedOut())
    const gate = h.page.locator('.gate-view')
    await gate.waitFor()

    await h.dispatch('auth', { phase: 'code', userCode: 'ABCDEFGH' })
    await h.dispatch('auth', { error: 'Authorization timed out', phase: 'error' })
    await h.dispatch('auth', { phase: 'code', userCode: 'QWERTYUI' })
    await h.dispatch('auth', { phase: 'done' })
    assert.equal(await gate.count(), 1, 'the gate waits for the config that says signed in')
    assert.equal(await h.page.locator('.main-shell').count(), 0)

    await h.dispatch('config', { authed: true, hasTvToken: true, proxyBase: '', username: 'newviewer' })
    await h.dispatch('follows', {
      channels: [{ id: '21', login: 'alpha', displayName: 'Alpha', isLive: false, viewerCount: 0 }],
      count: 1,
      user: { displayName: 'NewViewer', profileImageUrl: '' },
    })
    await h.page.locator('.main-shell').waitFor()
    await gate.waitFor({ state: 'detached' })
    await h.page.locator('.follow-row', { hasText: 'Alpha' }).waitFor()
    await h.close()
  })
})
