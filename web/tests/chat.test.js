import { beforeEach, describe, expect, test, vi } from 'vitest'

vi.mock('../src/bridge.js', () => ({ sendCommand: vi.fn() }))

const { MAX_LINES, appendChat, chatSignature, chatStore, mergeHistory, resetChat } = await import('../src/stores/chat.js')

const item = (id, username, messageHtml, extra = {}) => ({ id, username, messageHtml, isAction: false, ...extra })
const texts = () => chatStore.messages.map((m) => m.messageHtml)

beforeEach(() => resetChat())

describe('chat signature', () => {
  test.each([
    [item('1', 'Bob', 'hi <img class="emote" src="u" alt="LUL" /> there'), 'bob|hi there|0'],
    [item('1', 'bob', '  hi&nbsp;&nbsp;there  '), 'bob|hi there|0'],
    [item('1', 'bob', 'waves', { isAction: true }), 'bob|waves|1'],
    [{ messageHtml: 'x' }, '|x|0'],
  ])('%j -> %s', (input, expected) => {
    expect(chatSignature(input)).toBe(expected)
  })
})

describe('appendChat', () => {
  test('drops an item whose id is already shown, keeps items without id', () => {
    appendChat([item('a', 'u', 'one'), item('', 'u', 'same'), item(undefined, 'u', 'same')])
    appendChat([item('a', 'u', 'one again'), item('b', 'u', 'two'), item('b', 'u', 'two twice'), item(null, 'u', 'same')])
    expect(texts()).toEqual(['one', 'same', 'same', 'two', 'same'])
  })

  test('a flood keeps the newest lines in order, counts every one taken in, and stays bounded', () => {
    const before = chatStore.received
    appendChat(Array.from({ length: 30 }, (_, i) => item(`a${i}`, 'u', `line ${i}`)))
    // One batch larger than the whole list, as a busy chat delivers after a stall.
    appendChat(Array.from({ length: 200 }, (_, i) => item(`b${i}`, 'u', `line ${30 + i}`)))
    for (let i = 230; i < 240; i++) appendChat([item(`c${i}`, 'u', `line ${i}`)])
    expect(chatStore.received - before).toBe(240)
    expect(texts()).toEqual(Array.from({ length: MAX_LINES }, (_, i) => `line ${240 - MAX_LINES + i}`))
    // A repeat of a line still shown is dropped and not counted.
    appendChat([item('c239', 'u', 'again')])
    expect(chatStore.received - before).toBe(240)
    expect(texts().length).toBe(MAX_LINES)
  })

  test('history that would overflow the list leaves its oldest lines out', () => {
    appendChat(Array.from({ length: MAX_LINES - 2 }, (_, i) => item(`l${i}`, 'u', `live ${i}`)))
    mergeHistory([item('h1', 'a', 'one'), item('h2', 'a', 'two'), item('h3', 'a', 'three')])
    expect(texts().slice(0, 3)).toEqual(['two', 'three', 'live 0'])
    expect(texts().length).toBe(MAX_LINES)
  })

  test.each([[null], [{}], [[]], ['text']])('ignores %j', (payload) => {
    appendChat(payload)
    expect(chatStore.messages).toEqual([])
  })
})

describe('mergeHistory', () => {
  test('prepends batches so that history reads in order before live lines', () => {
    appendChat([item('live1', 'u', 'live')])
    // Newest batch first, as the native side sends it.
    mergeHistory([item('h3', 'a', 'three'), item('h4', 'a', 'four')])
    mergeHistory([item('h1', 'a', 'one'), item('h2', 'a', 'two')])
    expect(texts()).toEqual(['one', 'two', 'three', 'four', 'live'])
    expect(chatStore.historyLoaded).toBe(true)
  })

  test('drops a history line equal to a live line of the same user and kind, whatever its id', () => {
    appendChat([item('live-id', 'Bob', 'gg <b>wp</b>'), item('x', 'bob', 'dance', { isAction: true })])
    mergeHistory([
      item('hist-id', 'bob', 'gg wp'),
      item('h2', 'alice', 'gg wp'),
      item('h3', 'bob', 'dance'),
      item('x', 'carol', 'same id as a live line'),
    ])
    expect(texts()).toEqual(['gg wp', 'dance', 'gg <b>wp</b>', 'dance'])
    expect(chatStore.messages[0].username).toBe('alice')
  })

  test('an empty batch leaves historyLoaded alone; a batch that is all dropped sets it', () => {
    appendChat([item('a', 'u', 'x')])
    mergeHistory([])
    expect(chatStore.historyLoaded).toBe(false)
    mergeHistory([item('a', 'u', 'other')])
    expect(chatStore.historyLoaded).toBe(true)
    expect(texts()).toEqual(['x'])
  })
})
