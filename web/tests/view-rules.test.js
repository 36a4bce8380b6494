import { describe, expect, test } from 'vitest'
import { compactCount, localCount, searchCount } from '../src/counts.js'
import { categoryView, filterCategories, filterStreams, nearEnd, sizedImage, streamView } from '../src/components/browse/rules.js'
import { createRefreshGate, groupFollows } from '../src/components/follows/rules.js'

// ru-RU groups thousands with a narrow no-break space.
const NB = '\u00a0'
const NNB = '\u202f'
const spaced = (s) => s.replaceAll(NNB, ' ').replaceAll(NB, ' ')

describe('counts', () => {
  test.each([
    [1000, '1K'],
    [1050, '1.1K'],
    [999, '999'],
    [0, '0'],
    [-5, '0'],
    [undefined, '0'],
    ['abc', '0'],
    ['1500', '1.5K'],
    [12_345, '12.3K'],
    [1_000_000, '1M'],
    [2_450_000, '2.5M'],
  ])('compact %s is %s', (n, shown) => {
    expect(compactCount(n)).toBe(shown)
  })

  test.each([
    [999, '999'],
    [1000, '1.0K'],
    [1050, '1.1K'],
    [1_000_000, '1.0M'],
  ])('a search row shows %s as %s', (n, shown) => {
    expect(searchCount(n)).toBe(shown)
  })

  test('localised counts group thousands the Russian way and never read NaN', () => {
    expect(spaced(localCount(12345))).toBe('12 345')
    expect(localCount(null)).toBe('0')
    expect(localCount('x')).toBe('0')
  })
})

const streams = [
  { id: '1', login: 'anna', displayName: 'Anna', title: 'Speedrun', gameName: 'Celeste', viewerCount: 50, language: 'ru', startedAt: '2026-12-15T10:00:00Z', tags: ['Русский'] },
  { id: '2', login: 'bob', displayName: 'Bob', title: 'Chill', gameName: 'Chess', viewerCount: 500, language: 'en-gb', startedAt: '2026-12-15T12:00:00Z', tags: ['Cozy'] },
  { id: '3', login: 'carl', display_name: 'Carl', title: 'Talk', game_name: 'Just Chatting', viewer_count: 5, started_at: '2026-12-15T11:00:00Z' },
  { id: '4', login: 'dora', displayName: 'Dora', title: 'Music', gameName: 'Music', language: 'RU', startedAt: '' },
]

describe('browse filters', () => {
  test.each([
    ['no filter, most viewers first', {}, ['2', '1', '3', '4']],
    ['fewest viewers first, a missing count as 0', { sortBy: 'viewers_asc' }, ['4', '3', '1', '2']],
    ['newest start first, unknown start last', { sortBy: 'recent' }, ['2', '3', '1', '4']],
    ['the title, any case', { query: '  SPEED ' }, ['1']],
    ['the login', { query: 'carl' }, ['3']],
    ['the game name, also from snake_case', { query: 'chatting' }, ['3']],
    ['a tag', { query: 'cozy' }, ['2']],
    ['lower-case ru passes the RU chip; no language never does', { language: 'RU' }, ['1', '4']],
    ['a region suffix still matches its language', { language: 'EN' }, ['2']],
    ['a language and a query together', { language: 'RU', query: 'music' }, ['4']],
    ['nothing matches', { query: 'zzz' }, []],
  ])('streams: %s', (_name, options, ids) => {
    expect(filterStreams(streams, options).map((s) => s.id)).toEqual(ids)
  })

  test('filtering never changes the list it was given', () => {
    const before = streams.map((s) => s.id)
    filterStreams(streams, { sortBy: 'viewers_asc' })
    expect(streams.map((s) => s.id)).toEqual(before)
  })

  const categories = [
    { id: 'a', name: 'just_chatting', displayName: 'Just Chatting', tags: ['IRL'], viewersCount: 10 },
    { id: 'b', name: 'chess', display_name: 'Chess', box_art_url: 'x-{width}x{height}.jpg', viewers_count: 7, tags: [] },
  ]
  test.each([
    ['', ['a', 'b']],
    ['JUST', ['a']],
    ['just_', ['a']],
    ['irl', ['a']],
    ['ches', ['b']],
    ['none', []],
  ])('categories: %j keeps %j', (q, ids) => {
    expect(filterCategories(categories, q).map((c) => c.id)).toEqual(ids)
  })

  test('snake_case records read like camelCase ones', () => {
    expect(categoryView(categories[1])).toMatchObject({ displayName: 'Chess', boxArtUrl: 'x-{width}x{height}.jpg', viewersCount: 7 })
    expect(streamView(streams[2])).toMatchObject({ displayName: 'Carl', gameName: 'Just Chatting', viewerCount: 5, startedAt: '2026-12-15T11:00:00Z' })
  })

  test('image sizes replace the first placeholder of each kind', () => {
    expect(sizedImage('a/{width}x{height}/{width}.jpg', 188, 250)).toBe('a/188x250/{width}.jpg')
    expect(sizedImage(undefined, 1, 2)).toBe('')
  })

  test.each([
    [1000, 600, 0, false],
    [1000, 601, 0, true],
    [1000, 200, 400, false],
    [1000, 201, 400, true],
    [500, 0, 500, true],
  ])('a list %i high scrolled to %i with %i visible: near its end is %s', (height, top, visible, near) => {
    expect(nearEnd({ scrollHeight: height, scrollTop: top, clientHeight: visible })).toBe(near)
  })
})

describe('followed channels', () => {
  test('live ones by viewers, then the others by name', () => {
    const list = [
      { login: 'z', displayName: 'zed', isLive: false },
      { login: 'a', displayName: 'Alpha', isLive: true, viewerCount: 5 },
      { login: 'm', displayName: 'Mia', isLive: false },
      { login: 'b', displayName: 'Beta', isLive: true, viewerCount: 50 },
      { login: 'c', displayName: 'Cid', isLive: true },
      { login: 'e', displayName: 'echo', isLive: false },
    ]
    const { live, offline } = groupFollows(list)
    expect(live.map((c) => c.login)).toEqual(['b', 'a', 'c'])
    expect(offline.map((c) => c.displayName)).toEqual(['echo', 'Mia', 'zed'])
  })

  test('a list that is not one groups as empty', () => {
    expect(groupFollows(null)).toEqual({ live: [], offline: [] })
  })

  test('refreshes are spaced by 1.5 s unless forced', () => {
    let t = 10_000
    const allow = createRefreshGate(1500, () => t)
    const seen = []
    for (const [at, force] of [[0, false], [1499, false], [1500, false], [1600, true], [1700, false], [3100, false]]) {
      t = 10_000 + at
      seen.push(allow(force))
    }
    expect(seen).toEqual([true, false, true, true, false, true])
  })
})
