import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'

vi.mock('../src/bridge.js', () => ({ sendCommand: vi.fn() }))

const { sendCommand } = await import('../src/bridge.js')
const { dispatch } = await import('../src/dispatch.js')
const { appStore, enterChannelView, leaveChannelView, retryChat } = await import('../src/stores/app.js')
const { chatStatus } = await import('../src/chatStatus.js')

const connection = (payload) => {
  dispatch('connection', payload)
  vi.advanceTimersByTime(0)
}
const status = () => chatStatus(appStore, Date.now())

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(new Date('2026-12-16T08:00:00Z'))
  sendCommand.mockClear()
  enterChannelView('chan')
})
afterEach(() => {
  vi.runOnlyPendingTimers()
  vi.useRealTimers()
})

describe('the chat state from the "connection" event', () => {
  test('a failed connect says why and when the next attempt comes, counting down', () => {
    connection({ connected: false, reconnecting: false, state: 'failed', error: 'irc: io: Connection refused', retryInMs: 12000 })
    expect(appStore).toMatchObject({ chatState: 'failed', connected: false, connecting: false })
    expect(status()).toEqual({
      state: 'failed',
      text: 'Не удалось подключиться к чату: irc: io: Connection refused',
      next: 'Следующая попытка через 12 с',
      action: 'Повторить',
    })
    vi.advanceTimersByTime(10_500)
    expect(status().next).toBe('Следующая попытка через 2 с')
    vi.advanceTimersByTime(2_000)
    expect(status().next).toBe('Следующая попытка…')
  })

  test('a drop is reconnecting with a "retry now"; the attempt after it is a reconnect, not a join', () => {
    connection({ connected: true, reconnecting: false, state: 'connected' })
    expect(status()).toBeNull()
    connection({ connected: false, reconnecting: true, state: 'reconnecting', error: 'irc: closed', retryInMs: 95_000 })
    expect(status()).toEqual({
      state: 'reconnecting',
      text: 'Соединение с чатом потеряно: irc: closed',
      next: 'Следующая попытка через 1 мин 35 с',
      action: 'Повторить сейчас',
    })
    connection({ connected: false, reconnecting: true, state: 'connecting' })
    expect(status()).toEqual({ state: 'connecting', text: 'Переподключение к чату…', next: '', action: null })
    expect(appStore.chatDropped).toBe(true)
    connection({ connected: true, reconnecting: false, state: 'connected' })
    expect(appStore).toMatchObject({ chatState: 'connected', connected: true, chatError: null, chatRetryAt: null })
    expect(status()).toBeNull()
  })

  test('the first attempt of a channel is a join', () => {
    expect(appStore.chatState).toBe('connecting')
    expect(status()).toEqual({ state: 'connecting', text: 'Подключение к чату…', next: '', action: null })
  })

  // A native side that sends only the two flags still drives the states.
  test.each([
    [{ connected: true, reconnecting: false }, 'connected'],
    [{ connected: 1, reconnecting: 0 }, 'connected'],
    [{ connected: false, reconnecting: true }, 'reconnecting'],
    [{ connected: false, reconnecting: false }, 'connecting'],
  ])('the old payload %j is %s', (payload, state) => {
    connection(payload)
    expect(appStore.chatState).toBe(state)
    expect(appStore.connected).toBe(state === 'connected')
  })

  test('with a state the input follows it, whatever the flags say', () => {
    connection({ connected: false, reconnecting: false, state: 'connected' })
    expect(appStore.connected).toBe(true)
    connection({ connected: true, reconnecting: false, state: 'failed', error: 'x' })
    expect(appStore.connected).toBe(false)
  })

  test('an old payload without a channel open is idle', () => {
    leaveChannelView()
    connection({ connected: false, reconnecting: false })
    expect(appStore.chatState).toBe('idle')
  })

  test('a reconnect without a reason or a time still says what happens', () => {
    connection({ connected: false, reconnecting: true, state: 'reconnecting' })
    expect(status()).toEqual({
      state: 'reconnecting',
      text: 'Соединение с чатом потеряно',
      next: '',
      action: 'Повторить сейчас',
    })
  })

  test('"retry" sends chatRetry and shows the attempt at once', () => {
    connection({ connected: false, reconnecting: false, state: 'failed', error: 'irc: io: timed out', retryInMs: 30000 })
    retryChat()
    expect(sendCommand).toHaveBeenCalledWith('chatRetry')
    expect(sendCommand.mock.calls.at(-1)).toEqual(['chatRetry'])
    expect(status()).toEqual({ state: 'connecting', text: 'Переподключение к чату…', next: '', action: null })
  })

  test('entering another channel starts over; leaving is idle', () => {
    connection({ connected: false, reconnecting: false, state: 'failed', error: 'x', retryInMs: 1000 })
    enterChannelView('other')
    expect(appStore).toMatchObject({ chatState: 'connecting', chatError: null, chatRetryAt: null, chatDropped: false })
    leaveChannelView()
    expect(appStore.chatState).toBe('idle')
    expect(status()).toBeNull()
  })
})
