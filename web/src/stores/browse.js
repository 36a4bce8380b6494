import { reactive } from 'vue'
import { sendCommand } from '../bridge.js'
import { objectsOf } from './entries.js'

export const browseStore = reactive({
  categories: [],
  categoriesLoading: false,
  categoriesLoadingMore: false,
  categoriesLoaded: false,
  categoriesCursor: null,
  hasMoreCategories: true,
  categoriesError: null,
  streams: [],
  streamsLoading: false,
  streamsLoadingMore: false,
  streamsLoaded: false,
  streamsCursor: null,
  hasMoreStreams: true,
  streamsError: null,
  selectedCategory: null,
  categoryStreams: [],
  categoryStreamsLoading: false,
  categoryStreamsLoadingMore: false,
  categoryStreamsCursor: null,
  hasMoreCategoryStreams: true,
  categoryStreamsError: null,
  searchQuery: '',
  activeSubtab: 'categories',
  sortBy: 'viewers_desc',
  selectedLanguage: '',
})

export function loadCategories() {
  browseStore.categoriesLoading = true
  browseStore.categoriesCursor = null
  browseStore.hasMoreCategories = true
  browseStore.categoriesError = null
  sendCommand('browseCategories')
}

export function loadMoreCategories() {
  if (browseStore.categoriesLoading || browseStore.categoriesLoadingMore) return
  if (!browseStore.hasMoreCategories || !browseStore.categoriesCursor) return
  browseStore.categoriesLoadingMore = true
  browseStore.categoriesError = null
  sendCommand('browseCategories', { cursor: browseStore.categoriesCursor })
}

export function loadStreams() {
  browseStore.streamsLoading = true
  browseStore.streamsCursor = null
  browseStore.hasMoreStreams = true
  browseStore.streamsError = null
  sendCommand('browseStreams')
}

export function loadMoreStreams() {
  if (browseStore.streamsLoading || browseStore.streamsLoadingMore) return
  if (!browseStore.hasMoreStreams || !browseStore.streamsCursor) return
  browseStore.streamsLoadingMore = true
  browseStore.streamsError = null
  sendCommand('browseStreams', { cursor: browseStore.streamsCursor })
}

export function openCategory(category) {
  browseStore.selectedCategory = category
  browseStore.categoryStreams = []
  browseStore.categoryStreamsLoading = true
  browseStore.categoryStreamsCursor = null
  browseStore.hasMoreCategoryStreams = true
  browseStore.categoryStreamsError = null
  sendCommand('browseCategoryStreams', { name: category.name })
}

export function loadMoreCategoryStreams() {
  const category = browseStore.selectedCategory
  if (!category || browseStore.categoryStreamsLoading || browseStore.categoryStreamsLoadingMore) return
  if (!browseStore.hasMoreCategoryStreams || !browseStore.categoryStreamsCursor) return
  browseStore.categoryStreamsLoadingMore = true
  browseStore.categoryStreamsError = null
  sendCommand('browseCategoryStreams', { name: category.name, cursor: browseStore.categoryStreamsCursor })
}

export function closeCategory() {
  browseStore.selectedCategory = null
  browseStore.categoryStreams = []
  browseStore.categoryStreamsLoading = false
  browseStore.categoryStreamsLoadingMore = false
  browseStore.categoryStreamsCursor = null
  browseStore.hasMoreCategoryStreams = true
  browseStore.categoryStreamsError = null
}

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

// A failed first page empties the list and keeps the error to show. A failed further page
// keeps what is shown, its cursor and the promise of more, so the viewer can ask for that page
// again instead of being told the list has ended.
function applyPage(names, keyOf, items, cursor, append, error) {
  const failed = errorText(error)
  browseStore[names.error] = failed
  browseStore[names.loading] = false
  browseStore[names.loadingMore] = false
  if (failed && append) return
  browseStore[names.list] = merge(browseStore[names.list], items, keyOf, append)
  browseStore[names.cursor] = cursor
  browseStore[names.hasMore] = hasMore(cursor, items)
}

const CATEGORIES = {
  list: 'categories',
  error: 'categoriesError',
  loading: 'categoriesLoading',
  loadingMore: 'categoriesLoadingMore',
  cursor: 'categoriesCursor',
  hasMore: 'hasMoreCategories',
}
const STREAMS = {
  list: 'streams',
  error: 'streamsError',
  loading: 'streamsLoading',
  loadingMore: 'streamsLoadingMore',
  cursor: 'streamsCursor',
  hasMore: 'hasMoreStreams',
}
const CATEGORY_STREAMS = {
  list: 'categoryStreams',
  error: 'categoryStreamsError',
  loading: 'categoryStreamsLoading',
  loadingMore: 'categoryStreamsLoadingMore',
  cursor: 'categoryStreamsCursor',
  hasMore: 'hasMoreCategoryStreams',
}

export function applyCategories(items, cursor, append, error) {
  applyPage(CATEGORIES, categoryKey, items, cursor, append, error)
  browseStore.categoriesLoaded = true
}

export function applyStreams(items, cursor, append, error) {
  applyPage(STREAMS, streamKey, items, cursor, append, error)
  browseStore.streamsLoaded = true
}

export function applyCategoryStreams(category, items, cursor, append, error) {
  const selected = browseStore.selectedCategory
  if (!selected) return
  const wanted = String(category ?? '').toLowerCase()
  const names = [selected.name, selected.displayName].map((n) => String(n ?? '').toLowerCase())
  if (!names.includes(wanted)) return
  applyPage(CATEGORY_STREAMS, streamKey, items, cursor, append, error)
}
