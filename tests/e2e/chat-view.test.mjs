import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { chatItem } from './harness.mjs'
import { emoteIndex, liveStream, useBrowser } from './fixtures.mjs'

async function lineCount(page) {
  return page.locator('#chat-container .msg').count()
}

// A line of one to four rows at 420 px, so that a width change re-wraps the list.
const wrapping = (n) => chatItem(n, { messageHtml: `line ${n} ${'words that wrap across the chat width '.repeat(1 + (n % 4))}` })

// Where the newest line stands in the list's visible box, in layout pixels (the lines' entry
// animations do not move it), with the list's scroll position.
function newestPlace(page) {
  return page.evaluate(() => {
    const el = document.querySelector('#chat-container')
    const rows = el.querySelectorAll('.msg')
    const last = rows[rows.length - 1]
    return {
      text: last.querySelector('.msg-text').textContent.split(' ').slice(0, 2).join(' '),
      top: last.offsetTop - el.scrollTop,
      bottom: last.offsetTop + last.offsetHeight - el.scrollTop,
      height: el.clientHeight,
      scrollTop: el.scrollTop,
      lines: rows.length,
    }
  })
}

// The number of the newest line drawn (lines are numbered as they come; the oldest go at 50).
const newestNumber = (page) =>
  page.evaluate(() => {
    const rows = document.querySelectorAll('#chat-container .msg')
    return rows.length ? Number(/line (\d+)/.exec(rows[rows.length - 1].textContent)[1]) : 0
  })

// The first line at least partly in the list's view, and how far its top stands from the view's.
function firstVisible(page) {
  return page.evaluate(() => {
    const el = document.querySelector('#chat-container')
    const row = [...el.querySelectorAll('.msg')].find((r) => r.offsetTop + r.offsetHeight > el.scrollTop)
    return { text: /line \d+/.exec(row.textContent)[0], offset: row.offsetTop - el.scrollTop }
  })
}

const newestWhole = (p) => p.height > 0 && p.top >= 0 && p.bottom <= p.height

// Waits up to `timeout` ms for line `newest` drawn last and whole in view, and returns
// where it stands however the wait ended, for the check to say. The wait ends as soon as the line
// is there; the limit is for a busy machine's slow frames.
async function waitNewestShown(h, newest, timeout = 5000) {
  await h.page
    .waitForFunction(
      (newest) => {
        const el = document.querySelector('#chat-container')
        const rows = el.querySelectorAll('.msg')
        const last = rows[rows.length - 1]
        if (!last || Number(/line (\d+)/.exec(last.textContent)?.[1]) !== newest) return false
        const top = last.offsetTop - el.scrollTop
        return el.clientHeight > 0 && top >= 0 && top + last.offsetHeight <= el.clientHeight
      },
      newest,
      { timeout },
    )
    .catch(() => {})
  return newestPlace(h.page)
}

describe('page shell and chat panel in a real browser', () => {
  const browser = useBrowser()
  let h
  const openPage = (options) => browser.openPage(options)

  test('boot sends ready once and nothing else', async () => {
    h = await openPage()
    const ready = await h.waitForCommand('ready')
    assert.equal(ready.url, 'qel://ready')
    assert.deepEqual((await h.commands()).map((c) => c.name), ['ready'])
    await h.close()
  })

  test('a chat event renders its HTML, badges and coloured name', async () => {
    h = await openPage()
    await h.openChannel('somechan')
    await h.dispatch('chat', [
      chatItem(1, {
        badgesHtml: "<img class='badge' src='/img/vip.png' alt='vip' title='vip' />",
        messageHtml: 'hello &lt;b&gt;there&lt;/b&gt; <img class="emote emote-7tv" src="/img/cat.png" alt="catJAM" />',
        color: '#FF0000',
        displayName: 'Alice',
      }),
    ])
    const line = h.page.locator('#chat-container .msg').first()
    await line.waitFor()
    assert.equal(await line.locator('.msg-text').innerText(), 'hello <b>there</b> ')
    assert.equal(await line.locator('.msg-text img.emote.emote-7tv').getAttribute('alt'), 'catJAM')
    assert.equal(await line.locator('.badges img.badge').getAttribute('alt'), 'vip')
    assert.equal(await line.locator('.username').innerText(), 'Alice')
    assert.equal(await line.locator('.username').evaluate((e) => getComputedStyle(e).color), 'rgb(255, 0, 0)')
    assert.equal(await line.locator('.avatar').innerText(), 'A')
    assert.ok(await line.evaluate((e) => e.classList.contains('highlight')))
    await h.close()
  })

  test('markup in chat HTML cannot run script', async () => {
    h = await openPage()
    await h.openChannel('somechan')
    await h.dispatch('chat', [
      chatItem(1, { messageHtml: '<img src="/img/x.png" onerror="window.__ran=1" onload="window.__ran=1">' }),
      chatItem(2, { messageHtml: '<script>window.__ran=2</script>' }),
      chatItem(3, { badgesHtml: '<svg><script>window.__ran=3</script></svg><img src=x onerror="window.__ran=4">' }),
    ])
    await h.page.locator('#chat-container .msg').nth(2).waitFor()
    // The inline handlers were refused by the page's policy, not merely never triggered.
    await h.page.waitForFunction(() => window.__cspViolations.some((v) => v.startsWith('script-src')))
    await h.page.waitForFunction(() => [...document.querySelectorAll('.msg-text img')].every((i) => i.complete))
    assert.equal(await h.page.evaluate(() => window.__ran), undefined)
    await h.close({ allowCsp: true })
  })

  test('the 51st line trims the oldest without moving what the viewer reads', async () => {
    h = await openPage({ viewport: { width: 420, height: 700 } })
    await h.openChannel('somechan')
    await h.dispatch(
      'chat',
      Array.from({ length: 50 }, (_, i) => chatItem(i + 1)),
    )
    await h.page.waitForFunction(() => document.querySelectorAll('#chat-container .msg').length === 50)
    const faded = await h.page.$$eval('#chat-container .msg', (els) => els.map((e) => e.classList.contains('fading')))
    assert.deepEqual(faded, Array.from({ length: 50 }, (_, i) => i < 20))
    // Scroll up into the middle: the view is no longer stuck to the bottom.
    const container = h.page.locator('#chat-container')
    await container.evaluate((el) => {
      el.scrollTop = el.scrollHeight / 2
      el.dispatchEvent(new Event('scroll'))
    })
    // Layout position within the view, so the lines' entry animations do not count as movement.
    const target = h.page.locator('#chat-container .msg', { hasText: /^U\s*User30\s*line 30$/ })
    const place = (e) => e.offsetTop - e.parentElement.scrollTop
    const topBefore = await target.evaluate(place)
    await h.dispatch('chat', [chatItem(51)])
    await h.page.waitForFunction(
      () => {
        const lines = document.querySelectorAll('#chat-container .msg')
        return lines.length === 50 && lines[lines.length - 1].textContent.includes('line 51')
      },
    )
    await h.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
    assert.equal(await lineCount(h.page), 50)
    assert.equal(await h.page.locator('#chat-container .msg', { hasText: /line 1$/ }).count(), 0)
    const topAfter = await target.evaluate(place)
    assert.ok(Math.abs(topAfter - topBefore) <= 1, `line moved from ${topBefore} to ${topAfter}`)
    assert.equal((await h.page.locator('#unread-badge').innerText()).trim(), '↓ 1')
    await h.page.locator('#unread-badge').click()
    await h.page.locator('#unread-badge').waitFor({ state: 'detached' })
    await h.close()
  })

  // Every way the chat's own box changes size in the channel view. `before` makes the state the
  // change starts from, once the first lines are in; `change` makes the change, and may bring
  // lines of its own; `undo` returns to the state before it.
  const wide = { width: 420, height: 800 }
  const theatre = (h, landscape) => h.dispatch('orientation.change', { landscape })
  const windowSize = (viewport) => (h) => h.page.setViewportSize(viewport)
  const picker = async (h) => {
    const open = await h.page.locator('.emote-picker').isVisible()
    await h.page.locator('.emote-btn').click()
    await h.page.locator('.emote-picker').waitFor({ state: open ? 'hidden' : 'visible' })
  }
  // Theatre mode entered, `k` lines come while the chat is hidden, theatre mode left once the
  // frame that could draw them has passed; the list may draw them only when it shows again.
  const inTheatre = (k) => async (h, line) => {
    await theatre(h, true)
    await h.page.locator('.chat-panel').waitFor({ state: 'hidden' })
    const n = await newestNumber(h.page)
    await h.dispatch('chat', Array.from({ length: k }, (_, i) => line(n + 1 + i)))
    await h.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
    await theatre(h, false)
    await h.page.locator('.chat-panel').waitFor()
    await h.page.waitForFunction((want) => document.querySelector('#chat-container').textContent.includes(want), `line ${n + k} `)
  }
  const RESIZES = [
    {
      name: 'a narrower window re-wraps the lines',
      change: async (h) => {
        const tall = await h.page.locator('#chat-container').evaluate((el) => el.scrollHeight)
        await h.page.setViewportSize({ width: 360, height: 800 })
        await h.page.waitForFunction((was) => document.querySelector('#chat-container').scrollHeight > was, tall)
      },
      undo: windowSize(wide),
    },
    { name: 'a lower window', change: windowSize({ width: 420, height: 640 }), undo: windowSize(wide) },
    {
      name: 'a wider window makes the live player taller',
      viewport: { width: 360, height: 800 },
      line: chatItem,
      before: async (h) => {
        await h.dispatch('stream', liveStream())
        await h.page.locator('.player-root:not(.offline)').waitFor()
      },
      change: windowSize({ width: 480, height: 800 }),
      undo: windowSize({ width: 360, height: 800 }),
    },
    { name: 'theatre mode is left after lines came in it', change: inTheatre(2), undo: async () => {} },
    // The oldest lines go while the chat is hidden, and a hidden list measures nothing: the lines
    // the viewer was reading must still stand where they stood.
    { name: 'theatre mode is left after so many lines came that the oldest went', change: inTheatre(14), undo: async () => {}, keepsLine: true },
    { name: 'the emote picker opens', change: picker, undo: picker },
    { name: 'the emote picker closes', before: picker, change: picker, undo: picker },
  ]

  // The unread pill's count once it says `count`, or what it says after 5 s (0: no pill).
  async function unreadCount(h, count) {
    const badge = h.page.locator('#unread-badge')
    await badge.filter({ hasText: `↓ ${count}` }).waitFor({ timeout: 5000 }).catch(() => {})
    return (await badge.count()) ? Number((await badge.innerText()).replace('↓', '')) : 0
  }

  // Two lines come, then the change. Returns where the newest line stood before the change.
  async function change(row, line) {
    const n = await newestNumber(h.page)
    await h.dispatch('chat', [line(n + 1), line(n + 2)])
    await h.page.locator('#chat-container .msg', { hasText: `line ${n + 2}` }).waitFor({ state: 'attached' })
    await h.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
    const before = await newestPlace(h.page)
    await row.change(h, line)
    return before
  }

  for (const row of RESIZES) {
    test(`after ${row.name}, a chat at its newest line still shows it whole, one scrolled up stays`, async () => {
      const line = row.line ?? wrapping
      h = await openPage({ viewport: row.viewport ?? wide })
      await h.openChannel('somechan')
      await h.dispatch('chat', Array.from({ length: 36 }, (_, i) => line(i + 1)))
      const first = await waitNewestShown(h, 36)
      assert.ok(newestWhole(first), `the newest line is shown before the change: ${JSON.stringify(first)}`)
      await row.before?.(h)

      await change(row, line)
      let n = await newestNumber(h.page)
      const after = await waitNewestShown(h, n)
      assert.ok(newestWhole(after), `the newest line after the change: ${JSON.stringify(after)}`)
      // The change did not let go of the newest line: the next one is followed too.
      await h.dispatch('chat', [line(n + 1)])
      const next = await waitNewestShown(h, n + 1)
      assert.ok(newestWhole(next), `the line after the change: ${JSON.stringify(next)}`)
      assert.equal(await h.page.locator('#unread-badge').count(), 0)

      // Once more with the viewer scrolled up: the change leaves the view and its count alone.
      // Where the oldest lines go, the view's position moves with them and the lines read stay.
      await row.undo(h)
      await h.page.locator('#chat-container').evaluate((el) => {
        el.scrollTop = el.scrollHeight - el.clientHeight - 600
        el.dispatchEvent(new Event('scroll'))
      })
      const read = await newestNumber(h.page)
      const reading = await firstVisible(h.page)
      const before = await change(row, line)
      const stays = async () => {
        if (row.keepsLine) {
          // Lines of fractional heights: the height that went is taken in whole layout pixels.
          const now = await firstVisible(h.page)
          assert.ok(now.text === reading.text && Math.abs(now.offset - reading.offset) <= 1,
            `scrolled up, the lines read stay: ${JSON.stringify(now)}, were ${JSON.stringify(reading)}`)
        }
        else assert.equal((await newestPlace(h.page)).scrollTop, before.scrollTop, 'scrolled up, the view stays')
      }
      n = await newestNumber(h.page)
      const unread = n - read
      await h.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
      await stays()
      assert.equal(await unreadCount(h, unread), unread)
      // Still scrolled up: the next line is one more unread, and the view does not move.
      await h.dispatch('chat', [line(n + 1)])
      assert.equal(await unreadCount(h, unread + 1), unread + 1)
      await stays()
      await h.close()
    })
  }

  test('scrolled up, new lines count as unread until the viewer scrolls back', async () => {
    h = await openPage({ viewport: { width: 420, height: 700 } })
    await h.openChannel('somechan')
    await h.dispatch('chat', Array.from({ length: 40 }, (_, i) => chatItem(i + 1)))
    await h.page.waitForFunction(() => document.querySelectorAll('#chat-container .msg').length === 40)
    const container = h.page.locator('#chat-container')
    await container.evaluate((el) => {
      el.scrollTop = el.scrollHeight - el.clientHeight - 200
      el.dispatchEvent(new Event('scroll'))
    })
    await h.dispatch('chat', [chatItem(41), chatItem(42), chatItem(43)])
    await h.page.locator('#unread-badge', { hasText: '3' }).waitFor()
    await container.evaluate((el) => {
      el.scrollTop = el.scrollHeight - el.clientHeight - 100
      el.dispatchEvent(new Event('scroll'))
    })
    await h.page.locator('#unread-badge').waitFor({ state: 'detached' })
    await h.close()
  })

  test('a line of only emotes shows them large; with a word it does not', async () => {
    h = await openPage()
    await h.openChannel('somechan')
    const emote = '<img class="emote" src="/img/a.png" alt="A" />'
    await h.dispatch('chat', [
      chatItem(1, { messageHtml: `${emote} ${emote}` }),
      chatItem(2, { messageHtml: `${emote} word` }),
    ])
    await h.page.locator('#chat-container .msg').nth(1).waitFor()
    await h.page.waitForFunction(() => document.querySelectorAll('img.emote-large').length === 2)
    const large = await h.page.$$eval('#chat-container .msg', (els) =>
      els.map((e) => e.querySelectorAll('img.emote-large').length),
    )
    assert.deepEqual(large, [2, 0])
    await h.close()
  })

  test('a throwing handler reports "dispatch <type>: …" and the queue goes on', async () => {
    h = await openPage()
    await h.openChannel('somechan')
    await h.dispatchBurst([
      ['chat', { not: 'a list' }],
      ['chat', [chatItem(7, { messageHtml: 'still here' })]],
    ])
    const error = await h.waitForCommand('error')
    assert.match(error.params.msg, /^dispatch chat: /)
    await h.page.locator('#chat-container .msg', { hasText: 'still here' }).waitFor()
    const errors = (await h.commands()).filter((c) => c.name === 'error')
    assert.equal(errors.length, 1)
    await h.close({ allowErrors: (c) => c.params.msg.startsWith('dispatch chat: ') })
  })

  test('a late chatters answer for another channel is dropped', async () => {
    h = await openPage()
    await h.openChannel('newchan')
    await h.dispatchBurst([
      ['chatters', { channel: '#OldChan', count: 9, broadcasters: ['oldchan'], moderators: [], vips: [], viewers: [] }],
      ['chat', [chatItem(2, { messageHtml: 'new line' })]],
    ])
    await h.page.locator('#chat-container .msg', { hasText: 'new line' }).waitFor()
    const input = h.page.locator('#chat-input')
    await input.click()
    // The one chatter of the open channel is suggested; the old channel's broadcaster is not.
    await h.page.keyboard.type('@')
    const names = h.page.locator('.user-suggest .suggest-name')
    await names.first().waitFor()
    assert.deepEqual(await names.allTextContents(), ['User2'])
    await h.page.keyboard.type('old')
    await h.page.locator('.user-suggest').waitFor({ state: 'detached' })
    await h.close()
  })

  test('the join row sends connect with the name encoded', async () => {
    h = await openPage()
    await h.dispatch('config', { authed: true, username: 'viewer' })
    await h.dispatch('follows', { channels: [{ id: '1', login: 'x', displayName: 'x' }], count: 1, user: null })
    await h.page.locator('.follow-row').click()
    await h.dispatch('connection', { connected: false, reconnecting: false })
    // Leave and join another channel by name from the join row.
    const join = h.page.locator('.join-input')
    await join.waitFor()
    assert.equal(await h.page.locator('.join-row button').innerText(), 'Joining...')
    await join.fill('  a b+c&d=e ')
    await join.press('Enter')
    const connect = await h.waitForCommand('connect', (c) => c.params.channel !== 'x')
    assert.ok(connect.url.endsWith('?channel=a%20b%2Bc%26d%3De'), connect.url)
    await h.close()
  })

  test('the chat state is told in words with its next step, and the input returns with the chat', async () => {
    h = await openPage()
    await h.openChannel('somechan', { connected: false })
    const status = h.page.locator('.chat-status')
    const text = status.locator('.chat-status-text')
    const next = status.locator('.chat-status-next')
    await h.dispatch('connection', { connected: false, reconnecting: false, state: 'connecting' })
    assert.equal(await text.innerText(), 'Подключение к чату…')

    // A refused connect: the reason, the time to the next attempt, a retry; no join field.
    await h.dispatch('connection', {
      connected: false, reconnecting: false, state: 'failed', error: 'irc: io: Connection refused', retryInMs: 30000,
    })
    await text.filter({ hasText: 'Не удалось подключиться к чату: irc: io: Connection refused' }).waitFor()
    assert.match(await next.innerText(), /^Следующая попытка через (30|2\d) с$/)
    assert.equal(await h.page.locator('.join-row').count(), 0)
    assert.equal(await h.page.getByText('Joining...').count(), 0)
    await status.locator('.chat-retry', { hasText: 'Повторить' }).click()
    const retry = await h.waitForCommand('chatRetry')
    assert.equal(retry.url, 'qel://chatRetry')
    await text.filter({ hasText: 'Переподключение к чату…' }).waitFor()

    await h.dispatch('connection', { connected: true, reconnecting: false, state: 'connected' })
    await h.page.locator('#chat-input').waitFor()
    assert.equal(await status.count(), 0)
    await h.page.locator('.emote-btn').click()
    const picker = h.page.locator('.emote-picker')
    await picker.getByText('Loading emotes…').waitFor()

    // A drop: reconnecting, counting down to the next attempt, with "retry now".
    await h.dispatch('connection', {
      connected: false, reconnecting: true, state: 'reconnecting', error: 'irc: io: End of file', retryInMs: 5000,
    })
    await text.filter({ hasText: 'Соединение с чатом потеряно: irc: io: End of file' }).waitFor()
    const shown = Number((await next.innerText()).match(/^Следующая попытка через (\d+) с$/)?.[1])
    assert.ok(shown >= 2 && shown <= 5, `counting down from 5 s: ${shown}`)
    await next.filter({ hasText: `Следующая попытка через ${shown - 1} с` }).waitFor()
    assert.equal(await h.page.locator('.join-input').count(), 0, 'no empty "Channel name..." field after a drop')
    assert.equal(await h.page.locator('#chat-input').count(), 0)
    assert.equal(await status.locator('.chat-retry').innerText(), 'Повторить сейчас')
    // The open picker says why no emotes come.
    await picker.getByText('Смайлики не загружены: нет подключения к чату').waitFor()
    await h.screenshot('chat-reconnecting.png')

    // The old two flags alone bring the input back.
    await h.dispatch('connection', { connected: true, reconnecting: false })
    await h.page.locator('#chat-input').waitFor()
    await status.waitFor({ state: 'detached' })
    await picker.getByText('Loading emotes…').waitFor()
    await h.close()
  })

  test('an on-screen keyboard taller than 80 pixels closes the emote panel', async () => {
    h = await openPage()
    await h.openChannel('somechan')
    await h.page.locator('.emote-btn').click()
    const picker = h.page.locator('.emote-picker')
    await picker.waitFor({ state: 'attached' })
    assert.equal(await picker.evaluate((e) => e.style.display), '')
    // Returns once the page has rendered its answer to the resize.
    const shrinkBy = (px) =>
      h.page.evaluate(async (by) => {
        const vv = window.visualViewport
        Object.defineProperty(window, 'innerHeight', { configurable: true, value: vv.height + by })
        vv.dispatchEvent(new Event('resize'))
        await new Promise((resolve) => requestAnimationFrame(resolve))
      }, px)
    await shrinkBy(80)
    assert.equal(await picker.evaluate((e) => e.style.display), '')
    await shrinkBy(81)
    await h.page.waitForFunction(() => document.querySelector('.emote-picker').style.display === 'none')
    await h.close()
  })

  test('web-view messages are dispatched like native events; other text is ignored', async () => {
    h = await openPage({
      initScript: () => {
        const target = new EventTarget()
        window.chrome = window.chrome || {}
        window.chrome.webview = {
          addEventListener: (type, fn) => target.addEventListener(type, fn),
          postMessage() {},
        }
        window.__postWebMessage = (data) => {
          const e = new Event('message')
          e.data = data
          target.dispatchEvent(e)
        }
      },
    })
    await h.openChannel('somechan')
    await h.page.evaluate(() => {
      window.__postWebMessage('not json {')
      window.__postWebMessage(JSON.stringify({ type: 'chat', payload: [{ id: 'w1', username: 'a', messageHtml: 'from text' }] }))
      window.__postWebMessage({ type: 'chat', payload: [{ id: 'w2', username: 'b', messageHtml: 'from object' }] })
      window.__postWebMessage({ payload: [{ id: 'w3', messageHtml: 'no type' }] })
    })
    await h.page.locator('#chat-container .msg', { hasText: 'from object' }).waitFor()
    const texts = await h.page.locator('#chat-container .msg-text').allTextContents()
    assert.deepEqual(texts, ['from text', 'from object'])
    await h.close()
  })

  test('screenshot of the chat view', async () => {
    h = await openPage({ viewport: { width: 420, height: 760 } })
    await h.openChannel('somechan')
    await h.dispatch('emotes.replace', emoteIndex())
    await h.dispatch('rewards', { balance: 12345, channelId: '99', rewards: [], subEmotes: [] })
    await h.dispatch('chat', [
      chatItem(1, { displayName: 'Alice', color: '#FF4500', messageHtml: 'hi chat!' }),
      chatItem(2, {
        displayName: 'Bob',
        color: '#1E90FF',
        badgesHtml: "<img class='badge' src='/img/mod.png' alt='moderator' title='moderator' />",
        messageHtml: 'look <img class="emote" src="/img/lul.png" alt="LUL" /> that was close',
      }),
      chatItem(3, { displayName: 'Carol', isAction: true, color: '#9ACD32', messageHtml: 'waves at everyone' }),
      chatItem(4, { displayName: '', username: '', isSystem: true, messageHtml: 'Dave subscribed for 3 months' }),
    ])
    await h.page.locator('#chat-container .msg').nth(3).waitFor()
    assert.equal(await h.page.locator('.points-balance').innerText(), '12K')
    const input = h.page.locator('#chat-input')
    await input.click()
    await h.page.keyboard.type('nice LUL :ka')
    await h.page.locator('.emote-suggest .suggest-row').first().waitFor()
    const file = await h.screenshot('chat-view.png')
    console.log(`screenshot: ${file}`)
    await h.close()
  })
})
