import { reactive } from 'vue'
import { commands } from '../commands.js'
import { objectsOf } from './entries.js'

export const SEARCH_DEBOUNCE_MS = 350

export const searchStore = reactive({
  query: '',
  results: [],
  loading: false,
  searched: false,
  error: null,
})

let pending = null

function cancelPending() {
  if (pending !== null) {
    clearTimeout(pending)
    pending = null
  }
}

export function setSearchQuery(text) {
  searchStore.query = text
  cancelPending()
  const trimmed = String(text ?? '').trim()
  if (!trimmed) {
    searchStore.results = []
    searchStore.loading = false
    searchStore.searched = false
    searchStore.error = null
    return
  }
  searchStore.loading = true
  pending = setTimeout(() => {
    pending = null
    runSearch(trimmed)
  }, SEARCH_DEBOUNCE_MS)
}

export function runSearch(text) {
  const q = String(text || searchStore.query || '').trim()
  if (!q) return
  cancelPending()
  searchStore.loading = true
  searchStore.error = null
  commands.searchChannels(q)
}

// Answers can arrive out of order; only the one for the query now in the field counts.
export function applySearchResults(query, results, error) {
  const fold = (s) => String(s ?? '').trim().toLowerCase()
  if (fold(searchStore.query) !== fold(query)) return
  // A row opens its channel by login; one without a login is nothing to show.
  searchStore.results = objectsOf(results, { login: 'string' })
  searchStore.loading = false
  searchStore.searched = true
  searchStore.error = error ?? null
}

export function clearSearch() {
  cancelPending()
  searchStore.query = ''
  searchStore.results = []
  searchStore.loading = false
  searchStore.searched = false
  searchStore.error = null
}
