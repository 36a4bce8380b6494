// What the browse tab shows of the lists the native side sent: normalised records, the filter
// text, the language chips and the sort orders.

export const SORTS = [
  { id: 'viewers_desc', label: 'По зрителям (убыв.)' },
  { id: 'viewers_asc', label: 'По зрителям (возр.)' },
  { id: 'recent', label: 'Недавно начатые' },
]

export const LANGUAGES = [
  { code: '', label: 'Все языки' },
  { code: 'RU', label: '🇷🇺 Русский' },
  { code: 'EN', label: '🇬🇧 English' },
  { code: 'DE', label: '🇩🇪 Deutsch' },
  { code: 'ES', label: '🇪🇸 Español' },
  { code: 'FR', label: '🇫🇷 Français' },
  { code: 'JA', label: '🇯🇵 日本語' },
  { code: 'KO', label: '🇰🇷 한국어' },
]

function text(value) {
  return value === undefined || value === null ? '' : String(value)
}

function first(...values) {
  for (const v of values) if (v !== undefined && v !== null) return v
  return undefined
}

function tags(value) {
  return Array.isArray(value) ? value.map(text).filter(Boolean) : []
}

function count(value) {
  const n = Number(value)
  return Number.isFinite(n) ? n : 0
}

// The native side sends camelCase keys; snake_case forms are accepted too.
export function categoryView(c) {
  const o = c && typeof c === 'object' ? c : {}
  return {
    id: text(o.id),
    name: text(o.name),
    displayName: text(first(o.displayName, o.display_name, o.name)),
    boxArtUrl: text(first(o.boxArtUrl, o.box_art_url)),
    viewersCount: count(first(o.viewersCount, o.viewers_count)),
    tags: tags(o.tags),
    raw: c,
  }
}

export function streamView(s) {
  const o = s && typeof s === 'object' ? s : {}
  return {
    id: text(o.id),
    login: text(o.login),
    displayName: text(first(o.displayName, o.display_name, o.login)),
    profileImageUrl: text(first(o.profileImageUrl, o.profile_image_url)),
    title: text(o.title),
    gameName: text(first(o.gameName, o.game_name)),
    viewerCount: count(first(o.viewerCount, o.viewer_count, o.viewers_count)),
    thumbnailUrl: text(first(o.thumbnailUrl, o.thumbnail_url)),
    startedAt: text(first(o.startedAt, o.started_at)),
    duration: text(o.duration),
    language: text(o.language),
    tags: tags(o.tags),
  }
}

// Box art and thumbnails carry "{width}" and "{height}" placeholders for the size wanted.
export function sizedImage(url, width, height) {
  return text(url).replace('{width}', String(width)).replace('{height}', String(height))
}

function folded(q) {
  return text(q).trim().toLowerCase()
}

function contains(value, q) {
  return text(value).toLowerCase().includes(q)
}

export function filterCategories(list, query) {
  const q = folded(query)
  const all = (Array.isArray(list) ? list : []).map(categoryView)
  if (!q) return all
  return all.filter((c) => contains(c.displayName, q) || contains(c.name, q) || c.tags.some((t) => contains(t, q)))
}

function startTime(s) {
  const t = Date.parse(s.startedAt)
  return Number.isFinite(t) ? t : 0
}

const ORDERS = {
  viewers_desc: (a, b) => b.viewerCount - a.viewerCount,
  viewers_asc: (a, b) => a.viewerCount - b.viewerCount,
  recent: (a, b) => startTime(b) - startTime(a),
}

export function filterStreams(list, { query = '', language = '', sortBy = 'viewers_desc' } = {}) {
  const q = folded(query)
  let out = (Array.isArray(list) ? list : []).map(streamView)
  if (q) {
    out = out.filter(
      (s) =>
        contains(s.title, q) ||
        contains(s.displayName, q) ||
        contains(s.login, q) ||
        contains(s.gameName, q) ||
        s.tags.some((t) => contains(t, q)),
    )
  }
  const code = text(language).toUpperCase()
  if (code) out = out.filter((s) => s.language.toUpperCase().startsWith(code))
  const order = ORDERS[sortBy]
  return order ? out.sort(order) : out
}

// Endless scrolling asks for the next page once the end of the list is this close.
export const LOAD_MORE_PX = 400

export function nearEnd(el) {
  return el.scrollHeight - el.scrollTop - el.clientHeight < LOAD_MORE_PX
}
