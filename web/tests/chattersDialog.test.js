import { beforeEach, describe, expect, test, vi } from 'vitest'

vi.mock('../src/bridge.js', () => ({ sendCommand: vi.fn() }))

const c = await import('../src/stores/chatters.js')
const { chattersStore } = c

beforeEach(() => {
  c.setChatters({
    channel: 'chan',
    count: 0,
    broadcasters: ['Chan'],
    moderators: ['ModOne', 'helperBot'],
    vips: ['vipper'],
    viewers: ['alice', 'ROBOTnik', 'bob', 'nightbot'],
  })
})

describe('filteredChatters', () => {
  test.each([
    ['', { broadcasters: ['Chan'], moderators: ['ModOne'], vips: ['vipper'], bots: ['helperBot', 'nightbot'], viewers: ['alice', 'ROBOTnik', 'bob'] }],
    ['BOT', { broadcasters: [], moderators: [], vips: [], bots: ['helperBot', 'nightbot'], viewers: ['ROBOTnik'] }],
    ['  Ali ', { broadcasters: [], moderators: [], vips: [], bots: [], viewers: ['alice'] }],
    ['zzz', { broadcasters: [], moderators: [], vips: [], bots: [], viewers: [] }],
  ])('filter %j', (q, expected) => {
    expect(c.filteredChatters(q)).toEqual(expected)
  })
})

test('the total is the service count, else the lists summed', () => {
  expect(c.chattersTotal()).toBe(8)
  chattersStore.count = 120
  expect(c.chattersTotal()).toBe(120)
})

test('the sections keep their order', () => {
  expect(c.chatterSections.map((s) => s.title)).toEqual(['Стример', 'Модераторы', 'VIP', 'Боты', 'Чаттеры'])
})

describe('withMention', () => {
  test.each([
    ['', 'bob', '@bob '],
    ['hi', 'bob', 'hi @bob '],
    ['hi   ', 'bob', 'hi @bob '],
    ['hi @bob ', 'bob', 'hi @bob '],
    ['@bob hi', 'bob', '@bob hi'],
    ['@bobby ', 'bob', '@bobby @bob '],
  ])('%j + %s -> %j', (draft, login, expected) => {
    expect(c.withMention(draft, login)).toBe(expected)
  })

  test('clicking the same chatter twice adds the mention once', () => {
    expect(c.withMention(c.withMention('hey', 'alice'), 'alice')).toBe('hey @alice ')
  })
})
