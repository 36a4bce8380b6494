import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { signedIn, signedOut, useBrowser } from './fixtures.mjs'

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

  // Records, from before the page's own scripts run, whether the gate was ever in the document.
  const watchGate = () => {
    window.__gateSeen = false
    new MutationObserver(() => {
      if (document.querySelector('.gate-view')) window.__gateSeen = true
    }).observe(document, { childList: true, subtree: true })
  }

  test('a signed-in start never shows the gate, a signed-out one shows it once "config" says so', async () => {
    const h = await browser.openPage({ initScript: watchGate })
    await h.waitForCommand('ready')
    // The answer to "ready" has not come yet: nothing tells who the viewer is.
    await h.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
    assert.equal(await h.page.evaluate(() => window.__gateSeen), false, 'the gate before the answer to "ready"')
    await h.dispatch('config', signedIn())
    await h.page.locator('.main-shell').waitFor()
    assert.equal(await h.page.evaluate(() => window.__gateSeen), false, 'a signed-in viewer saw the gate')
    await h.close()

    const out = await browser.openPage({ initScript: watchGate })
    await out.waitForCommand('ready')
    assert.equal(await out.page.locator('.gate-view').count(), 0)
    await out.dispatch('config', signedOut())
    await out.page.locator('.gate-view .gate-start').waitFor()
    await out.close()
  })

  test('the sign-in button shows it works until the code or an error comes, also on a retry that fails again', async () => {
    const h = await browser.openPage()
    await h.dispatch('config', signedOut())
    const start = h.page.locator('.gate-view .gate-start')
    await start.click()
    await h.waitForCommand('authStart')
    assert.equal(await start.isDisabled(), true, 'the button is still clickable while the sign-in starts')
    assert.equal(await start.locator('.btn-spinner').count(), 1)
    assert.match(await start.innerText(), /Подключение…/)
    // A second click on the working button asks for nothing more.
    await start.click({ force: true })
    const starts = async () => (await h.commands()).filter((c) => c.name === 'authStart').length
    assert.equal(await starts(), 1)

    await h.dispatch('auth', { error: 'Network is unreachable', phase: 'error' })
    const retry = h.page.locator('.gate-view .gate-retry')
    await h.page.locator('.gate-view .error-text', { hasText: 'Network is unreachable' }).waitFor()
    assert.equal(await retry.isDisabled(), false)
    assert.equal(await retry.locator('.btn-spinner').count(), 0)

    await retry.click()
    await h.page.locator('.gate-view .gate-retry .btn-spinner').waitFor()
    assert.equal(await retry.isDisabled(), true)
    assert.equal(await h.page.locator('.gate-view .error-card').count(), 0, 'the old error stays while the retry works')
    assert.equal(await starts(), 2)
    // The same failure again: the retry visibly ends and the error is back.
    await h.dispatch('auth', { error: 'Network is unreachable', phase: 'error' })
    await h.page.locator('.gate-view .error-text', { hasText: 'Network is unreachable' }).waitFor()
    assert.equal(await retry.isDisabled(), false)
    assert.equal(await retry.locator('.btn-spinner').count(), 0)

    // And a code ends the working state too.
    await retry.click()
    await h.dispatch('auth', { phase: 'code', userCode: 'ABCDEFGH' })
    await h.page.locator('.gate-view .code-text', { hasText: 'ABCDEFGH' }).waitFor()
    await h.close()
  })

  test('a sign-out that could not be saved shows why on the gate, until a sign-in starts', async () => {
    const h = await browser.openPage()
    await h.dispatch('config', signedIn())
    await h.page.getByTitle('Выйти из аккаунта').click()
    await h.waitForCommand('authLogout')
    const gate = h.page.locator('.gate-view')
    await gate.waitFor()
    const error =
      'Вы вышли только здесь: вход остался сохранён и вернётся при следующем запуске. Файл настроек ' +
      '/data/config.json не удалось записать (Is a directory); проверьте, что его папка существует и доступна ' +
      'для записи, затем выйдите снова'
    await h.dispatch('auth', { phase: 'idle', error })
    await gate.locator('.error-text', { hasText: error }).waitFor()
    const start = gate.locator('.gate-start')
    assert.equal(await start.isDisabled(), false)
    await start.click()
    await h.waitForCommand('authStart')
    assert.equal(await gate.locator('.error-card').count(), 0, 'the old error stays while a sign-in starts')
    await h.close()
  })
})
