import { reactive } from 'vue'
import { sendCommand } from '../bridge.js'

export const browseStore = reactive({
  categories: [],
  categoriesLoading: false,
  categoriesLoadingMore: false,
  categoriesLoaded: false,
  categoriesCursor: null,
  hasMoreCategories: true,
  streams: [],
  streamsLoading: false,
  streamsLoadingMore: false,
  streamsLoaded: false,
  streamsCursor: null,
  hasMoreStreams: true,
  selectedCategory: null,
  categoryStreams: [],
  categoryStreamsLoading: false,
  categoryStreamsLoadingMore: false,
  categoryStreamsCursor: null,
  hasMoreCategoryStreams: true,
  searchQuery: '',
  activeSubtab: 'categories',
  sortBy: 'viewers_desc',
  selectedLanguage: '',
})

export function loadCategories() {
  browseStore.categoriesLoading = true
  browseStore.categoriesCursor = null
  browseStore.hasMoreCategories = true
  sendCommand('browseCategories')
}

export function loadMoreCategories() {
  if (browseStore.categoriesLoading || browseStore.categoriesLoadingMore) return
  if (!browseStore.hasMoreCategories || !browseStore.categoriesCursor) return
  browseStore.categoriesLoadingMore = true
  sendCommand('browseCategories', { cursor: browseStore.categoriesCursor })
}

export function loadStreams() {
  browseStore.streamsLoading = true
  browseStore.streamsCursor = null
  browseStore.hasMoreStreams = true
  sendCommand('browseStreams')
}

export function loadMoreStreams() {
  if (browseStore.streamsLoading || browseStore.streamsLoadingMore) return
  if (!browseStore.hasMoreStreams || !browseStore.streamsCursor) return
  browseStore.streamsLoadingMore = true
  sendCommand('browseStreams', { cursor: browseStore.streamsCursor })
}

export function openCategory(category) {
  browseStore.selectedCategory = category
  browseStore.categoryStreams = []
  browseStore.categoryStreamsLoading = true
  browseStore.categoryStreamsCursor = null
  browseStore.hasMoreCategoryStreams = true
  sendCommand('browseCategoryStreams', { name: category.name })
}

export function loadMoreCategoryStreams() {
  const category = browseStore.selectedCategory
  if (!category || browseStore.categoryStreamsLoading || browseStore.categoryStreamsLoadingMore) return
  if (!browseStore.hasMoreCategoryStreams || !browseStore.categoryStreamsCursor) return
  browseStore.categoryStreamsLoadingMore = true
  sendCommand('browseCategoryStreams', { name: category.name, cursor: browseStore.categoryStreamsCursor })
}

export function closeCategory() {
  browseStore.selectedCategory = null
  browseStore.categoryStreams = []
  browseStore.categoryStreamsLoading = false
  browseStore.categoryStreamsLoadingMore = false
  browseStore.categoryStreamsCursor = null
  browseStore.hasMoreCategoryStreams = true
}

function list(value) {
  return Array.isArray(value) ? value : []
}

function merge(current, incoming, keyOf, append) {
  if (!append) return list(incoming)
  const keys = new Set(current.map(keyOf))
  const out = [...current]
  for (const item of list(incoming)) {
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

export function applyCategories(items, cursor, append) {
  browseStore.categories = merge(browseStore.categories, items, categoryKey, append)
  browseStore.categoriesCursor = cursor
  browseStore.hasMoreCategories = hasMore(cursor, items)
  browseStore.categoriesLoading = false
  browseStore.categoriesLoadingMore = false
  browseStore.categoriesLoaded = true
}

export function applyStreams(items, cursor, append) {
  browseStore.streams = merge(browseStore.streams, items, streamKey, append)
  browseStore.streamsCursor = cursor
  browseStore.hasMoreStreams = hasMore(cursor, items)
  browseStore.streamsLoading = false
  browseStore.streamsLoadingMore = false
  browseStore.streamsLoaded = true
}

export function applyCategoryStreams(category, items, cursor, append) {
  const selected = browseStore.selectedCategory
  if (!selected) return
  const wanted = String(category ?? '').toLowerCase()
  const names = [selected.name, selected.displayName].map((n) => String(n ?? '').toLowerCase())
  if (!names.includes(wanted)) return
  browseStore.categoryStreams = merge(browseStore.categoryStreams, items, streamKey, append)
  browseStore.categoryStreamsCursor = cursor
  browseStore.hasMoreCategoryStreams = hasMore(cursor, items)
  browseStore.categoryStreamsLoading = false
  browseStore.categoryStreamsLoadingMore = false
}
