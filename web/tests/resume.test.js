import { beforeAll, beforeEach, describe, expect, test, vi } from 'vitest'

// A page loaded again by the shell (its web process died or stopped answering) goes back into
// the channel the viewer had open; a new start, a later config and a left channel do not.

vi.mock('../src/bridge.js', async (original) => ({ ...(await original()), sendCommand: vi.fn() }))

let sendCommand, handleNativeEvent, appStore, leaveChannelView, openChannel, store

function fakeSessionStorage() {
  const m = new Map()
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => m.set(k, String(v)),
    removeItem: (k) => m.delete(k),
  }
}

// A fresh page with the given session storage: module state starts over as a reload's does.
async function loadPage() {
  vi.resetModules()
  ;({ sendCommand } = await import('../src/bridge.js'))
  sendCommand.mockClear()
  ;({ handleNativeEvent } = await import('../src/events.js'))
  ;({ appStore, leaveChannelView, openChannel } = await import('../src/stores/app.js'))
}

const connects = () => sendCommand.mock.calls.filter(([w]) => w === 'connect').map(([, p]) => p.channel)
const signedIn = { authed: true, hasTvToken: false, proxyBase: '', username: 'viewer' }
const signedOut = { authed: false, hasTvToken: false, proxyBase: '', username: '' }

// The first import of the whole page compiles every module, seconds on a busy machine; done once
// here, outside any test's time limit, each reload below only runs them again.
beforeAll(() => import('../src/events.js'), 60000)

beforeEach(() => {
  store = fakeSessionStorage()
  vi.stubGlobal('sessionStorage', store)
  vi.spyOn(console, 'log').mockImplementation(() => {})
})

describe('going back into the open channel after a reload', () => {
  test.each([
    ['signed in', signedIn],
    ['signed out', signedOut],
  ])('%s: the first config of a reloaded page opens the channel again, and only that config', async (_, cfg) => {
    await loadPage()
    handleNativeEvent('config', cfg)
    openChannel('alpha')
    expect(connects()).toEqual(['alpha'])

    await loadPage() // the same window's page, loaded again
    handleNativeEvent('config', cfg)
    expect(appStore.view).toBe('chat')
    expect(appStore.channel).toBe('alpha')
    expect(connects()).toEqual(['alpha'])
    expect(sendCommand.mock.calls.some(([w, p]) => w === 'log' && /back into #alpha/.test(p.msg))).toBe(true)

    handleNativeEvent('config', cfg) // a repeated ready's answer: nothing more
    expect(connects()).toEqual(['alpha'])
  })

  test('a channel left, or a viewer signed out, is not opened again', async () => {
    await loadPage()
    handleNativeEvent('config', signedIn)
    openChannel('alpha')
    leaveChannelView()
    await loadPage()
    handleNativeEvent('config', signedIn)
    expect(appStore.view).toBe('follows')
    expect(connects()).toEqual([])

    openChannel('beta')
    handleNativeEvent('config', signedOut) // signing out leaves the channel for the gate
    await loadPage()
    handleNativeEvent('config', signedIn)
    expect(appStore.view).toBe('follows')
    expect(connects()).toEqual([])
  })

  test('a page without session storage starts on its lists', async () => {
    vi.stubGlobal('sessionStorage', undefined)
    await loadPage()
    handleNativeEvent('config', signedIn)
    openChannel('alpha')
    await loadPage()
    handleNativeEvent('config', signedIn)
    expect(appStore.view).toBe('follows')
  })
})
