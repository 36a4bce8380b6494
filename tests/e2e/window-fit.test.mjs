// What a resized or narrow window does to the page: the mini player stays inside it, the
// player's bottom bar keeps every control whole, long error texts wrap in full below the top bar,
// and long names are cut so what stands beside them stays in view; long one-line values end in
// "…" inside their places.
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { chatItem, followItem } from './harness.mjs'
import { liveStream, signedIn, signedOut, useBrowserHoldingMedia } from './fixtures.mjs'
import { box, drawnEnd, settled } from './styles-support.mjs'

const NARROW = { width: 360, height: 640 }
// An answer the service gave as it stands: a status and its JSON body, one long unbroken run in it.
const LONG_ERROR = `gql 503: ${JSON.stringify({
  errors: [{ message: 'service unavailable', path: ['streamPlaybackAccessToken'],
    extensions: { code: 'UNAVAILABLE', requestId: 'r'.repeat(120) } }],
})}`.padEnd(300, '}')
const LONG_NAME = 'W'.repeat(80)

// Whether the text of `locator` is laid out whole: not wider than its own box, no line cut off.
async function wholeText(locator) {
  return locator.evaluate((el) => el.scrollWidth <= el.clientWidth && el.scrollHeight <= el.clientHeight + 1)
}

function inside(b, viewport, what) {
  assert.ok(b.x >= 0 && b.y >= 0 && b.x + b.width <= viewport.width && b.y + b.height <= viewport.height,
    `${what} ${JSON.stringify(b)} is inside ${viewport.width}x${viewport.height}`)
}

describe('the page in a resized or narrow window', () => {
  // The player's playlist is held unanswered: its bar stays up with no media needed.
  const browser = useBrowserHoldingMedia()

  test('the mini player stays inside the window on every resize', async () => {
    const h = await browser.openPage({ viewport: { width: 420, height: 800 } })
    await h.openChannel('testchan')
    await h.dispatch('stream', liveStream())
    const root = h.page.locator('.player-root')
    await h.page.locator('.player-root .loading-overlay').waitFor()
    // The channel view slides in with a transform, and a fixed box inside a transformed one is
    // placed against it: measured before the slide ends, the mini player sits a pixel lower.
    await settled(h.page)
    const start = await box(root)
    await h.page.mouse.move(start.x + start.width / 2, start.y + 12)
    await h.page.mouse.down()
    await h.page.mouse.move(start.x + start.width / 2, start.y + 100, { steps: 4 })
    await h.page.mouse.up()
    await h.page.locator('.player-root.mini').waitFor()
    assert.deepEqual(await box(root), { x: 240, y: 610, width: 168, height: 94 })

    for (const viewport of [{ width: 320, height: 480 }, { width: 200, height: 260 }, { width: 360, height: 640 }]) {
      await h.page.setViewportSize(viewport)
      // The resize reaches the page a frame later; wait for it inside, then let the check below
      // say where it was when it is not.
      await h.page.waitForFunction(([w, hgt]) => {
        const r = document.querySelector('.player-root.mini')?.getBoundingClientRect()
        return r && r.left >= 0 && r.top >= 0 && r.right <= w && r.bottom <= hgt
      }, [viewport.width, viewport.height], { timeout: 2000 }).catch(() => {})
      inside(await box(root), viewport, 'the mini player')
    }
    // Still a working mini player: it leaves mini mode and the top bar is back.
    await h.page.locator('.mini-expand').click()
    await h.page.locator('.player-root.mini').waitFor({ state: 'detached' })
    await h.close()
  })

  // The bottom bar at each width a viewer may drag the window to, in each of its states: loading
  // (LIVE, nothing known yet), far behind (CATCH UP with its latency, 12.3K chatters) in the
  // channel and in theater mode, and under a native host (no volume row). The live badge and
  // every button are drawn whole inside the window, none over another, none under 24 px (the
  // badge's one line of text 22 high); what gives way is the volume slider, then the latency
  // pill, never a button. `pill`: whether the pill is shown at that width; `slider`: the
  // slider's width in the loading bar (0: gone).
  const BAR_WIDTHS = [
    { width: 420, pill: true, slider: 70 },
    { width: 360, pill: true, slider: 70 },
    { width: 340, pill: false, slider: 0 },
    { width: 320, pill: false, slider: 0 },
  ]
  const HANGING = 'https://usher.media.example/api/channel/hls/hangs.m3u8'
  const BUTTONS = {
    badge: '.live-badge',
    chatters: '[title="Список пользователей в чате"]',
    mute: '.volume-row .bar-btn',
    audio: '[title="Только аудио"]',
    pip: '[title="Картинка в картинке (PiP)"]',
    theater: '[title="Полноэкранный режим"]',
    settings: '[title="Настройки плеера"]',
  }

  // Each control's box, whether a click at its middle reaches it, whether its content fits it
  // (text not wider than its box, icons 18 px and inside it), and the slider and the pill with
  // whether they are shown (reached at their middle, so a slider wrapped out of sight is not).
  async function readBar(h) {
    // The controls hide after 5 s of no pointer over the player.
    const root = await box(h.page.locator('.player-root'))
    await h.page.mouse.move(root.x + root.width / 2, root.y + 20)
    await h.page.locator('.bottom-bar').waitFor()
    return h.page.evaluate(([buttons]) => {
      const bar = document.querySelector('.bottom-bar')
      const rect = (el) => {
        const r = el.getBoundingClientRect()
        return { x: r.x, y: r.y, width: r.width, height: r.height }
      }
      const inside = (a, b) => a.x >= b.x - 0.5 && a.y >= b.y - 0.5 && a.x + a.width <= b.x + b.width + 0.5 &&
        a.y + a.height <= b.y + b.height + 0.5
      const reached = (el) => {
        const r = el.getBoundingClientRect()
        const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)
        return r.width > 0 && r.height > 0 && !!hit && el.contains(hit)
      }
      const controls = {}
      for (const [name, sel] of Object.entries(buttons)) {
        const el = bar.querySelector(sel)
        if (!el) continue
        const b = rect(el)
        const parts = [...el.querySelectorAll('svg, .chatter-count, .latency-pill')].filter((p) => p.getClientRects().length)
        controls[name] = {
          box: b,
          reached: reached(el),
          fits: el.scrollWidth <= el.clientWidth && el.scrollHeight <= el.clientHeight + 1,
          partsInside: parts.every((p) => inside(rect(p), b)),
          icons: [...el.querySelectorAll('svg')].map((s) => [Math.round(s.getBoundingClientRect().width),
            Math.round(s.getBoundingClientRect().height)]),
        }
      }
      const optional = (sel) => {
        const el = bar.querySelector(sel)
        return el && reached(el) ? { box: rect(el), text: el.textContent.trim() } : null
      }
      return { controls, slider: optional('.volume-slider'), pill: optional('.latency-pill'), badge: bar.querySelector('.live-badge').innerText }
    }, [BUTTONS])
  }

  function checkBar(bar, { width, state, volume }) {
    const names = Object.keys(bar.controls)
    assert.deepEqual(names, Object.keys(BUTTONS).filter((n) => volume || n !== 'mute'), `${state}: the controls`)
    const shown = Object.entries(bar.controls).map(([n, c]) => [n, c.box])
    if (bar.slider) shown.push(['slider', bar.slider.box])
    for (const [name, c] of Object.entries(bar.controls)) {
      const what = `${state} at ${width} px: ${name} ${JSON.stringify(c.box)}`
      assert.ok(c.box.x >= 0 && c.box.x + c.box.width <= width + 0.5, `${what} is inside the window`)
      assert.ok(c.reached, `${what} takes a click at its middle`)
      // The live badge is one line of small text, 22.5 px high as it has always been.
      const least = name === 'badge' ? [24, 22] : [24, 24]
      assert.ok(c.box.width >= least[0] && c.box.height >= least[1], `${what} is at least ${least.join(' x ')}`)
      assert.ok(c.fits && c.partsInside, `${what} holds its whole content`)
      for (const icon of c.icons) assert.deepEqual(icon, [18, 18], `${what}: its icon keeps 18 x 18`)
    }
    assert.ok(bar.controls.badge.box.height <= 30, `${state} at ${width} px: the badge's text is one line`)
    for (let i = 0; i < shown.length; i += 1) {
      for (let j = i + 1; j < shown.length; j += 1) {
        const [[an, a], [bn, b]] = [shown[i], shown[j]]
        const apart = a.x + a.width <= b.x + 0.5 || b.x + b.width <= a.x + 0.5 || a.y + a.height <= b.y + 0.5 || b.y + b.height <= a.y + 0.5
        assert.ok(apart, `${state} at ${width} px: ${an} ${JSON.stringify(a)} and ${bn} ${JSON.stringify(b)} are apart`)
      }
    }
    if (bar.slider) {
      const s = bar.slider.box
      assert.ok(s.x + s.width <= width && s.width >= 40, `${state} at ${width} px: a slider shown is at least 40 px, inside the window`)
    }
  }

  for (const { width, pill, slider } of BAR_WIDTHS) {
    test(`the player's bar at ${width} px keeps each control whole, apart and inside the window`, async () => {
      const viewport = { width, height: 700 }
      const h = await browser.openPage({ viewport })
      await h.openChannel('testchan')
      await h.dispatch('config', signedIn({ proxyBase: browser.url }))
      await h.dispatch('stream', liveStream())
      await h.dispatch('player.load', { channel: 'testchan', lowLatency: true, m3u8: HANGING })
      await h.page.locator('.player-root .loading-overlay').waitFor()
      await settled(h.page)
      const loading = await readBar(h)
      assert.equal(loading.badge, 'LIVE')
      checkBar(loading, { width, state: 'loading', volume: true })
      assert.equal(Math.round(loading.slider?.box.width ?? 0), slider, 'the loading bar\'s slider')

      // Far behind: the element's clock says 28.5 s from the end of what it can play, and it plays.
      await h.dispatch('chatters', { channel: 'testchan', count: 12345 })
      await h.page.evaluate(() => {
        const v = document.querySelector('.player-video')
        Object.defineProperty(v, 'currentTime', { get: () => 71.5, set() {} })
        Object.defineProperty(v, 'seekable', { get: () => ({ length: 1, start: () => 0, end: () => 100 }) })
        Object.defineProperty(v, 'readyState', { get: () => 4 })
        Object.defineProperty(v, 'paused', { get: () => false })
        v.requestVideoFrameCallback = (cb) => cb()
        v.dispatchEvent(new Event('playing'))
        v.dispatchEvent(new Event('timeupdate'))
      })
      await h.page.locator('.chatter-count', { hasText: '12.3K' }).waitFor()
      for (const state of ['behind', 'behind in theater mode']) {
        if (state !== 'behind') {
          await h.page.locator(BUTTONS.theater).dispatchEvent('click')
          await h.page.locator('.app.theater-mode').waitFor()
          await settled(h.page)
        }
        const behind = await readBar(h)
        assert.match(behind.badge, /^CATCH UP/, state)
        checkBar(behind, { width, state, volume: true })
        assert.equal(behind.pill?.text ?? null, pill ? '28.5s' : null, `${state}: the latency pill`)
        // The slider gives way first: shrunk or gone wherever the pill is, gone where it is not.
        if (!pill) assert.equal(behind.slider, null, `${state}: no slider without the pill`)
        if (behind.slider) assert.ok(behind.slider.box.width <= loading.slider.box.width + 0.5, `${state}: the slider is no wider than in the loading bar`)
      }
      await h.screenshot(`window-fit-bar-${width}.png`)
      await h.close()

      // A native host draws the video itself and keeps the sound: no volume row.
      const hosted = await browser.openPage({
        viewport,
        initScript: () => {
          window.QelNative = { playNativeVideo() {}, stopNativeVideo() {} }
        },
      })
      await hosted.openChannel('testchan')
      await hosted.dispatch('stream', liveStream())
      await hosted.dispatch('chatters', { channel: 'testchan', count: 12345 })
      await hosted.dispatch('player.load', { channel: 'testchan', lowLatency: true, m3u8: HANGING })
      await hosted.dispatch('player.playing', { playing: true })
      await hosted.dispatch('player.latency', { latency: 28.5 })
      await settled(hosted.page)
      // The latency is polled every 500 ms; the pill is in the bar from then on, shown or not.
      await hosted.page.locator('.latency-pill', { hasText: '28.5s' }).waitFor({ state: 'attached' })
      const host = await readBar(hosted)
      checkBar(host, { width, state: 'hosted', volume: false })
      assert.equal(host.pill?.text ?? null, pill ? '28.5s' : null, 'hosted: the latency pill')
      await hosted.close()
    })
  }

  test('a 300-character player error wraps in full inside the window at 360 px, below the top bar', async () => {
    assert.equal(LONG_ERROR.length, 300)
    const h = await browser.openPage({ viewport: NARROW })
    await h.openChannel('testchan')
    await h.dispatch('stream', liveStream())
    await h.dispatch('player.error', { message: LONG_ERROR })
    const text = h.page.locator('.error-overlay .error-text')
    await text.waitFor()
    await settled(h.page)
    assert.equal(await text.innerText(), LONG_ERROR)
    assert.ok(await wholeText(text), 'no part of the error is cut off')
    const t = await box(text)
    inside(t, NARROW, 'the error')
    const player = await box(h.page.locator('.player-root'))
    assert.ok(t.y >= player.y && t.y + t.height <= player.y + player.height, 'the error is inside the player')
    const retry = await box(h.page.locator('.retry-btn'))
    assert.ok(retry.y + retry.height <= player.y + player.height, 'the retry button is inside the player')
    const bar = await box(h.page.locator('.top-bar'))
    assert.ok(t.y >= bar.y + bar.height, `the error ${JSON.stringify(t)} starts below the top bar ${JSON.stringify(bar)}`)
    const controls = await box(h.page.locator('.bottom-bar'))
    assert.ok(retry.y + retry.height <= controls.y, `the retry button ${JSON.stringify(retry)} is above the controls ${JSON.stringify(controls)}`)
    await h.screenshot('window-fit-player-error.png')
    await h.close()
  })

  test('a long sign-in error wraps in full inside the window at 360 px', async () => {
    const h = await browser.openPage({ viewport: NARROW })
    await h.dispatch('config', signedOut())
    await h.dispatch('auth', { error: LONG_ERROR, phase: 'error' })
    const text = h.page.locator('.error-card .error-text')
    await text.waitFor()
    await settled(h.page)
    assert.equal(await text.innerText(), LONG_ERROR)
    assert.ok(await wholeText(text), 'no part of the error is cut off')
    inside(await box(text), NARROW, 'the error')
    inside(await box(h.page.locator('.gate-card')), NARROW, 'the card')
    await h.screenshot('window-fit-gate-error.png')
    await h.close()
  })

  // Each view with an 80-character unbroken name in it: the name is cut with an ellipsis and
  // carries the whole text as its tooltip, and what stands beside it stays in the window.
  const longNames = [
    {
      view: 'followed list',
      async open(h) {
        await h.dispatch('config', signedIn())
        await h.dispatch('follows', { channels: [followItem('longone', LONG_NAME, true, 10)], count: 1, user: null })
        return { name: h.page.locator('.follow-row .follow-name'), beside: h.page.locator('.follow-row .follow-status.live') }
      },
    },
    {
      view: 'search rows',
      async open(h) {
        await h.dispatch('config', signedIn())
        await h.page.locator('.nav-btn', { hasText: 'Поиск' }).click()
        await h.page.locator('.search-input').fill('w')
        await h.dispatch('search.channels', { query: 'w', results: [{ displayName: LONG_NAME, id: '1', isLive: true,
          login: LONG_NAME.toLowerCase(), title: 'Blitz', viewerCount: 3 }] })
        return { name: h.page.locator('.search-row .hit-name'), beside: h.page.locator('.search-row .hit-live') }
      },
    },
    {
      view: 'category detail',
      async open(h) {
        await h.dispatch('config', signedIn())
        await h.page.locator('.nav-btn', { hasText: 'Просмотр' }).click()
        await h.dispatch('browse.categories', { append: false, cursor: null,
          categories: [{ boxArtUrl: '', displayName: LONG_NAME, id: 'g1', name: 'long', tags: ['IRL'], viewersCount: 2500 }] })
        await h.page.locator('.category-card').click()
        return { name: h.page.locator('.category-detail .detail-name'), beside: h.page.locator('.category-detail .detail-viewers') }
      },
    },
    {
      view: 'mention suggestions',
      async open(h) {
        await h.openChannel('somechan')
        await h.dispatch('chat', [chatItem(1, { username: LONG_NAME.toLowerCase(), displayName: LONG_NAME })])
        await h.page.locator('#chat-input').click()
        await h.page.keyboard.type('@ww')
        return { name: h.page.locator('.user-suggest .suggest-name'), beside: h.page.locator('.user-suggest .role-tag') }
      },
    },
    {
      view: 'reward cards',
      async open(h) {
        await h.openChannel('somechan')
        await h.dispatch('rewards', { balance: 500, channelId: '42', subEmotes: [], rewards: [
          { id: 'r1', title: LONG_NAME, cost: 100, is_enabled: true, is_paused: false, is_in_stock: true },
          { id: 'r2', title: 'Hydrate', cost: 200, is_enabled: true, is_paused: false, is_in_stock: true }] })
        await h.page.locator('.points-chip').click()
        const card = h.page.locator('.reward-card', { hasText: 'WWW' })
        return { name: card.locator('.reward-title'), beside: card.locator('.reward-cost') }
      },
    },
  ]
  for (const c of longNames) {
    test(`${c.view}: an 80-character name is cut with an ellipsis and leaves what is beside it in view`, async () => {
      const h = await browser.openPage({ viewport: NARROW })
      const { name, beside } = await c.open(h)
      await name.first().waitFor()
      await settled(h.page)
      inside(await box(beside), NARROW, `"${await beside.innerText()}"`)
      inside(await box(name), NARROW, 'the name')
      assert.ok(!(await wholeText(name)), 'the name is cut')
      assert.equal(await name.evaluate((el) => getComputedStyle(el).textOverflow), 'ellipsis')
      assert.equal(await name.getAttribute('title'), LONG_NAME, 'the whole name is the tooltip')
      await h.close()
    })
  }

  // The channel view at 420 and 320 px with outside values too long for their one-line places:
  // each is drawn on one line inside its place and the window, and ends in "…" where it does not
  // fit (the placeholder fits at 420 px and is drawn whole there). `within`: the place the text
  // must stay inside; `clip`: the element that cuts it, when not the text's own.
  const ONE_LINE = [
    { place: 'the channel line\'s name and title', text: '.info-line', within: '.info-text' },
    { place: 'the channel line\'s game', text: '.info-sub .info-game', within: '.info-sub' },
    { place: 'the loading overlay\'s title', text: '.loading-title', within: '.player-root' },
    { place: 'a chatter name', text: '.msg .username', within: '.msg-content' },
    { place: 'the input\'s placeholder', text: '#chat-input', within: '.input-row', cutBelow: 420 },
  ]
  const LONG_CHATTER = 'ОченьДлинноеИмяПользователяКотороеНеВлезаетВ1'
  const LONG_GAME = 'Хроники Бесконечного Королевства: Полное Издание Со Всеми Дополнениями'
  // The 38-pixel row and the bar's padding of 8 above and below it.
  const BAR_HEIGHT = 38 + 2 * 8

  async function oneLinePlaces(h, width) {
    return h.page.evaluate(([places, w]) => Object.fromEntries(places.map((p) => {
      const el = document.querySelector(p.text)
      if (!el) return [p.place, null]
      const clip = p.clip ? document.querySelector(p.clip) : el
      const cs = getComputedStyle(el)
      // The text's own box: a padding that gives a glow room to be drawn holds no text.
      const b = el.getBoundingClientRect()
      const side = (s) => parseFloat(cs[`padding${s}`]) + parseFloat(cs[`border${s}Width`])
      const r = { left: b.left + side('Left'), right: b.right - side('Right'), top: b.top + side('Top'),
        bottom: b.bottom - side('Bottom') }
      r.height = r.bottom - r.top
      const place = el.closest(p.within).getBoundingClientRect()
      const lineHeight = cs.lineHeight === 'normal' ? 1.2 * parseFloat(cs.fontSize) : parseFloat(cs.lineHeight)
      const content = el.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom)
      return [p.place, {
        box: { left: Math.round(r.left), right: Math.round(r.right), height: Math.round(r.height) },
        inPlace: r.left >= place.left - 0.5 && r.right <= place.right + 0.5 && r.top >= place.top - 0.5 &&
          r.bottom <= place.bottom + 0.5,
        inWindow: r.left >= 0 && r.right <= w + 0.5,
        oneLine: (content || r.height) < 1.5 * lineHeight,
        cut: clip.scrollWidth > clip.clientWidth,
        textOverflow: getComputedStyle(clip).textOverflow,
      }]
    })), [ONE_LINE, width])
  }

  for (const width of [420, 320]) {
    test(`at ${width} px long one-line values end in "…" inside their places, and the input bar keeps its height`, async () => {
      assert.equal(LONG_CHATTER.length, 45)
      const viewport = { width, height: 700 }
      const h = await browser.openPage({ viewport })
      await h.openChannel('testchan')
      await h.dispatch('config', signedIn({ proxyBase: browser.url }))
      await h.dispatch('stream', liveStream({ gameName: LONG_GAME, title: 'Марафон '.repeat(12).trim(),
        userName: 'testchan', viewerCount: 1234567 }))
      await h.dispatch('player.load', { channel: 'testchan', lowLatency: true, m3u8: HANGING })
      // A balance of four digits widens the points chip as a viewer's own balance does.
      await h.dispatch('rewards', { balance: 1234, channelId: '42', rewards: [], subEmotes: [] })
      const badge = '<img class="badge" src="/img/badge.png" alt="">'
      await h.dispatch('chat', [chatItem(1, { displayName: LONG_CHATTER, badgesHtml: badge + badge,
        messageHtml: `а ${'б'.repeat(120)} в` })])
      await h.page.locator('.points-chip', { hasText: '1.2K' }).waitFor()
      await h.page.locator('.player-root .loading-overlay').waitFor()
      await h.page.locator('.msg .username').waitFor()
      await settled(h.page)
      // The top bar hides with the controls after 5 s of no pointer over the player.
      const root = await box(h.page.locator('.player-root'))
      await h.page.mouse.move(root.x + root.width / 2, root.y + 20)
      await h.page.locator('.info-sub .info-game').waitFor()

      const places = await oneLinePlaces(h, width)
      const faults = []
      for (const p of ONE_LINE) {
        const got = places[p.place]
        if (!got) {
          faults.push(`${p.place}: not shown`)
          continue
        }
        const whole = p.cutBelow && width >= p.cutBelow
        const checks = [
          [got.inPlace, `stays inside ${p.within}`],
          [got.inWindow, 'stays inside the window'],
          [got.oneLine, 'is one line high'],
          whole ? [!got.cut, 'fits whole'] : [got.cut, 'is too long for its place'],
          whole ? [true] : [got.textOverflow === 'ellipsis', `ends in "…" (text-overflow: ${got.textOverflow})`],
        ]
        if (!whole) {
          // As drawn: the letters stop at the text's own box and the last of them are the dots
          // of "…", not a letter cut in two.
          const end = await drawnEnd(h.page, p.clip ?? p.text)
          checks.push([end.right !== null && end.right <= end.box + 1,
            `is drawn inside its box (letters to x=${end.right}, box to x=${Math.round(end.box)})`])
          checks.push([end.endHeight !== null && end.endHeight <= 0.3 * end.fontSize,
            `ends in "…" as drawn (its last ${end.fontSize} px font marks are ${end.endHeight} px high)`])
        }
        for (const [ok, what] of checks) if (!ok) faults.push(`${p.place} ${JSON.stringify(got.box)}: ${what}`)
      }
      assert.deepEqual(faults, [], `at ${width} px`)
      // The badges stay whole before the cut name, and the message body still breaks its long word.
      const line = await h.page.locator('.msg').evaluate((msg) => {
        const rect = (sel) => msg.querySelector(sel).getBoundingClientRect()
        // The name's letters, inside the room its glow is given.
        const [outer, pad] = [rect('.username'), parseFloat(getComputedStyle(msg.querySelector('.username')).padding)]
        const name = { left: outer.left + pad, top: outer.top + pad }
        const text = msg.querySelector('.msg-text')
        const badges = [...msg.querySelectorAll('.badge')].map((b) => b.getBoundingClientRect())
        return {
          badges: badges.map((b) => [b.width, b.height, b.right <= name.left + 0.5 || b.bottom <= name.top + 0.5]),
          bodyWraps: text.scrollWidth <= text.clientWidth && text.getBoundingClientRect().height > 40,
        }
      })
      assert.deepEqual(line.badges, [[18, 18, true], [18, 18, true]], 'two whole badges before the name')
      assert.ok(line.bodyWraps, 'the long word of the body breaks onto more lines')

      const bar = h.page.locator('.input-bar')
      assert.equal((await box(bar)).height, BAR_HEIGHT, `the bar with an empty draft at ${width} px`)
      // The viewer's own text still wraps whole and grows the field, up to 100 pixels.
      const input = h.page.locator('#chat-input')
      await input.click()
      await h.page.keyboard.insertText('очень длинное сообщение '.repeat(8).trim())
      const typed = await input.evaluate((el) => ({ height: el.getBoundingClientRect().height,
        whole: el.scrollWidth <= el.clientWidth }))
      assert.ok(typed.height > 38 && typed.height <= 100, `the field grows with the typed text: ${typed.height}`)
      assert.ok(typed.whole, 'the typed text wraps rather than being cut')
      assert.ok((await box(bar)).height > BAR_HEIGHT, 'the bar grows with the field')
      await h.page.keyboard.press('Control+a')
      await h.page.keyboard.press('Backspace')
      await h.page.locator('#chat-input.empty').waitFor()
      assert.equal((await box(bar)).height, BAR_HEIGHT, 'an emptied draft gives the bar its height back')
      await h.screenshot(`window-fit-one-line-${width}.png`)
      await h.close()
    })
  }

  test('a reward with a long unbroken title and prompt stays inside the window at 320 px: cut on its card, whole in its detail', async () => {
    const viewport = { width: 320, height: 700 }
    const prompt = `Пришлите ссылку https://clips.example.invalid/${'p'.repeat(120)}`
    const h = await browser.openPage({ viewport })
    await h.openChannel('somechan')
    await h.dispatch('rewards', { balance: 5000, channelId: '42', subEmotes: [], rewards: [
      { id: 'r1', title: LONG_NAME, prompt, cost: 100, is_enabled: true, is_paused: false, is_in_stock: true,
        require_user_input: true }] })
    await h.page.locator('.points-chip').click()
    const card = h.page.locator('.reward-card')
    await card.waitFor()
    await settled(h.page)
    // On the card the prompt keeps to its two lines, the link broken inside them and the rest
    // cut at the end of the second, none of it past the card's side.
    const onCard = await card.locator('.reward-prompt').evaluate((el) => ({ sideways: el.scrollWidth > el.clientWidth,
      clamped: el.scrollHeight > el.clientHeight, clamp: getComputedStyle(el).webkitLineClamp }))
    assert.deepEqual(onCard, { sideways: false, clamped: true, clamp: '2' }, 'the prompt on the card')
    await card.click()
    const text = h.page.locator('.reward-detail .detail-text')
    await text.waitFor()
    inside(await box(text), viewport, 'the detail\'s title and prompt')
    for (const [sel, whole] of [['.detail-title', LONG_NAME], ['.detail-prompt', prompt]]) {
      assert.equal(await text.locator(sel).innerText(), whole, sel)
      assert.ok(await wholeText(text.locator(sel)), `${sel} wraps in full`)
    }
    await h.close()
  })

  test('a refused redemption says so without covering the text field being used', async () => {
    const h = await browser.openPage({ viewport: NARROW })
    await h.openChannel('somechan')
    await h.dispatch('rewards', { balance: 5000, channelId: '42', subEmotes: [], rewards: [
      { id: 'say', title: 'Say it', prompt: 'Your words on stream', cost: 10, is_enabled: true, is_paused: false,
        is_in_stock: true, require_user_input: true }] })
    await h.page.locator('.points-chip').click()
    await h.page.locator('.reward-card', { hasText: 'Say it' }).click()
    const field = h.page.locator('.detail-input')
    await field.fill('hello')
    await h.page.locator('.sheet-redeem').click()
    await h.dispatch('rewards.redeemed', { error: 'Недостаточно баллов', rewardId: 'say', success: false })
    const banner = h.page.locator('.status-banner.error', { hasText: 'Недостаточно баллов' })
    await banner.waitFor()
    await settled(h.page)
    const [b, f] = [await box(banner), await box(field)]
    const overlap = b.x < f.x + f.width && f.x < b.x + b.width && b.y < f.y + f.height && f.y < b.y + b.height
    assert.ok(!overlap, `the banner ${JSON.stringify(b)} leaves the field ${JSON.stringify(f)} free`)
    inside(b, NARROW, 'the banner')
    await field.click()
    assert.equal(await field.evaluate((el) => document.activeElement === el), true, 'the field takes the pointer')
    await h.close()
  })
})
