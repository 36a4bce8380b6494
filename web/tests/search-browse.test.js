import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'

vi.mock('../src/bridge.js', () => ({ sendCommand: vi.fn() }))

const { sendCommand } = await import('../src/bridge.js')
const s = await import('../src/stores/search.js')
const b = await import('../src/stores/browse.js')
const { searchStore } = s
const { browseStore } = b

beforeEach(() => {
  vi.useFakeTimers()
  sendCommand.mockClear()
  s.clearSearch()
  b.closeCategory()
})
afterEach(() => vi.useRealTimers())

describe('search', () => {
  test('typing waits 350 ms after the last change, then searches the trimmed text once', () => {
    s.setSearchQuery('ab')
    vi.advanceTimersByTime(300)
    s.setSearchQuery(' abc ')
    vi.advanceTimersByTime(349)
    expect(sendCommand).not.toHaveBeenCalled()
    expect(searchStore.loading).toBe(true)
    vi.advanceTimersByTime(1)
    expect(sendCommand.mock.calls).toEqual([['searchChannels', { query: 'abc' }]])
  })

  test('a search typed and cleared within 350 ms sends nothing', () => {
    s.setSearchQuery('abc')
    vi.advanceTimersByTime(200)
    s.setSearchQuery('   ')
    vi.advanceTimersByTime(1000)
    expect(sendCommand).not.toHaveBeenCalled()
    expect(searchStore).toMatchObject({ loading: false, searched: false, results: [] })
  })

  test('an answer for an older query is dropped', () => {
    s.setSearchQuery('old')
    s.runSearch()
    s.setSearchQuery('New ')
    s.applySearchResults('old', [{ login: 'old' }])
    expect(searchStore.results).toEqual([])
    expect(searchStore.loading).toBe(true)
    s.applySearchResults(' new', [{ login: 'new' }], undefined)
    expect(searchStore).toMatchObject({ results: [{ login: 'new' }], loading: false, searched: true, error: null })
  })

  test('runSearch sends at once and cancels the pending timer', () => {
    s.setSearchQuery('abc')
    s.runSearch()
    vi.advanceTimersByTime(1000)
    expect(sendCommand.mock.calls).toEqual([['searchChannels', { query: 'abc' }]])
  })
})

describe('browse', () => {
  test('appended pages skip items already shown; the cursor decides whether more exist', () => {
    b.applyCategories([{ id: '1', name: 'a' }, { name: 'b' }], 'c1', false)
    b.applyCategories([{ id: '1', name: 'dup' }, { name: 'b' }, { id: '2', name: 'c' }], 'c2', true)
    expect(browseStore.categories.items.map((c) => c.name)).toEqual(['a', 'b', 'c'])
    expect(browseStore.categories).toMatchObject({ cursor: 'c2', hasMore: true, loaded: true })
    b.applyCategories([], 'c3', true)
    expect(browseStore.categories.hasMore).toBe(false)
    b.applyStreams([{ login: 'x' }], null, false)
    expect(browseStore.streams).toMatchObject({ hasMore: false, loaded: true })
  })

  test('loading more is refused while a page is loading or no cursor is known', () => {
    b.applyCategories([{ id: '1' }], 'next', false)
    b.loadMoreCategories()
    b.loadMoreCategories()
    expect(sendCommand.mock.calls).toEqual([['browseCategories', { cursor: 'next' }]])
    b.applyCategories([{ id: '2' }], null, true)
    b.loadMoreCategories()
    expect(sendCommand).toHaveBeenCalledTimes(1)
  })

  test('category streams apply only to the category that is open', () => {
    b.openCategory({ name: 'just_chatting', displayName: 'Just Chatting' })
    expect(sendCommand).toHaveBeenCalledWith('browseCategoryStreams', { name: 'just_chatting' })
    b.applyCategoryStreams('Other', [{ id: 'x' }], 'c', false)
    expect(browseStore.categoryStreams.items).toEqual([])
    b.applyCategoryStreams('just chatting', [{ id: 'y' }], 'c', false)
    expect(browseStore.categoryStreams.items).toEqual([{ id: 'y' }])
    b.closeCategory()
    b.applyCategoryStreams('Just Chatting', [{ id: 'z' }], 'c', false)
    expect(browseStore.categoryStreams.items).toEqual([])
  })
})

// The three lists page the same way; each asks with its own command and, for a category, its name.
describe.each([
  {
    list: 'categories',
    open: () => b.loadCategories(),
    apply: (...page) => b.applyCategories(...page),
    more: () => b.loadMoreCategories(),
    command: 'browseCategories',
    params: {},
  },
  {
    list: 'streams',
    open: () => b.loadStreams(),
    apply: (...page) => b.applyStreams(...page),
    more: () => b.loadMoreStreams(),
    command: 'browseStreams',
    params: {},
  },
  {
    list: 'categoryStreams',
    open: () => b.openCategory({ name: 'chess', displayName: 'Chess' }),
    apply: (...page) => b.applyCategoryStreams('Chess', ...page),
    more: () => b.loadMoreCategoryStreams(),
    command: 'browseCategoryStreams',
    params: { name: 'chess' },
  },
])('browse $list', ({ list, open, apply, more, command, params }) => {
  test('further pages follow the cursor one at a time, skip repeats, and a failed one can be asked again', () => {
    open()
    apply([{ id: '1', login: 'a', name: 'a' }], 'c1', false)
    sendCommand.mockClear()
    more()
    more()
    expect(sendCommand.mock.calls).toEqual([[command, { ...params, cursor: 'c1' }]])
    apply([{ id: '1', login: 'a', name: 'a' }, { id: '2', login: 'b', name: 'b' }], 'c2', true)
    expect(browseStore[list].items.map((item) => item.id)).toEqual(['1', '2'])
    more()
    apply([], undefined, true, 'http: timed out')
    expect(browseStore[list]).toMatchObject({ cursor: 'c2', hasMore: true, loading: false, loadingMore: false, error: 'http: timed out' })
    expect(browseStore[list].items).toHaveLength(2)
    sendCommand.mockClear()
    more()
    expect(sendCommand.mock.calls).toEqual([[command, { ...params, cursor: 'c2' }]])
    open()
    expect(browseStore[list]).toMatchObject({ loading: true, cursor: null, hasMore: true, error: null })
  })
})

describe('browse failures', () => {
  test('a failed first page empties the list and keeps the error until the next load', () => {
    b.applyStreams([{ id: '1' }], 'c1', false)
    b.loadStreams()
    b.applyStreams([], undefined, false, 'gql: http 503')
    expect(browseStore.streams).toMatchObject({ items: [], error: 'gql: http 503', loading: false, hasMore: false })
    b.loadStreams()
    expect(browseStore.streams.error).toBe(null)
  })

  test('a failed further page keeps the list and its cursor, so the same page can be asked again', () => {
    b.applyCategories([{ id: '1' }], 'next', false)
    b.loadMoreCategories()
    b.applyCategories([], undefined, true, 'http: timed out')
    expect(browseStore.categories).toMatchObject({
      items: [{ id: '1' }],
      cursor: 'next',
      hasMore: true,
      loadingMore: false,
      error: 'http: timed out',
    })
    sendCommand.mockClear()
    b.loadMoreCategories()
    expect(sendCommand.mock.calls).toEqual([['browseCategories', { cursor: 'next' }]])
    expect(browseStore.categories.error).toBe(null)
  })

  test("a category's failure stays with that category", () => {
    b.openCategory({ name: 'chess', displayName: 'Chess' })
    b.applyCategoryStreams('chess', [], undefined, false, 'gql: boom')
    expect(browseStore.categoryStreams).toMatchObject({ items: [], error: 'gql: boom', loading: false })
    b.closeCategory()
    expect(browseStore.categoryStreams.error).toBe(null)
  })
})
