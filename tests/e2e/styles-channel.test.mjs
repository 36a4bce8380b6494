// The look of the page in the channel view and its panels, read back from the computed styles
// Chromium gives the built page: the palette, the page's own font, and the measures that carry
// the design. Each test leaves a 420 x 800 screenshot of its area among the test artefacts.
import assert from 'node:assert/strict'
import { readdir } from 'node:fs/promises'
import path from 'node:path'
import { describe, test } from 'node:test'
import { chatItem, pageDir } from './harness.mjs'
import { useBrowser } from './fixtures.mjs'
import { box, computed, leftTheMachine, lexendFaces, recordRequests, settled } from './styles-support.mjs'

const WINDOW = { width: 420, height: 800 }
const ACCENT = 'rgb(145, 71, 255)'
const SURFACE = 'rgb(24, 24, 27)'
const PAGE_BG = 'rgb(14, 14, 16)'

describe('the page look in a channel', () => {
  const browser = useBrowser()

  test('the build is two files, the palette is on the root, and Lexend comes from inside the page', async () => {
    const top = (await readdir(pageDir)).sort()
    const assets = await readdir(path.join(pageDir, 'assets'))
    assert.deepEqual(top, ['assets', 'index.html'])
    assert.equal(assets.length, 1)
    assert.match(assets[0], /^index-[\w-]+\.js$/)

    let requests
    const h = await browser.openPage({ viewport: WINDOW, onPage: (p) => (requests = recordRequests(p)) })
    const palette = await h.page.evaluate(() => {
      const cs = getComputedStyle(document.documentElement)
      const names = ['--bg', '--surface', '--border', '--text', '--text-muted', '--accent', '--accent-glow',
        '--red', '--green', '--radius', '--avatar-size']
      const out = Object.fromEntries(names.map((n) => [n, cs.getPropertyValue(n).trim()]))
      // The glow is compared as the colour it draws, whatever way the build writes it.
      const probe = document.createElement('i')
      probe.style.color = 'var(--accent-glow)'
      document.body.append(probe)
      out['--accent-glow'] = getComputedStyle(probe).color
      probe.remove()
      return out
    })
    assert.deepEqual(palette, {
      '--bg': '#0e0e10', '--surface': '#18181b', '--border': '#27272a', '--text': '#efeff1',
      '--text-muted': '#888', '--accent': '#9147ff', '--accent-glow': 'rgba(145, 71, 255, 0.25)',
      '--red': '#ef4444', '--green': '#16a34a', '--radius': '8px', '--avatar-size': '36px',
    })
    const body = await computed(h.page.locator('body'), ['font-family', 'font-size', 'line-height', 'color',
      'background-color', 'overflow', 'margin-top', 'overscroll-behavior-y'])
    assert.match(body['font-family'], /^Lexend, /)
    assert.deepEqual({ ...body, 'font-family': undefined }, {
      'font-family': undefined, 'font-size': '13px', 'line-height': '19.5px', color: 'rgb(239, 239, 241)',
      'background-color': 'rgba(0, 0, 0, 0)', overflow: 'hidden', 'margin-top': '0px', 'overscroll-behavior-y': 'none',
    })
    assert.equal((await computed(h.page.locator('#app'), ['overflow']))['overflow'], 'hidden')

    // A chat line with a badge from the service's image host: the only kind of request that may
    // leave the machine.
    await h.openChannel('somechan')
    await h.dispatch('chat', [chatItem(1, {
      badgesHtml: '<img class="badge" src="https://images.example.invalid/b.png" alt="">', messageHtml: 'Привет, hello' })])
    await h.page.locator('.msg').first().waitFor()
    const faces = await lexendFaces(h.page)
    assert.equal(faces.length, 2, 'one face per Latin subset')
    for (const f of faces) assert.equal(f.weight, '300 800')
    assert.ok(faces.some((f) => f.status === 'loaded'), `Lexend is loaded: ${JSON.stringify(faces)}`)
    assert.ok(await h.page.evaluate(() => document.fonts.check('600 13px Lexend', 'Plivon')))
    // Nothing in the page's policy names an outside host but for images.
    const policy = await h.page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute('content')
    for (const directive of policy.split(';').map((d) => d.trim()).filter((d) => !d.startsWith('img-src'))) {
      assert.doesNotMatch(directive, /https?:|\*/, directive)
    }
    assert.equal(await h.page.locator('link[rel="preconnect"]').count(), 0)
    assert.ok(requests.some((r) => r.url.includes('images.example.invalid')), 'the outside image was asked for')
    assert.deepEqual(leftTheMachine(requests), [])
    await h.close()
  })

  test('channel view: player on top, chat filling, the dock on surface; chat lines at their measures', async () => {
    const h = await browser.openPage({ viewport: WINDOW })
    await h.openChannel('somechan')
    await h.dispatch('chat', Array.from({ length: 6 }, (_, i) => chatItem(i + 1)))
    await h.page.locator('.msg').nth(5).waitFor()
    await settled(h.page)
    const player = await box(h.page.locator('.channel-view > *').first())
    const chat = await box(h.page.locator('.chat-panel'))
    const dock = await box(h.page.locator('.bottom-dock'))
    assert.equal(player.y, 0)
    assert.equal(chat.y, player.y + player.height)
    assert.equal(dock.y, chat.y + chat.height)
    assert.equal(dock.y + dock.height, WINDOW.height, 'the dock sits on the window bottom')
    assert.ok(chat.height > 300, `the chat fills the rest: ${chat.height}`)
    assert.deepEqual(await computed(h.page.locator('.bottom-dock'), ['background-color', 'border-top-width',
      'border-top-color']), { 'background-color': SURFACE, 'border-top-width': '1px', 'border-top-color': 'rgb(39, 39, 42)' })
    assert.deepEqual(await computed(h.page.locator('.chat-list'), ['padding', 'background-color']),
      { padding: '10px 14px', 'background-color': 'rgba(0, 0, 0, 0)' })
    assert.equal((await computed(h.page.locator('.chat-panel'), ['background-color']))['background-color'], PAGE_BG)
    assert.deepEqual(await computed(h.page.locator('.msg'), ['border-radius', 'padding', 'column-gap']),
      { 'border-radius': '8px', padding: '7px 10px', 'column-gap': '10px' })
    const avatar = await computed(h.page.locator('.msg .avatar'), ['width', 'height', 'border-radius', 'background-image'])
    assert.equal(avatar.width, '36px')
    assert.equal(avatar.height, '36px')
    assert.equal(avatar['border-radius'], '50%')
    assert.match(avatar['background-image'], /^linear-gradient\(135deg, rgb\(145, 71, 255\), rgb\(99, 102, 241\)\)$/)
    await h.screenshot('styles-channel-view.png')

    // Scrolled back, the unread pill stands centred 20 pixels above the chat's bottom.
    await h.dispatch('chat', Array.from({ length: 60 }, (_, i) => chatItem(i + 10)))
    // The panel draws a burst a little later; scrolled before that, it would follow the bottom.
    await h.page.locator('.chat-list .msg', { hasText: 'line 69' }).waitFor()
    await h.page.locator('.chat-list').evaluate((el) => el.scrollTo(0, 0))
    await h.page.locator('.chat-list').dispatchEvent('scroll')
    await h.dispatch('chat', [chatItem(100)])
    const pill = h.page.locator('.unread-badge')
    await pill.waitFor()
    const p = await box(pill)
    const panel = await box(h.page.locator('.chat-panel'))
    assert.ok(Math.abs(p.y + p.height - (panel.y + panel.height - 20)) <= 1, `20 pixels above: ${JSON.stringify([p, panel])}`)
    assert.ok(Math.abs(p.x + p.width / 2 - WINDOW.width / 2) <= 1, 'centred')
    assert.deepEqual(await computed(pill, ['background-color', 'border-radius']),
      { 'background-color': ACCENT, 'border-radius': '999px' })
    await h.screenshot('styles-chat-unread.png')
    await h.close()
  })

  test('emote picker: 280 pixels on the page colour, accent tab, surface cells, locked at 0.25, a 40-pixel rail', async () => {
    const h = await browser.openPage({ viewport: WINDOW })
    await h.openChannel('somechan')
    await h.page.locator('.emote-btn').click()
    const entry = (code, extra = {}) => ({ animated: false, code, fallback: `/img/${code}.png`, id: code,
      locked: false, provider: 'twitch', url: `/img/${code}.png`, ...extra })
    await h.dispatch('emotes.replace', {
      twitch: [
        { avatarUrl: null, category: 'Global', emotes: [entry('Kappa'), entry('PogChamp')] },
        { avatarUrl: null, category: 'Tier 1', emotes: [entry('chanLocked', { locked: true })] },
      ],
      bttv: [], sevenTv: [],
    })
    await h.page.locator('.emote-cell').first().waitFor()
    assert.deepEqual(await computed(h.page.locator('.emote-picker'), ['height', 'background-color']),
      { height: '280px', 'background-color': PAGE_BG })
    const tab = await computed(h.page.locator('.picker-tab.active'), ['font-size', 'color', 'border-bottom-color'])
    assert.deepEqual(tab, { 'font-size': '12px', color: ACCENT, 'border-bottom-color': ACCENT })
    assert.equal((await computed(h.page.locator('.picker-tab:not(.active)'), ['color']))['color'], 'rgb(136, 136, 136)')
    const cell = h.page.locator('.emote-cell:not(.locked)')
    assert.deepEqual(await computed(cell, ['background-color', 'border-radius']),
      { 'background-color': SURFACE, 'border-radius': '4px' })
    assert.deepEqual(await computed(cell.locator('img'), ['width', 'height']), { width: '28px', height: '28px' })
    assert.deepEqual(await computed(h.page.locator('.emote-code'), ['font-size', 'color']),
      { 'font-size': '9px', color: 'rgb(119, 119, 119)' })
    assert.equal((await computed(h.page.locator('.emote-cell.locked img'), ['opacity']))['opacity'], '0.25')
    assert.deepEqual(await computed(h.page.locator('.category-rail'), ['width', 'border-left-width', 'border-left-style']),
      { width: '40px', 'border-left-width': '1px', 'border-left-style': 'solid' })
    assert.deepEqual(await computed(h.page.locator('.rail-btn'), ['width', 'height', 'border-radius']),
      { width: '32px', height: '32px', 'border-radius': '50%' })
    await h.screenshot('styles-emote-picker.png')
    await h.close()
  })

  test('rewards sheet: at most 500 x 75 %, radius 16 on top, two columns, disabled cards at 0.55, a four-column emote grid', async () => {
    const many = Array.from({ length: 14 }, (_, i) => ({ id: `r${i}`, title: `Reward ${i}`, cost: 10 + i, is_enabled: true,
      is_paused: false, is_in_stock: true, background_color: '#00C7AC' }))
    const rewards = [...many,
      { id: 'dear', title: 'Too dear', cost: 1000, is_enabled: true, is_paused: false, is_in_stock: true, background_color: '#FF0000' },
      { id: 'pick', title: 'Pick an emote', cost: 5, is_enabled: true, is_paused: false, is_in_stock: true,
        automatic_type: 'CHOSEN_SUB_EMOTE_UNLOCK' }]
    const subEmotes = Array.from({ length: 20 }, (_, i) => ({ id: `e${i}`, token: `chanE${i}` }))
    for (const viewport of [WINDOW, { width: 800, height: 800 }]) {
      const h = await browser.openPage({ viewport })
      await h.openChannel('somechan')
      await h.dispatch('rewards', { balance: 500, channelId: '42', rewards, subEmotes })
      await h.page.locator('.points-chip').click()
      await h.page.locator('.reward-card').first().waitFor()
      await settled(h.page)
      const sheet = await box(h.page.locator('.rewards-sheet'))
      assert.equal(sheet.width, Math.min(500, viewport.width))
      assert.equal(sheet.height, 0.75 * viewport.height, 'a long list fills three quarters of the window')
      assert.equal(sheet.y + sheet.height, viewport.height)
      assert.equal(Math.round(sheet.x + sheet.width / 2), viewport.width / 2, 'centred')
      assert.deepEqual(await computed(h.page.locator('.rewards-sheet'), ['border-top-left-radius', 'border-top-right-radius',
        'border-bottom-left-radius']), { 'border-top-left-radius': '16px', 'border-top-right-radius': '16px', 'border-bottom-left-radius': '0px' })
      const columns = await h.page.locator('.reward-card').evaluateAll((cards) => new Set(cards.map((c) => c.offsetLeft)).size)
      assert.equal(columns, 2)
      const dear = h.page.locator('.reward-card', { hasText: 'Too dear' })
      assert.deepEqual(await computed(dear, ['opacity', 'border-top-width', 'border-top-color']),
        { opacity: '0.55', 'border-top-width': '3px', 'border-top-color': 'rgb(255, 0, 0)' })
      assert.equal((await computed(h.page.locator('.reward-card', { hasText: 'Reward 1' }), ['opacity']))['opacity'], '1')
      if (viewport === WINDOW) await h.screenshot('styles-rewards-sheet.png')

      await h.page.locator('.reward-card', { hasText: 'Pick an emote' }).click()
      const grid = h.page.locator('.sub-emotes')
      await grid.waitFor()
      const cols = await grid.evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(' ').length)
      assert.equal(cols, 4)
      assert.equal((await box(grid)).height, 180, 'twenty emotes scroll inside 180 pixels')
      if (viewport === WINDOW) await h.screenshot('styles-rewards-emote-choice.png')
      await h.page.locator('.sheet-cancel').click()

      await h.dispatch('rewards.redeemed', { error: 'Недостаточно баллов', rewardId: 'r1', success: false })
      const banner = h.page.locator('.status-banner.error')
      await banner.waitFor()
      const tint = await computed(banner, ['background-color'])
      assert.match(tint['background-color'], /^rgba\(239, 68, 68, 0\.\d+\)$/, 'a red tint, not a solid red')
      await h.dispatch('rewards.redeemed', { balance: 480, cost: 20, rewardId: 'r1', success: true, title: 'Reward 1' })
      const ok = h.page.locator('.status-banner:not(.error)')
      await ok.waitFor()
      assert.match((await computed(ok, ['background-color']))['background-color'], /^rgba\(22, 163, 74, 0\.\d+\)$/)
      if (viewport === WINDOW) await h.screenshot('styles-redeem-banner.png')
      await h.close()
    }
  })

  test('chatters dialog: a bottom sheet at most 480 wide and min(72 %, 580) high, role colours, wrapping logins', async () => {
    const cases = [
      { viewport: WINDOW, width: 420, height: 576 },
      { viewport: { width: 700, height: 900 }, width: 480, height: 580 },
    ]
    for (const c of cases) {
      const h = await browser.openPage({ viewport: c.viewport })
      await h.openChannel('somechan')
      await h.page.locator('button[title="Список пользователей в чате"]:visible').first().click()
      await h.page.locator('.chatters-modal').waitFor()
      await h.dispatch('chatters', { channel: 'somechan', count: 0, broadcasters: ['somechan'], moderators: ['modone'],
        vips: ['vipper'], viewers: ['alice', 'bob', 'carol', 'nightbot'] })
      await h.page.locator('.chatters-section').first().waitFor()
      await settled(h.page)
      const sheet = await box(h.page.locator('.chatters-modal'))
      assert.deepEqual([sheet.width, sheet.height, sheet.y + sheet.height], [c.width, c.height, c.viewport.height])
      assert.equal((await computed(h.page.locator('.chatters-modal'), ['border-top-left-radius']))['border-top-left-radius'], '16px')
      const heads = await h.page.locator('.chatters-section').evaluateAll((s) =>
        s.map((x) => [x.dataset.role, getComputedStyle(x.querySelector('.section-head')).color]))
      assert.deepEqual(heads, [
        ['broadcaster', 'rgb(245, 158, 11)'], ['moderator', 'rgb(16, 185, 129)'], ['vip', 'rgb(236, 72, 153)'],
        ['bot', 'rgb(99, 102, 241)'], ['viewer', 'rgb(173, 173, 184)'],
      ])
      const viewers = h.page.locator('.chatters-section[data-role="viewer"] .chatter-login')
      const tops = await viewers.evaluateAll((b) => b.map((x) => x.offsetTop))
      assert.equal(new Set(tops).size, 1, 'short logins stand side by side on one line')
      const mod = await computed(h.page.locator('.chatters-section[data-role="moderator"] .chatter-login'),
        ['border-top-left-radius', 'border-top-color'])
      assert.equal(mod['border-top-left-radius'], '6px')
      assert.match(mod['border-top-color'], /^color\(srgb 0\.06\d* 0\.72\d* 0\.50\d* \/ 0\.45\)$|^rgba\(16, 185, 129, 0\.45\)$/,
        `a moderator green border: ${mod['border-top-color']}`)
      if (c.viewport === WINDOW) await h.screenshot('styles-chatters-dialog.png')
      await h.close()
    }
  })

  test('input bar: 38-pixel field, chip and buttons, the input growing to 100; suggestion panels above it', async () => {
    const h = await browser.openPage({ viewport: WINDOW })
    await h.openChannel('somechan')
    assert.deepEqual(await computed(h.page.locator('.input-bar'), ['padding', 'background-color']),
      { padding: '8px', 'background-color': SURFACE })
    for (const sel of ['.points-chip', '#chat-input', '.emote-btn', '.send-btn']) {
      const c = await computed(h.page.locator(sel), ['border-top-left-radius'])
      assert.equal((await box(h.page.locator(sel))).height, 38, sel)
      assert.equal(c['border-top-left-radius'], '6px', sel)
    }
    const placeholder = await computed(h.page.locator('#chat-input'), ['content', 'color'], '::before')
    assert.equal(placeholder.color, 'rgb(102, 102, 102)')
    assert.equal(placeholder.content, `"${await h.page.locator('#chat-input').getAttribute('data-placeholder')}"`)
    const input = h.page.locator('#chat-input')
    await input.click()
    await h.page.keyboard.type('one')
    for (let i = 0; i < 6; i++) await h.page.keyboard.press('Shift+Enter')
    await h.page.keyboard.type('seven')
    assert.equal((await box(input)).height, 100, 'seven lines stop at 100 pixels')
    await h.page.keyboard.press('Control+a')
    await h.page.keyboard.press('Backspace')
    await h.screenshot('styles-input-bar.png')

    const lul = (i) => ({ id: `t${i}`, provider: 'twitch', code: `LUL${i}`, url: `/img/lul${i}.png`, animated: false, locked: false })
    await h.dispatch('emotes.replace', { twitch: [{ category: 'Global', avatarUrl: null,
      emotes: Array.from({ length: 12 }, (_, i) => lul(i)) }], bttv: [], sevenTv: [] })
    await h.dispatch('chat', [chatItem(1, { username: 'lulfan', displayName: 'LulFan' })])
    await input.click()
    await h.page.keyboard.type(':lu')
    const panel = h.page.locator('.emote-suggest')
    await panel.locator('.suggest-row').first().waitFor()
    const p = await box(panel)
    const bar = await box(h.page.locator('.input-bar'))
    assert.deepEqual([p.x, p.width, p.y + p.height], [8, WINDOW.width - 16, bar.y], 'above the input, 8 pixels in')
    assert.ok(p.height <= 228, `at most 228 high: ${p.height}`)
    assert.deepEqual(await computed(panel, ['background-color', 'border-top-left-radius', 'border-bottom-left-radius']),
      { 'background-color': SURFACE, 'border-top-left-radius': '8px', 'border-bottom-left-radius': '0px' })
    const active = await computed(panel.locator('.suggest-row.active'), ['background-color'])
    assert.match(active['background-color'], /^rgba\(145, 71, 255, 0\.\d+\)$/)
    await panel.locator('.suggest-row').nth(2).hover()
    assert.match((await computed(panel.locator('.suggest-row').nth(2), ['background-color']))['background-color'],
      /^rgba\(145, 71, 255, 0\.\d+\)$/, 'the hovered row is tinted')
    await h.screenshot('styles-emote-suggestions.png')
    await h.page.keyboard.press('Escape')
    await h.page.keyboard.press('Control+a')
    await h.page.keyboard.press('Backspace')
    await h.page.keyboard.type('@lu')
    await h.page.locator('.user-suggest .suggest-row').first().waitFor()
    await h.screenshot('styles-mention-suggestions.png')
    await h.close()
  })
})
