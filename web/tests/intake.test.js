import { beforeEach, describe, expect, test, vi } from 'vitest'

vi.mock('../src/bridge.js', () => ({ sendCommand: vi.fn() }))

const { objectsOf } = await import('../src/stores/entries.js')
const { chatStore, appendChat, mergeHistory, resetChat } = await import('../src/stores/chat.js')
const { searchStore, applySearchResults, clearSearch } = await import('../src/stores/search.js')
const { emoteStore, patchEmoteIndex, pickerRows, replaceEmoteIndex, resetEmoteStore, setEmoteSource } = await import(
  '../src/stores/emotes.js'
)
const { appStore, applyFollows, applyRewards } = await import('../src/stores/app.js')
const { playerStore, setLevels } = await import('../src/stores/player.js')
const { browseStore, applyStreams } = await import('../src/stores/browse.js')

// Every way a list entry was seen to go wrong, or could: none of these is drawable.
const JUNK = [null, undefined, 0, 'text', true, ['array']]

describe('objectsOf', () => {
  test.each([
    [null, {}, []],
    [{ length: 1, 0: {} }, {}, []],
    [[...JUNK, { a: 1 }, {}], {}, [{ a: 1 }, {}]],
    [[{ code: 'a' }, { code: 3 }, { id: 'x' }, null], { code: 'string' }, [{ code: 'a' }]],
    [[{ id: 'e', token: 't' }, { id: 'e' }, { token: 't' }], { id: 'string', token: 'string' }, [{ id: 'e', token: 't' }]],
  ])('%j with shape %j keeps %j', (value, shape, kept) => {
    expect(objectsOf(value, shape)).toEqual(kept)
  })
})

const chat = (n) => ({ id: `m${n}`, username: `u${n}`, messageHtml: `line ${n}` })
const hit = (login) => ({ id: login, login, displayName: login })
const emote = (code) => ({ id: `b-${code}`, code, provider: 'bttv', url: `/${code}.png` })
const sub = (token) => ({ id: `e-${token}`, token })
const level = (height) => ({ index: 0, height, bitrate: height * 1000, name: `${height}p` })

beforeEach(() => {
  resetChat()
  clearSearch()
  resetEmoteStore()
  setLevels([])
  appStore.subEmotes = []
  appStore.rewards = []
})

// Each store intake, fed a list with the junk in the middle, keeps the good entries in order.
describe.each([
  {
    intake: 'appendChat',
    feed: (list) => appendChat(list),
    read: () => chatStore.messages.map((m) => m.id),
    good: [chat(1), chat(2)],
    want: ['m1', 'm2'],
  },
  {
    intake: 'mergeHistory',
    feed: (list) => mergeHistory(list),
    read: () => chatStore.messages.map((m) => m.id),
    good: [chat(1), chat(2)],
    want: ['m1', 'm2'],
  },
  {
    intake: 'applySearchResults',
    feed: (list) => {
      searchStore.query = 'a'
      applySearchResults('a', list)
    },
    read: () => searchStore.results.map((r) => r.login),
    good: [hit('alpha'), hit('beta')],
    want: ['alpha', 'beta'],
    wrongShape: { id: 'x', displayName: 'no login' },
  },
  {
    intake: 'replaceEmoteIndex (BTTV)',
    feed: (list) => {
      replaceEmoteIndex({ twitch: [{ category: 'Global', emotes: [emote('Kappa'), null] }, null], bttv: list, sevenTv: null })
      setEmoteSource('bttv')
    },
    read: () => pickerRows().map((r) => r.code),
    good: [emote('LULW'), emote('Clap')],
    want: ['LULW', 'Clap'],
    wrongShape: { id: 'b-x', url: '/x.png' },
  },
  {
    intake: 'patchEmoteIndex (BTTV)',
    feed: (list) => {
      patchEmoteIndex({ bttv: { added: list, updated: [null], removed: [null] }, twitch: [null, { category: 'Global', added: [null] }] })
      setEmoteSource('bttv')
    },
    read: () => pickerRows().map((r) => r.code),
    good: [emote('LULW'), emote('Clap')],
    want: ['LULW', 'Clap'],
    wrongShape: { id: 'b-x', code: 7 },
  },
  {
    intake: 'applyRewards (sub-emotes)',
    feed: (list) => applyRewards({ rewards: [null, { id: 'r', title: 'R', cost: 1 }], subEmotes: list }),
    read: () => appStore.subEmotes.map((e) => e.token),
    good: [sub('chanHype'), sub('chanLove')],
    want: ['chanHype', 'chanLove'],
    wrongShape: { id: 'e-x' },
  },
  {
    intake: 'applyFollows',
    feed: (list) => applyFollows({ channels: list, count: 2, user: null }),
    read: () => appStore.follows.map((c) => c.login),
    good: [{ id: '1', login: 'ada', isLive: true }, { id: '2', login: 'ben', isLive: false }],
    want: ['ada', 'ben'],
  },
  {
    intake: 'applyStreams (a further page)',
    feed: (list) => {
      applyStreams([], 'c1', false)
      applyStreams(list, null, true)
    },
    read: () => browseStore.streams.items.map((s) => s.login),
    good: [{ id: '1', login: 'ada' }, { id: '2', login: 'ben' }],
    want: ['ada', 'ben'],
  },
  {
    intake: 'setLevels',
    feed: (list) => setLevels(list),
    read: () => playerStore.levels.map((l) => l.name),
    good: [level(720), level(480)],
    want: ['720p', '480p'],
  },
])('$intake', ({ feed, read, good, want, wrongShape }) => {
  test('drops entries that are not objects and keeps the good ones in order', () => {
    feed([good[0], ...JUNK, ...(wrongShape ? [wrongShape] : []), good[1]])
    expect(read()).toEqual(want)
  })

  test('a list of junk only leaves an empty list', () => {
    feed(JUNK)
    expect(read()).toEqual([])
  })
})

test('the rewards list itself drops entries that are not objects', () => {
  applyRewards({ rewards: [null, { id: 'r', title: 'R', cost: 1 }, 3] })
  expect(appStore.rewards).toEqual([{ id: 'r', title: 'R', cost: 1 }])
})
