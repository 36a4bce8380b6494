import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'

vi.mock('../src/bridge.js', () => ({ sendCommand: vi.fn() }))

const { sendCommand } = await import('../src/bridge.js')
const { dispatch } = await import('../src/dispatch.js')
const { appStore, enterChannelView, leaveChannelView } = await import('../src/stores/app.js')
const { chatStore } = await import('../src/stores/chat.js')
const { chattersStore } = await import('../src/stores/chatters.js')
const { playerStore } = await import('../src/stores/player.js')

const line = (id, text, extra = {}) => ({ id, username: 'u', displayName: 'U', messageHtml: text, ...extra })
const texts = () => chatStore.messages.map((m) => m.messageHtml)

beforeEach(() => {
  vi.useFakeTimers()
  sendCommand.mockClear()
  enterChannelView('Chan')
})
afterEach(() => {
  vi.runOnlyPendingTimers()
  vi.useRealTimers()
})

describe('dispatch queue', () => {
  test('never handles an event inside the dispatching call', () => {
    dispatch('chat', [line('1', 'a')])
    expect(chatStore.messages).toEqual([])
    vi.advanceTimersByTime(0)
    expect(texts()).toEqual(['a'])
  })

  test('events of one script task are handled in one drain, in order', () => {
    const spy = vi.spyOn(globalThis, 'setTimeout')
    dispatch('chat', [line('1', 'a')])
    dispatch('chat', [line('2', 'b')])
    dispatch('chat', [line('3', 'c')])
    expect(spy).toHaveBeenCalledTimes(1)
    spy.mockRestore()
    vi.advanceTimersToNextTimer()
    expect(texts()).toEqual(['a', 'b', 'c'])
  })

  test('an event dispatched while a drain runs is handled in the next drain', () => {
    let nested = false
    const first = line('1', 'a')
    Object.defineProperty(first, 'username', {
      enumerable: true,
      get() {
        if (!nested) {
          nested = true
          dispatch('chat', [line('2', 'b')])
        }
        return 'u'
      },
    })
    dispatch('chat', [first])
    vi.advanceTimersToNextTimer()
    expect(texts()).toEqual(['a'])
    vi.advanceTimersToNextTimer()
    expect(texts()).toEqual(['a', 'b'])
  })

  test('a handler that throws reports the type and the queue goes on', () => {
    dispatch('chat', { not: 'a list' })
    dispatch('chat', [line('1', 'after')])
    vi.advanceTimersByTime(0)
    expect(sendCommand).toHaveBeenCalledTimes(1)
    const [name, params] = sendCommand.mock.calls[0]
    expect(name).toBe('error')
    expect(params.msg).toMatch(/^dispatch chat: /)
    expect(texts()).toEqual(['after'])
  })

  test('a report that itself fails does not cost the rest of the batch', () => {
    sendCommand.mockImplementationOnce(() => {
      throw new URIError('URI malformed')
    })
    dispatch('chat', { not: 'a list' })
    dispatch('chat', [line('1', 'after')])
    dispatch('chat', [line('2', 'later')])
    vi.advanceTimersByTime(0)
    expect(texts()).toEqual(['after', 'later'])
  })

  test('an unknown event is only logged', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    dispatch('no.such.event', { x: 1 })
    vi.advanceTimersByTime(0)
    expect(warn).toHaveBeenCalledWith('[qel] unknown native event', 'no.such.event', { x: 1 })
    expect(sendCommand).not.toHaveBeenCalled()
    warn.mockRestore()
  })
})

describe('answers that belong to another channel', () => {
  test.each([
    ['channel', { userName: 'other', live: false }, () => appStore.channelInfo],
    ['player.load', { channel: 'other', m3u8: 'http://x/a.m3u8', lowLatency: true }, () => playerStore.m3u8],
  ])('%s for another channel is dropped', (type, payload, read) => {
    dispatch(type, payload)
    vi.advanceTimersByTime(0)
    expect(read()).toBeNull()
  })

  test.each([
    ['stream', { userName: 'CHAN', live: true }, () => appStore.stream?.userName, 'CHAN'],
    ['channel', { userName: 'chan', live: false }, () => appStore.channelInfo?.userName, 'chan'],
    ['player.load', { channel: 'chan', m3u8: 'u', lowLatency: true }, () => playerStore.m3u8, 'u'],
    ['chatters', { channel: '#Chan', count: 3 }, () => chattersStore.count, 3],
  ])('%s for the open channel (any case, leading #) is applied', (type, payload, read, expected) => {
    dispatch(type, payload)
    vi.advanceTimersByTime(0)
    expect(read()).toBe(expected)
  })

  test('chatters naming another channel are dropped', () => {
    chattersStore.count = 0
    dispatch('chatters', { channel: '#Old', count: 9 })
    vi.advanceTimersByTime(0)
    expect(chattersStore.count).toBe(0)
  })

  // The stream payload names the channel by the service's user name, which is the display name
  // and need not be the login at all; the native side drops late stream answers itself.
  test.each(['테스트', 'Test Chan', 'chan'])('a stream whose user name is %j is shown for the open channel', (userName) => {
    dispatch('stream', { userName, live: true, title: 't' })
    vi.advanceTimersByTime(0)
    expect(appStore.stream?.userName).toBe(userName)
  })
})

describe('event switch', () => {
  // "connecting" means an attempt is under way: a drop waiting for its retry is not one.
  test('connection flags', () => {
    dispatch('connection', { connected: 1, reconnecting: 0 })
    vi.advanceTimersByTime(0)
    expect(appStore).toMatchObject({ connected: true, reconnecting: false, connecting: false })
    dispatch('connection', { connected: false, reconnecting: true })
    vi.advanceTimersByTime(0)
    expect(appStore).toMatchObject({ connected: false, reconnecting: true, connecting: false })
    dispatch('connection', { connected: false, reconnecting: true, state: 'connecting' })
    vi.advanceTimersByTime(0)
    expect(appStore).toMatchObject({ connected: false, reconnecting: true, connecting: true })
  })

  test.each([
    [{ balance: 99.7, claimed: 50.5 }, 99, 50],
    [{ balance: -3, claimed: 0 }, 0, 0],
    [{ balance: 'x', claimed: 'y' }, null, 0],
  ])('points %j', (payload, balance, claimed) => {
    dispatch('points', payload)
    vi.advanceTimersByTime(0)
    expect(appStore.channelPoints).toBe(balance)
    expect(appStore.pointsClaimed).toBe(claimed)
  })

  test('emote events build the index', async () => {
    const { emoteStore, findEmote } = await import('../src/stores/emotes.js')
    dispatch('emotes.cat', { category: 'Sub', avatarUrl: 'a', items: [{ id: '1', code: 'subHype' }] })
    dispatch('emotes.batch', { part: 'sevenTv', items: [{ id: '2', code: 'catJAM' }] })
    dispatch('emotes.batch', { part: 'bttv', items: [{ id: '3', code: 'monkaS' }] })
    vi.advanceTimersByTime(0)
    expect(['subHype', 'catJAM', 'monkaS'].map((c) => findEmote(c)?.id)).toEqual(['1', '2', '3'])
    dispatch('emotes.reset', {})
    vi.advanceTimersByTime(0)
    expect(emoteStore.index).toEqual({ twitch: [], bttv: [], sevenTv: [] })
    expect(emoteStore.loaded).toBe(false)
  })

  test('emotes.done with an error tells the picker why; for another channel it is dropped', async () => {
    const { emoteStore } = await import('../src/stores/emotes.js')
    dispatch('emotes.done', { channel: 'other', error: 'late' })
    dispatch('emotes.done', { channel: 'chan' })
    vi.advanceTimersByTime(0)
    expect(emoteStore.loadError).toBeNull()
    dispatch('emotes.done', { channel: '#Chan', error: 'emotes json: bad' })
    vi.advanceTimersByTime(0)
    expect(emoteStore.loadError).toBe('emotes json: bad')
    dispatch('emotes.reset', {})
    vi.advanceTimersByTime(0)
    expect(emoteStore.loadError).toBeNull()
  })

  test('a chatters failure reaches the store as its error', () => {
    dispatch('chatters', { channel: 'chan', error: 'gql 500 Internal Server Error: down' })
    dispatch('chatters', { channel: 'other', error: 'not ours' })
    vi.advanceTimersByTime(0)
    expect(chattersStore).toMatchObject({ error: 'gql 500 Internal Server Error: down', loading: false })
  })

  test('player events', () => {
    dispatch('player.load', { channel: 'chan', m3u8: 'u', lowLatency: true })
    dispatch('player.firstFrame', {})
    dispatch('player.levels', { levels: 'nope' })
    dispatch('player.latency', { latency: Infinity })
    vi.advanceTimersByTime(0)
    expect(playerStore).toMatchObject({ playing: true, pending: false, levels: [], latency: null })
    dispatch('player.error', { message: 'boom' })
    dispatch('orientation.change', { landscape: 1 })
    vi.advanceTimersByTime(0)
    expect(playerStore).toMatchObject({ error: 'boom', playing: false, theater: true })
  })
})
