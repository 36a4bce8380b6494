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
