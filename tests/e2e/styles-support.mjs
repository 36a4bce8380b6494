// Shared pieces of the style checks: computed styles read in one call, and a record of every
// request the page makes, so a check can say nothing but images left the machine.
import assert from 'node:assert/strict'

/** The computed values of `props` for the first element `locator` finds. */
export async function computed(locator, props, pseudo = null) {
  return locator.first().evaluate(
    (el, [names, p]) => {
      const cs = getComputedStyle(el, p)
      return Object.fromEntries(names.map((n) => [n, cs.getPropertyValue(n).trim()]))
    },
    [props, pseudo],
  )
}

export async function box(locator) {
  const b = await locator.first().boundingBox()
  assert.ok(b, 'the element has a box')
  return { width: Math.round(b.width), height: Math.round(b.height), x: Math.round(b.x), y: Math.round(b.y) }
}

/** Starts recording the page's requests; call before the page's first navigation completes. */
export function recordRequests(page) {
  const seen = []
  page.on('request', (r) => seen.push({ url: r.url(), type: r.resourceType() }))
  return seen
}

/** Every request that is neither the page's own machine, inline data, nor an image. */
export function leftTheMachine(requests) {
  return requests
    .filter((r) => !/^(https?:\/\/127\.0\.0\.1[:/]|data:|blob:)/.test(r.url))
    .filter((r) => r.type !== 'image')
    .map((r) => `${r.type} ${r.url}`)
}

/** Waits for the page's fonts and returns the Lexend faces with their status. */
export async function lexendFaces(page) {
  return page.evaluate(async () => {
    await document.fonts.ready
    return [...document.fonts]
      .filter((f) => f.family.replace(/["']/g, '') === 'Lexend')
      .map((f) => ({ status: f.status, weight: f.weight, range: f.unicodeRange }))
  })
}

/** Waits until no view or panel is in the middle of its entry or exit transition. */
export async function settled(page) {
  await page.waitForFunction(
    () => !document.querySelector('[class*="-enter-active"], [class*="-leave-active"]') &&
      document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity),
  )
}

/**
 * How the one line of text of the first element `selector` finds is drawn, read from the
 * window's pixels rather than from its styles: the picture of its row (from its left edge to the
 * window's) with and without its text, told apart where they differ strongly (so not its faint
 * glow). `right`: the rightmost column drawn by the text; `box`: the right of its content box;
 * `endHeight`: how tall the marks are in the last stretch of most of one "…" before `right`, which
 * for three dots is a fraction of the font size and for a letter cut in two is most of it.
 */
export async function drawnEnd(page, selector) {
  const el = page.locator(selector).first()
  const geo = await el.evaluate((node) => {
    const cs = getComputedStyle(node)
    const r = node.getBoundingClientRect()
    const px = (v) => parseFloat(v) || 0
    const ctx = document.createElement('canvas').getContext('2d')
    ctx.font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`
    return {
      left: r.left + px(cs.borderLeftWidth) + px(cs.paddingLeft),
      right: r.right - px(cs.borderRightWidth) - px(cs.paddingRight),
      top: r.top + px(cs.borderTopWidth) + px(cs.paddingTop),
      bottom: r.bottom - px(cs.borderBottomWidth) - px(cs.paddingBottom),
      // Its ink, not its advance, which takes in some room on both sides of the dots.
      ellipsis: (({ actualBoundingBoxLeft: l, actualBoundingBoxRight: r }) => l + r)(ctx.measureText('…')),
      fontSize: px(cs.fontSize),
      windowWidth: document.documentElement.clientWidth,
    }
  })
  const clip = { x: Math.max(0, Math.floor(geo.left) - 2), y: Math.floor(geo.top) }
  clip.width = geo.windowWidth - clip.x
  clip.height = Math.ceil(geo.bottom) - clip.y
  const shot = async () => (await page.screenshot({ clip, animations: 'disabled', caret: 'hide' })).toString('base64')
  const drawn = await shot()
  await el.evaluate((node) => (node.style.visibility = 'hidden'))
  const bare = await shot()
  await el.evaluate((node) => (node.style.visibility = ''))
  const found = await page.evaluate(async ([a, b, width]) => {
    const pixels = async (b64) => {
      // Decoded by the browser itself, not fetched: the page's policy lets it fetch nothing.
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))
      const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }))
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height)
      const ctx = canvas.getContext('2d')
      ctx.drawImage(bitmap, 0, 0)
      return ctx.getImageData(0, 0, bitmap.width, bitmap.height)
    }
    const [pa, pb] = [await pixels(a), await pixels(b)]
    const { width: w, height: h } = pa
    const diff = new Float32Array(w * h)
    let most = 0
    for (let i = 0; i < w * h; i += 1) {
      const d = Math.abs(pa.data[i * 4] - pb.data[i * 4]) + Math.abs(pa.data[i * 4 + 1] - pb.data[i * 4 + 1]) +
        Math.abs(pa.data[i * 4 + 2] - pb.data[i * 4 + 2])
      diff[i] = d
      most = Math.max(most, d)
    }
    const ink = (x, y) => most > 0 && diff[y * w + x] >= 0.45 * most
    let right = -1
    for (let x = 0; x < w; x += 1) for (let y = 0; y < h; y += 1) if (ink(x, y)) right = x
    return { right, scale: w / width, w, h, grid: [...diff].map((d, i) => (ink(i % w, Math.floor(i / w)) ? 1 : 0)) }
  }, [drawn, bare, clip.width])
  if (found.right < 0) return { right: null, box: geo.right, endHeight: null, fontSize: geo.fontSize }
  // Most of the dots' width: a pixel of rounding more would reach the letter before them.
  const from = Math.max(0, found.right - Math.max(3, Math.floor(0.7 * geo.ellipsis * found.scale)) + 1)
  let top = Infinity
  let bottom = -Infinity
  for (let y = 0; y < found.h; y += 1) {
    for (let x = from; x <= found.right; x += 1) {
      if (found.grid[y * found.w + x]) {
        top = Math.min(top, y)
        bottom = Math.max(bottom, y)
      }
    }
  }
  return {
    right: clip.x + (found.right + 1) / found.scale,
    box: geo.right,
    endHeight: (bottom - top + 1) / found.scale,
    fontSize: geo.fontSize,
  }
}
