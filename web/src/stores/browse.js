import { reactive } from 'vue'
import { commands } from '../commands.js'
import { objectsOf } from './entries.js'

function list(value) {
  return Array.isArray(value) ? value : []
}

function merge(current, incoming, keyOf, append) {
  if (!append) return objectsOf(incoming)
  const keys = new Set(current.map(keyOf))
  const out = [...current]
  for (const item of objectsOf(incoming)) {
    const key = keyOf(item)
    if (keys.has(key)) continue
    keys.add(key)
    out.push(item)
  }
  return out
}

const categoryKey = (c) => c?.id || c?.name
const streamKey = (s) => s?.id || s?.login

function hasMore(cursor, incoming) {
  return !!cursor && list(incoming).length > 0
}

function errorText(error) {
  return error === undefined || error === null || error === '' ? null : String(error)
}

function firstState() {
  return { items: [], loading: false, loadingMore: false, loaded: false, cursor: null, hasMore: true, error: null }
}

/**
 * One list the native side hands out a page at a time behind a cursor. `state` is what the views
 * read (items, loading, loadingMore, loaded, cursor, hasMore, error); the operations are the only
 * writers. `ask(params, cursor)` asks for a page, with the caller's params (a category's name)
 * on every page and the cursor for the pages after the first; `keyOf` names an item, so that an
 * item the service repeats on a later page is shown once.
 */
function pagedList(ask, keyOf) {
  const state = reactive(firstState())

  return {
    state,

    // A reload keeps what is shown until the new first page replaces it, unless the caller
    // wants the old items gone at once (another category's streams must not stay on screen).
    load(params, { clear = false } = {}) {
      if (clear) state.items = []
      state.loading = true
      state.cursor = null
      state.hasMore = true
      state.error = null
      ask(params, undefined)
    },

    // One further page at a time, and only behind a known cursor.
    loadMore(params) {
      if (state.loading || state.loadingMore) return
      if (!state.hasMore || !state.cursor) return
      state.loadingMore = true
      state.error = null
      ask(params, state.cursor)
    },

    // A failed first page empties the list and keeps the error to show. A failed further page
    // keeps what is shown, its cursor and the promise of more, so the viewer can ask for that
    // page again instead of being told the list has ended.
    apply(items, cursor, append, error) {
      const failed = errorText(error)
      state.error = failed
      state.loading = false
      state.loadingMore = false
      state.loaded = true
      if (failed && append) return
      state.items = merge(state.items, items, keyOf, append)
      state.cursor = cursor
      state.hasMore = hasMore(cursor, items)
    },

    reset() {
      Object.assign(state, firstState())
    },
  }
}

const categories = pagedList((_, cursor) => commands.browseCategories(cursor), categoryKey)
const streams = pagedList((_, cursor) => commands.browseStreams(cursor), streamKey)
const categoryStreams = pagedList((params, cursor) => commands.browseCategoryStreams(params.name, cursor), streamKey)

export const browseStore = reactive({
  categories: categories.state,
  streams: streams.state,
  selectedCategory: null,
  categoryStreams: categoryStreams.state,
  searchQuery: '',
  activeSubtab: 'categories',
  sortBy: 'viewers_desc',
  selectedLanguage: '',
})

// The views' choices: the subtab shown, the order and the language of the streams.
export function setSubtab(id) {
  browseStore.activeSubtab = id
}

export function setSortBy(sortBy) {
  browseStore.sortBy = sortBy
}

export function setLanguage(code) {
  browseStore.selectedLanguage = code
}

export function loadCategories() {
  categories.load()
}

export function loadMoreCategories() {
  categories.loadMore()
}

export function loadStreams() {
  streams.load()
}

export function loadMoreStreams() {
  streams.loadMore()
}

export function openCategory(category) {
  browseStore.selectedCategory = category
  categoryStreams.load({ name: category.name }, { clear: true })
}

export function loadMoreCategoryStreams() {
  const category = browseStore.selectedCategory
  if (!category) return
  categoryStreams.loadMore({ name: category.name })
}

export function closeCategory() {
  browseStore.selectedCategory = null
  categoryStreams.reset()
}

export function applyCategories(items, cursor, append, error) {
  categories.apply(items, cursor, append, error)
}

export function applyStreams(items, cursor, append, error) {
  streams.apply(items, cursor, append, error)
}

// The native side names the category as the service spelled it, which may be its display name.
export function applyCategoryStreams(category, items, cursor, append, error) {
  const selected = browseStore.selectedCategory
  if (!selected) return
  const wanted = String(category ?? '').toLowerCase()
  const names = [selected.name, selected.displayName].map((n) => String(n ?? '').toLowerCase())
  if (!names.includes(wanted)) return
  categoryStreams.apply(items, cursor, append, error)
}
