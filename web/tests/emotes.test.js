import { beforeEach, describe, expect, test } from 'vitest'
import { isReactive } from 'vue'
import * as emotes from '../src/stores/emotes.js'

const { emoteStore } = emotes
const e = (code, extra = {}) => ({ id: `id-${code}`, code, url: `/img/${code}.png`, ...extra })

beforeEach(() => emotes.resetEmoteStore())

describe('suggestEmotes', () => {
  test('prefix matches by length, then locked prefix matches, then codes that only contain the query', () => {
    emotes.replaceEmoteIndex({
      twitch: [{ category: 'Global', emotes: [e('LULW'), e('lulLocked', { locked: true }), e('xLUx')] }],
      bttv: [e('LUL'), e('Lu'), e('lul')],
      sevenTv: [e('aaLu'), e('LULE'), e('LUA'), e('LUB'), e('LUC'), e('LUD'), e('zz')],
    })
    expect(emotes.suggestEmotes(' lu ').map((x) => x.code)).toEqual([
      'Lu', 'LUA', 'LUB', 'LUC', 'LUD', 'LUL', 'LULE', 'LULW',
    ])
    expect(emotes.suggestEmotes('lu', 20).map((x) => x.code)).toEqual([
      'Lu', 'LUA', 'LUB', 'LUC', 'LUD', 'LUL', 'LULE', 'LULW', 'lulLocked', 'aaLu', 'xLUx',
    ])
  })

  test('nothing for an empty query or no index', () => {
    expect(emotes.suggestEmotes('lu')).toEqual([])
    emotes.replaceEmoteIndex({ bttv: [e('LUL')] })
    expect(emotes.suggestEmotes('  ')).toEqual([])
  })
})

describe('findEmote', () => {
  test('exact code, Twitch first, then 7TV, then BTTV', () => {
    emotes.replaceEmoteIndex({
      twitch: [{ category: 'A', emotes: [e('Kappa', { provider: 'twitch' })] }],
      bttv: [e('Kappa', { provider: 'bttv' }), e('both', { provider: 'bttv' })],
      sevenTv: [e('both', { provider: '7tv' })],
    })
    expect(emotes.findEmote('Kappa').provider).toBe('twitch')
    expect(emotes.findEmote('both').provider).toBe('7tv')
    expect(emotes.findEmote('kappa')).toBeNull()
    expect(emotes.findEmote('')).toBeNull()
  })

  test('follows the index when it is replaced', () => {
    emotes.replaceEmoteIndex({ bttv: [e('One')] })
    expect(emotes.findEmote('One')).not.toBeNull()
    emotes.replaceEmoteIndex({ bttv: [e('Two')] })
    expect(emotes.findEmote('One')).toBeNull()
    expect(emotes.findEmote('Two')).not.toBeNull()
  })
})

test('the index is stored raw and every change bumps the revision', () => {
  const rev = emoteStore.rev
  emotes.replaceEmoteIndex({ twitch: [{ category: 'A', emotes: [e('x')] }], bttv: [], sevenTv: [] })
  expect(emoteStore.rev).toBe(rev + 1)
  expect(isReactive(emoteStore.index)).toBe(false)
  expect(isReactive(emoteStore.index.twitch[0].emotes)).toBe(false)
  expect(emoteStore.loaded).toBe(true)
  emotes.patchEmoteIndex({ bttv: { added: [e('y')] } })
  expect(emoteStore.rev).toBe(rev + 2)
  emotes.replaceEmoteIndex({ twitch: [{ category: 'Empty', emotes: [] }] })
  expect(emoteStore.loaded).toBe(false)
})

describe('patchEmoteIndex', () => {
  test('removes, then updates in place or appends, keyed by id else code', () => {
    emotes.replaceEmoteIndex({ bttv: [e('a'), e('b'), { code: 'c', url: 'old' }] })
    emotes.patchEmoteIndex({
      bttv: {
        removed: ['id-a'],
        updated: [{ code: 'c', url: 'new' }],
        added: [e('d'), { id: 'id-b', code: 'b2' }],
      },
    })
    expect(emoteStore.index.bttv.map((x) => x.code)).toEqual(['b2', 'c', 'd'])
    expect(emoteStore.index.bttv[1].url).toBe('new')
  })

  test('Twitch categories are created, given avatars, and dropped when empty unless unnamed', () => {
    emotes.replaceEmoteIndex({
      twitch: [
        { category: 'Keep', avatarUrl: 'a1', emotes: [e('k')] },
        { category: 'Goes', emotes: [e('g')] },
        { category: '', emotes: [] },
      ],
    })
    emotes.patchEmoteIndex({
      twitch: [
        { category: 'Keep', avatarUrl: '', added: [e('k2')] },
        { category: 'Goes', removed: ['id-g'] },
        { category: 'New', avatarUrl: 'n1', added: [e('n')] },
      ],
    })
    const cats = emoteStore.index.twitch
    expect(cats.map((c) => [c.category, c.avatarUrl, c.emotes.length])).toEqual([
      ['Keep', 'a1', 2],
      ['', null, 0],
      ['New', 'n1', 1],
    ])
  })

  test('starts from an empty index', () => {
    emotes.patchEmoteIndex({ sevenTv: { added: [e('s')] } })
    expect(emoteStore.index).toMatchObject({ twitch: [], bttv: [], sevenTv: [{ code: 's' }] })
  })
})

describe('picker rows and unique emotes', () => {
  test('Follower first, Global last, the rest by name; cells in stored order', () => {
    emotes.replaceEmoteIndex({
      twitch: [
        { category: 'Global', emotes: [e('g1')] },
        { category: 'zeta', emotes: [e('z1'), e('z2')] },
        { category: 'Follower', emotes: [e('f1')] },
        { category: 'alpha', emotes: [e('a1')] },
      ],
      bttv: [e('b1')],
    })
    const rows = emotes.pickerRows().map((r) => (r.kind === 'header' ? `#${r.label}` : r.code))
    expect(rows).toEqual(['#Follower', 'f1', '#alpha', 'a1', '#zeta', 'z1', 'z2', '#Global', 'g1'])
    emotes.setEmoteSource('bttv')
    expect(emotes.pickerRows().map((r) => r.code)).toEqual(['b1'])
  })

  test('uniqueEmotes keeps the first of codes equal ignoring case, in stored order', () => {
    emotes.replaceEmoteIndex({
      twitch: [{ category: 'Global', emotes: [e('Same'), e('')] }],
      bttv: [e('same'), e('b')],
      sevenTv: [e('SAME'), e('s')],
    })
    expect(emotes.uniqueEmotes().map((x) => x.code)).toEqual(['Same', 'b', 's'])
  })
})

describe('the end of a load', () => {
  test('an index published with nothing in it has ended empty; a reset starts waiting again', () => {
    expect(emotes.emotePickerNote({ chatState: 'connected' })).toBe('Loading emotes…')
    emotes.replaceEmoteIndex({ twitch: [], bttv: [], sevenTv: [] })
    expect(emoteStore.loaded).toBe(false)
    expect(emotes.emotePickerNote({ chatState: 'connected' })).toBe('No emotes')
    emotes.clearEmoteIndex()
    expect(emotes.emotePickerNote({ chatState: 'connected' })).toBe('Loading emotes…')
    emotes.replaceEmoteIndex({ bttv: [e('a')] })
    expect(emotes.emotePickerNote({ chatState: 'connected' })).toBeNull()
  })

  test.each([
    ['failed', 'Смайлики не загружены: нет подключения к чату'],
    ['reconnecting', 'Смайлики не загружены: нет подключения к чату'],
    ['connecting', 'Loading emotes…'],
    ['connected', 'Loading emotes…'],
  ])('with the chat %s and nothing published the picker says %j', (chatState, note) => {
    expect(emotes.emotePickerNote({ chatState })).toBe(note)
  })

  test('a failed load says why, over the chat state; a later index wins', () => {
    emotes.failEmoteLoad('emotes json: invalid UTF-8 byte')
    expect(emotes.emotePickerNote({ chatState: 'failed' })).toBe('Смайлики не загрузились: emotes json: invalid UTF-8 byte')
    emotes.replaceEmoteIndex({ bttv: [e('a')] })
    expect(emotes.emotePickerNote({ chatState: 'connected' })).toBeNull()
    emotes.resetEmoteStore()
    expect(emotes.emotePickerNote({ chatState: 'connected' })).toBe('Loading emotes…')
  })
})
