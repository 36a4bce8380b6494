// The emote picker with 5,000 emotes in Chromium: how long it takes to open and how many frames
// are dropped while it scrolls, for the windowed grid the page ships and, next to it, the same
// grid (same markup and styles) with every row in the document.
//
//   node bench/page/picker_bench.mjs [runs]      (QEL_PAGE_DIR: a build of the page, default web/dist)
import { gridColumns, layoutRows } from '../../web/src/components/picker/gridLayout.js'
import { startBrowser } from '../../tests/e2e/harness.mjs'

const RUNS = Number(process.argv[2] ?? 5)
const EMOTES = 5000
const SCROLL_FRAMES = 150
const SCROLL_STEP = 80

// Emote images as a service's image host serves them: small and cacheable, so a row that
// scrolls back into view finds its images in the browser's cache.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64',
)
function serveEmoteImages(req, res, url) {
  if (!url.pathname.startsWith('/emote/')) return false
  res.writeHead(200, { 'Content-Type': 'image/png', 'Cache-Control': 'public, max-age=3600' })
  res.end(PNG)
  return true
}

function index() {
  const entry = (code, locked = false) => ({
    animated: false, code, fallback: `/emote/${code}.png`, id: code, locked, provider: 'twitch', url: `/emote/${code}.png`,
  })
  const many = (prefix, n, locked) => Array.from({ length: n }, (_, i) => entry(`${prefix}${i}`, locked))
  return {
    twitch: [
      { avatarUrl: null, category: 'Follower', emotes: many('Fol', 300, true) },
      { avatarUrl: null, category: 'Tier 1', emotes: many('Sub', 1700) },
      { avatarUrl: null, category: 'Global', emotes: many('Glob', EMOTES - 2000) },
    ],
    bttv: [],
    sevenTv: [],
  }
}

// The rows the grid would show, every one of them, as markup carrying the component's style scope.
function fullGridHtml(width, scope) {
  const { columns, cellWidth } = gridColumns(width)
  const entries = []
  const idx = index()
  const order = ['Follower', 'Tier 1', 'Global']
  for (const name of order) {
    const cat = idx.twitch.find((c) => c.category === name)
    entries.push({ kind: 'header', label: name })
    for (const e of cat.emotes) entries.push({ kind: 'cell', code: e.code, entry: e })
  }
  const { rows, height } = layoutRows(entries, columns)
  const s = scope
  const html = rows.map((r) => {
    if (r.kind === 'header') {
      return `<div ${s} class="grid-header" style="top:${r.offset}px;height:28px;left:4px;right:4px">${r.label}</div>`
    }
    const cells = r.cells.map((c) =>
      `<button ${s} type="button" class="emote-cell${c.entry.locked ? ' locked' : ''}" style="width:${cellWidth}px;height:54px" title="${c.code}">` +
      `<img ${s} src="${c.entry.url}" alt="${c.code}" loading="lazy"><span ${s} class="emote-code">${c.code}</span>` +
      (c.entry.locked ? `<span ${s} class="emote-lock">🔒</span>` : '') + '</button>').join('')
    return `<div ${s} class="grid-row" style="top:${r.offset}px;left:4px;gap:2px">${cells}</div>`
  }).join('')
  return `<div ${s} class="grid-space" style="height:${height}px">${html}</div>`
}

// In the page: time from a click on the emote button to the frame that shows the picker.
async function timeOpen(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const btn = document.querySelector('.emote-btn')
        const t0 = performance.now()
        btn.click()
        requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - t0)))
      }),
  )
}

async function closePicker(page) {
  await page.evaluate(() => document.querySelector('.emote-btn').click())
  await page.locator('.emote-picker').waitFor({ state: 'hidden' })
}

// In the page: scrolls the grid a fixed step per frame and counts the frames that came late.
async function scrollFrames(page, selector, step = SCROLL_STEP) {
  return page.evaluate(
    ([sel, frames, step]) =>
      new Promise((resolve) => {
        const el = document.querySelector(sel)
        el.scrollTop = 0
        const times = []
        let n = 0
        const tick = (t) => {
          times.push(t)
          if (n++ >= frames) {
            const budget = 1000 / 60
            let dropped = 0
            let worst = 0
            for (let i = 1; i < times.length; i++) {
              const dt = times[i] - times[i - 1]
              worst = Math.max(worst, dt)
              dropped += Math.max(0, Math.round(dt / budget) - 1)
            }
            resolve({ dropped, worst })
            return
          }
          if (step) el.scrollTop += step
          requestAnimationFrame(tick)
        }
        requestAnimationFrame(tick)
      }),
    [selector, SCROLL_FRAMES, step],
  )
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b)
  return s[Math.floor(s.length / 2)]
}

async function windowedRun(browser) {
  const h = await browser.openPage()
  await h.openChannel('benchchan')
  // First render of the grid with the picker open: the index arrives while it is shown.
  await h.page.locator('.emote-btn').click()
  const render = await h.page.evaluate(
    (idx) =>
      new Promise((resolve) => {
        const t0 = performance.now()
        window.__qel.dispatch('emotes.replace', idx)
        requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - t0)))
      }),
    index(),
  )
  await closePicker(h.page)
  const open = await timeOpen(h.page)
  const cells = await h.page.locator('.emote-cell').count()
  // The same frames with the picker open and still: what the machine drops anyway.
  const idle = await scrollFrames(h.page, '.emote-grid', 0)
  const scroll = await scrollFrames(h.page, '.emote-grid')
  await h.page.close()
  return { render, open, cells, idle: idle.dropped, ...scroll }
}

async function fullRun(browser) {
  const h = await browser.openPage()
  await h.openChannel('benchchan')
  await h.page.locator('.emote-btn').click()
  await h.dispatch('emotes.replace', { twitch: [{ avatarUrl: null, category: 'x', emotes: [index().twitch[0].emotes[0]] }], bttv: [], sevenTv: [] })
  await h.page.locator('.emote-cell').first().waitFor()
  const { scope, width } = await h.page.evaluate(() => {
    const cell = document.querySelector('.emote-cell')
    const attr = [...cell.attributes].find((a) => a.name.startsWith('data-v-'))
    return { scope: attr.name, width: document.querySelector('.emote-grid').clientWidth }
  })
  const html = fullGridHtml(width, scope)
  // The same grid with every row: it takes the windowed grid's place in the picker.
  const render = await h.page.evaluate(
    ([markup, s]) =>
      new Promise((resolve) => {
        const grid = document.querySelector('.emote-grid')
        const full = document.createElement('div')
        full.className = 'emote-grid full-grid'
        full.setAttribute(s, '')
        const t0 = performance.now()
        full.innerHTML = markup
        grid.style.display = 'none'
        grid.after(full)
        requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - t0)))
      }),
    [html, scope],
  )
  await closePicker(h.page)
  const open = await timeOpen(h.page)
  const cells = await h.page.locator('.full-grid .emote-cell').count()
  const idle = await scrollFrames(h.page, '.full-grid', 0)
  const scroll = await scrollFrames(h.page, '.full-grid')
  await h.page.close()
  return { render, open, cells, idle: idle.dropped, ...scroll }
}

const browser = await startBrowser({ handle: serveEmoteImages })
try {
  const results = { windowed: [], full: [] }
  for (let i = 0; i < RUNS; i++) {
    results.windowed.push(await windowedRun(browser))
    results.full.push(await fullRun(browser))
  }
  const summary = {}
  for (const [name, runs] of Object.entries(results)) {
    summary[name] = {
      cells_in_document: runs[0].cells,
      first_render_ms: +median(runs.map((r) => r.render)).toFixed(1),
      open_ms: +median(runs.map((r) => r.open)).toFixed(1),
      dropped_frames: median(runs.map((r) => r.dropped)),
      dropped_idle: median(runs.map((r) => r.idle)),
      worst_frame_ms: +median(runs.map((r) => r.worst)).toFixed(1),
    }
  }
  console.log(`emote picker, ${EMOTES} emotes, median of ${RUNS} runs; scroll: ${SCROLL_FRAMES} frames of ${SCROLL_STEP} px`)
  console.log('grid        cells  first render  open    dropped frames (still)  worst frame')
  for (const [name, s] of Object.entries(summary)) {
    console.log(`${name.padEnd(10)}  ${String(s.cells_in_document).padStart(5)}  ${String(s.first_render_ms).padStart(9)} ms  ` +
      `${String(s.open_ms).padStart(5)} ms  ${String(s.dropped_frames).padStart(14)} (${s.dropped_idle})  ` +
      `${String(s.worst_frame_ms).padStart(8)} ms`)
  }
  console.log(JSON.stringify({ bench: 'emote_picker_page', emotes: EMOTES, runs: RUNS, ...summary }))
} finally {
  await browser.close()
}
