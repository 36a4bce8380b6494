// Quality levels as the viewer sees them: named, sorted best first, with a map back to the
// player's own level numbers (hls.js reports levels in the master playlist's order, which is
// usually ascending).

export const PREFERRED_QUALITY_KEY = 'qel_preferred_quality'

function roundedFps(level) {
  const fr = Number(level?.frameRate)
  return Number.isFinite(fr) ? Math.round(fr) : 0
}

export function fpsSuffix(fr) {
  if (fr >= 45) return '60'
  if (fr >= 40) return String(fr)
  return ''
}

export function levelName(level) {
  if (level?.name) return String(level.name)
  const height = Number(level?.height) || 0
  const suffix = fpsSuffix(roundedFps(level))
  if (height >= 2160) return `4K${suffix}`
  if (height >= 1440) return `2K${suffix}`
  if (height > 0) return `${height}p${suffix}`
  return 'Auto'
}

// Returns the store's level list and the track map (sorted position -> player's position).
export function buildLevels(playerLevels) {
  const records = (Array.isArray(playerLevels) ? playerLevels : []).map((level, own) => ({
    own,
    height: Number(level?.height) || 0,
    frameRate: roundedFps(level),
    bitrate: Number(level?.bitrate) || 0,
    name: levelName(level),
  }))
  records.sort((a, b) => b.height - a.height || b.frameRate - a.frameRate || b.bitrate - a.bitrate)
  return {
    levels: records.map((r, index) => ({ index, height: r.height, bitrate: r.bitrate, name: r.name })),
    trackMap: records.map((r) => r.own),
  }
}

// The stored text names a level by its name ("720p60") or by its height ("720p").
export function findPreferred(levels, stored) {
  if (!stored || String(stored).toLowerCase() === 'auto') return -1
  const want = String(stored).toLowerCase()
  const i = levels.findIndex(
    (l) => String(l.name ?? '').toLowerCase() === want || `${l.height}p`.toLowerCase() === want,
  )
  return i
}

export function readPreferredQuality(storage = globalThis.localStorage) {
  try {
    return storage?.getItem(PREFERRED_QUALITY_KEY) ?? null
  } catch {
    return null
  }
}

// What the settings sheet's choice leaves in storage: "auto", the level's name, or its height.
export function storePreferredQuality(levels, position, storage = globalThis.localStorage) {
  let value
  if (position === -1) value = 'auto'
  else if (position >= 0 && position < levels.length) {
    const level = levels[position]
    value = level.name ? level.name : `${level.height}p`
  } else return
  try {
    storage?.setItem(PREFERRED_QUALITY_KEY, value)
  } catch {
    /* storage may be unavailable or full */
  }
}

// The player's level number for a sorted position; -1 stays automatic.
export function playerLevelFor(trackMap, position) {
  if (position === -1) return -1
  return trackMap[position] ?? position
}

// The settings sheet groups levels by height; one option per height, best first.
export function heightTitle(height) {
  if (height >= 2160) return '4K'
  if (height >= 1440) return '2K'
  if (height > 0) return `${height}p`
  return 'Auto'
}

function choiceFps(level) {
  const fr = roundedFps(level)
  if (fr >= 45) return 60
  if (fr >= 24) return 30
  return 0
}

export function qualityOptions(levels, currentLevel) {
  const byHeight = new Map()
  levels.forEach((level, position) => {
    const height = Number(level.height) || 0
    if (!byHeight.has(height)) byHeight.set(height, [])
    byHeight.get(height).push({
      position,
      fps: choiceFps(level),
      bitrate: Number(level.bitrate) || 0,
      label: '',
      level,
    })
  })
  const heights = [...byHeight.keys()].sort((a, b) => b - a)
  return heights.map((height) => {
    const choices = byHeight.get(height)
    choices.sort((a, b) => b.fps - a.fps || b.bitrate - a.bitrate)
    for (const c of choices) {
      c.label = c.fps ? `${c.fps} FPS` : c.level.name || `${c.level.height}p`
    }
    const active = choices.find((c) => c.position === currentLevel) ?? null
    const shown = active ?? choices[0]
    return {
      height,
      title: heightTitle(height),
      choices: choices.map(({ position, fps, bitrate, label }) => ({ position, fps, bitrate, label })),
      active: active !== null,
      target: shown.position,
      kbps: shown.bitrate > 0 ? `${Math.round(shown.bitrate / 1000)} kbps` : '',
    }
  })
}
