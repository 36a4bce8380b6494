import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'

// The page says "ready" and draws nothing until the native side's "config" answers it. A lost
// "ready" or a lost answer must not leave the window dark for good: the page asks again, a
// bounded number of times, and then says that the start failed.

vi.mock('../src/bridge.js', async (original) => ({ ...(await original()), sendCommand: vi.fn() }))

let sendCommand, startAsk, events, appStore

beforeEach(async () => {
  vi.useFakeTimers()
  vi.resetModules()
  ;({ sendCommand } = await import('../src/bridge.js'))
  sendCommand.mockClear()
  startAsk = await import('../src/startAsk.js')
  events = await import('../src/events.js')
  ;({ appStore } = await import('../src/stores/app.js'))
  vi.spyOn(console, 'log').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

const readies = () => sendCommand.mock.calls.filter(([word]) => word === 'ready').length
const logs = () => sendCommand.mock.calls.filter(([word]) => word === 'log').map(([, p]) => p.msg)

describe('asking the native side for the config', () => {
  test('asks again at growing intervals, logging each time', () => {
    startAsk.sayReady()
    expect(readies()).toBe(1)
    expect(logs()).toEqual([])
    const [first, second] = startAsk.ASK_WAITS_MS
    expect(first).toBeGreaterThanOrEqual(1000)
    expect(second).toBeGreaterThan(first)

    vi.advanceTimersByTime(first - 1)
    expect(readies()).toBe(1)
    vi.advanceTimersByTime(1)
    expect(readies()).toBe(2)
    expect(logs()).toHaveLength(1)
    expect(logs()[0]).toMatch(/no config .*ready.* again/)

    vi.advanceTimersByTime(second - 1)
    expect(readies()).toBe(2)
    vi.advanceTimersByTime(1)
    expect(readies()).toBe(3)
    expect(logs()).toHaveLength(2)
    expect(appStore.startError).toBeNull()
  })

  test('stops asking once "config" arrives, and the page leaves its empty start', () => {
    startAsk.sayReady()
    vi.advanceTimersByTime(startAsk.ASK_WAITS_MS[0])
    expect(readies()).toBe(2)
    events.handleNativeEvent('config', { authed: true, username: 'me' })
    expect(appStore.view).toBe('follows')
    vi.advanceTimersByTime(600_000)
    expect(readies()).toBe(2)
    expect(logs()).toHaveLength(1)
    expect(appStore.startError).toBeNull()
  })

  test('an answer to the first "ready" means no second one is ever sent', () => {
    startAsk.sayReady()
    events.handleNativeEvent('config', { authed: false })
    vi.advanceTimersByTime(600_000)
    expect(readies()).toBe(1)
    expect(logs()).toEqual([])
    expect(appStore.view).toBe('gate')
  })

  test('after its last try it shows a plain error instead of a dark window, and asks no more', () => {
    startAsk.sayReady()
    const total = startAsk.ASK_WAITS_MS.reduce((a, b) => a + b, 0)
    vi.advanceTimersByTime(total - 1)
    expect(appStore.startError).toBeNull()
    vi.advanceTimersByTime(1)
    expect(readies()).toBe(startAsk.ASK_WAITS_MS.length)
    expect(appStore.view).toBe('start')
    expect(appStore.startError).toMatch(/[А-Яа-я]/)
    expect(logs().at(-1)).toMatch(/giving up/)
    const sent = sendCommand.mock.calls.length
    vi.advanceTimersByTime(600_000)
    expect(sendCommand.mock.calls.length).toBe(sent)
  })

  test('a late "config" after the error still brings the page up', () => {
    startAsk.sayReady()
    vi.advanceTimersByTime(startAsk.ASK_WAITS_MS.reduce((a, b) => a + b, 0))
    expect(appStore.startError).not.toBeNull()
    events.handleNativeEvent('config', { authed: true })
    expect(appStore.startError).toBeNull()
    expect(appStore.view).toBe('follows')
  })
})
