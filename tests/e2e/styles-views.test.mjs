// The look of the views outside a channel, read back from the computed styles of the built page
// in Chromium: the measures that carry the design of the gate, the followed channels with the
// bottom navigation, browse, search and settings. Each view leaves a 420 x 800 screenshot.
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { followItem } from './harness.mjs'
import { signedIn, signedOut, useBrowser } from './fixtures.mjs'
import { box, computed, settled } from './styles-support.mjs'

const WINDOW = { width: 420, height: 800 }
const ACCENT = 'rgb(145, 71, 255)'
const SURFACE = 'rgb(24, 24, 27)'
const LIVE_RED = 'rgb(235, 4, 0)'
const tint = (rgb) => new RegExp(`^rgba\\(${rgb}, 0\\.\\d+\\)$`)

describe('the page look outside a channel', () => {
  const browser = useBrowser()

  test('gate: a 380-pixel card on a violet glow, the logo tile, the dashed code box, violet buttons, red error card', async () => {
    const h = await browser.openPage({ viewport: { width: 600, height: 800 } })
    await h.dispatch('config', signedOut())
    await h.page.locator('.gate-card').waitFor()
    await settled(h.page)
    assert.equal((await box(h.page.locator('.gate-card'))).width, 380)
    assert.equal((await computed(h.page.locator('.gate-card'), ['border-top-left-radius']))['border-top-left-radius'], '16px')
    assert.match((await computed(h.page.locator('.gate-view'), ['background-image']))['background-image'],
      /^radial-gradient\(.*rgba\(145, 71, 255, 0\.25\)/)
    const logo = await computed(h.page.locator('.gate-logo'), ['width', 'height', 'background-image'])
    assert.deepEqual([logo.width, logo.height], ['64px', '64px'])
    assert.match(logo['background-image'], /^linear-gradient\(.*rgb\(145, 71, 255\)/)
    assert.deepEqual(await computed(h.page.locator('.gate-start'), ['background-color', 'border-top-left-radius']),
      { 'background-color': ACCENT, 'border-top-left-radius': '10px' })
    await h.page.setViewportSize(WINDOW)
    await h.screenshot('styles-gate.png')

    await h.dispatch('auth', { phase: 'code', userCode: 'WDJBMJHT' })
    await h.page.locator('.code-text').waitFor()
    await settled(h.page)
    assert.deepEqual(await computed(h.page.locator('.code-box'), ['border-top-style', 'border-top-color']),
      { 'border-top-style': 'dashed', 'border-top-color': ACCENT })
    const code = await computed(h.page.locator('.code-text'), ['font-family', 'font-size', 'font-weight', 'letter-spacing', 'color'])
    assert.match(code['font-family'], /monospace$/)
    assert.deepEqual({ ...code, 'font-family': 0 },
      { 'font-family': 0, 'font-size': '24px', 'font-weight': '800', 'letter-spacing': '4px', color: 'rgb(191, 148, 255)' })
    await h.screenshot('styles-gate-code.png')

    await h.dispatch('auth', { error: 'Authorization timed out', phase: 'error' })
    await h.page.locator('.error-card').waitFor()
    assert.match((await computed(h.page.locator('.error-card'), ['background-color']))['background-color'], tint('239, 68, 68'))
    await h.screenshot('styles-gate-error.png')
    await h.dispatch('auth', { phase: 'done' })
    await h.page.locator('.done-text').waitFor()
    assert.equal((await computed(h.page.locator('.done-text'), ['color']))['color'], 'rgb(0, 245, 155)')
    await h.close()
  })

  test('followed channels with the 58-pixel bottom navigation: header, group labels, rows, pictures', async () => {
    const h = await browser.openPage({ viewport: WINDOW })
    await h.dispatch('config', signedIn({ hasTvToken: true }))
    await h.dispatch('follows', {
      channels: [followItem('beta', 'Beta', true, 1500, { streamTitle: 'Chess' }), followItem('gamma', 'Gamma', true, 50),
        followItem('ada', 'Ada', false), followItem('ben', 'ben', false)],
      count: 4,
      user: { displayName: 'Viewer One', profileImageUrl: '' },
    })
    await h.page.locator('.follow-row').first().waitFor()
    await settled(h.page)
    const nav = await box(h.page.locator('.bottom-nav'))
    assert.deepEqual([nav.height, nav.y + nav.height, nav.width], [58, WINDOW.height, WINDOW.width])
    assert.equal((await computed(h.page.locator('.bottom-nav'), ['background-color']))['background-color'], SURFACE)
    assert.equal((await computed(h.page.locator('.nav-btn.active'), ['color']))['color'], ACCENT)
    assert.equal((await box(h.page.locator('.tab-area'))).height, WINDOW.height - 58, 'the tabs fill the rest')

    assert.equal((await computed(h.page.locator('.profile-header'), ['background-color']))['background-color'], SURFACE)
    assert.deepEqual(await computed(h.page.locator('.profile-avatar'), ['width', 'height']), { width: '32px', height: '32px' })
    const labels = await h.page.locator('.group-label').evaluateAll((ls) => ls.map((l) => {
      const cs = getComputedStyle(l)
      return [cs.fontSize, cs.textTransform, cs.color]
    }))
    assert.deepEqual(labels.map((l) => l.slice(0, 2)), [['12px', 'uppercase'], ['12px', 'uppercase']])
    assert.equal(labels[0][2], 'rgb(239, 68, 68)', 'the live label is red')
    assert.notEqual(labels[1][2], labels[0][2])
    assert.deepEqual(await computed(h.page.locator('.follow-row'), ['background-color', 'border-top-width', 'border-top-left-radius']),
      { 'background-color': SURFACE, 'border-top-width': '1px', 'border-top-left-radius': '8px' })
    const live = await box(h.page.locator('.follow-row').first().locator('.pic'))
    const offline = h.page.locator('.follow-row').nth(2).locator('.pic')
    assert.deepEqual([live.width, live.height], [90, 51])
    assert.deepEqual([(await box(offline)).width, (await box(offline)).height], [42, 42])
    assert.equal((await computed(offline, ['border-top-left-radius']))['border-top-left-radius'], '50%')
    assert.match((await computed(h.page.locator('.signout-btn'), ['background-color']))['background-color'], tint('239, 68, 68'))
    await h.screenshot('styles-follows.png')
    await h.close()
  })

  test('browse: segmented sub-tabs, a grid of at least 110-pixel columns with 188 : 250 covers, 16 : 9 stream cards', async () => {
    const h = await browser.openPage({ viewport: WINDOW })
    await h.dispatch('config', signedIn({ hasTvToken: true }))
    await h.page.locator('.nav-btn', { hasText: 'Просмотр' }).click()
    await h.waitForCommand('browseCategories')
    await h.dispatch('browse.categories', { append: false, cursor: null, categories: Array.from({ length: 9 }, (_, i) => ({
      boxArtUrl: '', displayName: `Game ${i}`, id: `g${i}`, name: `game_${i}`, tags: [], viewersCount: 100 * i })) })
    await h.page.locator('.category-card').first().waitFor()
    await settled(h.page)
    assert.equal((await computed(h.page.locator('.browse-header'), ['background-color']))['background-color'], SURFACE)
    assert.equal((await computed(h.page.locator('.subtab.active'), ['background-color']))['background-color'], ACCENT)
    const grid = await computed(h.page.locator('.category-grid'), ['grid-template-columns', 'column-gap', 'row-gap'])
    const columns = grid['grid-template-columns'].split(' ').map(parseFloat)
    assert.ok(columns.length >= 2 && columns.every((w) => w >= 110), grid['grid-template-columns'])
    assert.deepEqual([grid['column-gap'], grid['row-gap']], ['12px', '12px'])
    const cover = await box(h.page.locator('.cover'))
    assert.ok(Math.abs(cover.height - (cover.width * 250) / 188) <= 1, `a 188 : 250 cover: ${cover.width} x ${cover.height}`)
    await h.screenshot('styles-browse-categories.png')

    await h.page.locator('.subtab', { hasText: 'Прямой эфир' }).click()
    await h.dispatch('browse.streams', { append: false, cursor: null, streams: ['anna', 'bob'].map((login, i) => ({
      displayName: login, duration: '2h', gameId: '1', gameName: 'Chess', id: `s${i}`, language: i ? 'en' : 'ru', login,
      profileImageUrl: '', startedAt: '2026-12-15T10:00:00Z', tags: ['Cozy'], thumbnailUrl: '', title: `${login} live`, viewerCount: 50 })) })
    const card = h.page.locator('.stream-card').first()
    await card.waitFor()
    const thumb = await box(card.locator('.thumb'))
    const list = await box(h.page.locator('.stream-list'))
    assert.ok(thumb.width >= list.width - 32, 'a card is full width')
    assert.ok(Math.abs(thumb.height - (thumb.width * 9) / 16) <= 1, `16 : 9: ${thumb.width} x ${thumb.height}`)
    const at = async (sel) => {
      const b = await box(card.locator(sel))
      return [b.x - thumb.x < thumb.width / 2 ? 'left' : 'right', b.y - thumb.y < thumb.height / 2 ? 'top' : 'bottom']
    }
    assert.deepEqual(await at('.live-badge'), ['left', 'top'])
    assert.deepEqual(await at('.viewers'), ['left', 'bottom'])
    assert.deepEqual(await at('.duration'), ['right', 'bottom'])
    assert.equal((await computed(card.locator('.live-badge'), ['background-color']))['background-color'], LIVE_RED)
    assert.deepEqual(await computed(h.page.locator('.chips'), ['overflow-x', 'scrollbar-width', 'flex-wrap']),
      { 'overflow-x': 'auto', 'scrollbar-width': 'none', 'flex-wrap': 'nowrap' })
    await h.screenshot('styles-browse-streams.png')
    await h.close()
  })

  test('search: a 42-pixel input ringed in accent on focus, 48-pixel avatars, live ones ringed in the live red', async () => {
    const h = await browser.openPage({ viewport: WINDOW })
    await h.dispatch('config', signedIn({ hasTvToken: true }))
    await h.page.locator('.nav-btn', { hasText: 'Поиск' }).click()
    const input = h.page.locator('.search-input')
    await input.waitFor()
    assert.equal((await box(input)).height, 42)
    await input.fill('chess')
    await h.waitForCommand('searchChannels')
    const focused = await computed(input, ['border-top-color', 'box-shadow'])
    assert.equal(focused['border-top-color'], ACCENT)
    assert.match(focused['box-shadow'], /^rgba\(145, 71, 255, 0\.25\) 0px 0px 0px \dpx$/)
    await h.dispatch('search.channels', { query: 'chess', results: [
      { displayName: 'ChessMaster', gameName: 'Chess', id: '1', isLive: true, login: 'chessmaster', profileImageUrl: '', title: 'Blitz', viewerCount: 1234 },
      { displayName: 'Шахматы', gameName: '', id: '2', isLive: false, login: 'shakh', profileImageUrl: '', title: '', viewerCount: 0 },
    ] })
    await h.page.locator('.search-row').nth(1).waitFor()
    const avatars = await h.page.locator('.hit-avatar').evaluateAll((as) => as.map((a) => {
      const r = a.getBoundingClientRect()
      return [Math.round(r.width), Math.round(r.height), getComputedStyle(a).boxShadow]
    }))
    assert.deepEqual(avatars.map((a) => a.slice(0, 2)), [[48, 48], [48, 48]])
    assert.match(avatars[0][2], /^rgb\(235, 4, 0\) 0px 0px 0px \dpx$/)
    assert.equal(avatars[1][2], 'none')
    const tag = h.page.locator('.search-row').first().locator('.hit-live-tag')
    assert.equal((await tag.innerText()).trim(), 'LIVE')
    assert.equal((await computed(tag, ['background-color']))['background-color'], LIVE_RED)
    await h.screenshot('styles-search.png')
    await h.close()
  })

  test('settings: cards radius 12 on surface, 12-pixel upper-case muted titles, a 44-pixel avatar, 44 x 24 switches', async () => {
    const h = await browser.openPage({ viewport: WINDOW })
    await h.dispatch('config', signedIn({ hasTvToken: true }))
    await h.page.locator('.nav-btn', { hasText: 'Настройки' }).click()
    await h.page.locator('.settings-view .card').first().waitFor()
    await settled(h.page)
    assert.deepEqual(await computed(h.page.locator('.settings-view .card'), ['background-color', 'border-top-left-radius']),
      { 'background-color': SURFACE, 'border-top-left-radius': '12px' })
    assert.deepEqual(await computed(h.page.locator('.settings-view .section-title'), ['font-size', 'text-transform', 'color']),
      { 'font-size': '12px', 'text-transform': 'uppercase', color: 'rgb(136, 136, 136)' })
    const avatar = await box(h.page.locator('.account-avatar'))
    assert.deepEqual([avatar.width, avatar.height], [44, 44])
    const switches = await h.page.locator('.settings-view [role="switch"]').evaluateAll((ss) => ss.map((s) => {
      const r = s.getBoundingClientRect()
      return [Math.round(r.width), Math.round(r.height), s.getAttribute('aria-checked'), getComputedStyle(s).backgroundColor]
    }))
    assert.ok(switches.length >= 1)
    for (const [w, hgt, on, bg] of switches) {
      assert.deepEqual([w, hgt], [44, 24])
      if (on === 'true') assert.equal(bg, ACCENT, 'a switch that is on is violet')
    }
    await h.screenshot('styles-settings.png')
    await h.close()
  })
})
