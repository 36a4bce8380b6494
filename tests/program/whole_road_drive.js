// Run in the program's page by the whole-road program test: plays a viewer from the gate to the
// sign-out, one step after another, and reports what it saw through the page's "log" command.
// The test answers some of these reports from the fake service's side (it confirms the code,
// writes chat lines, drops the chat connection), and the script waits for what that shows.
// The step under way is kept in the window's session storage: when the shell loads a frozen or
// dead page again, the new page goes back into the open channel by itself and runs this script
// anew, which goes on with the step that was under way instead of starting at the gate.
// window.qelRoad = { break_end_ms } says when the programme after the stream's advertising break
// comes into the playlist, in ms after the page's first request for the media playlist.
;(async () => {
  const { log, until, sleep, $, $$, shot, settle, pictures, hole, firstRequest } = window.qelDrive
  const frames = pictures()
  const nav = (label) => $$('.bottom-nav .nav-btn').find((b) => b.textContent.trim() === label)
  const lineWith = (text) => $$('.msg-text').find((m) => m.textContent.includes(text))
  const video = () => $('video')
  const STEP_KEY = 'qel_drive_step'
  const order = ['gate', 'sign in', 'follows', 'browse', 'search', 'channel', 'emotes', 'picker', 'chat drop',
    'points', 'past the break', 'chatters', 'sign out']
  const resumed = sessionStorage.getItem(STEP_KEY) || ''
  const from = Math.max(0, order.indexOf(resumed))
  let step = order[from]
  // True for the steps this run plays: those from the one it resumes on.
  const plays = (name) => {
    if (order.indexOf(name) < from) return false
    step = name
    sessionStorage.setItem(STEP_KEY, name)
    return true
  }
  try {
    if (resumed) log('resumed at ' + resumed + ' in a page loaded again')

    // 1. Signed out: the gate.
    if (plays('gate')) {
      await until('the gate button', () => $('.gate-view .gate-start'), 60000)
      await settle()
      await shot('road-1-gate')
    }

    // 2. The device code, confirmed at the service by the test.
    if (plays('sign in')) {
      const start = await until('the gate button', () => $('.gate-view .gate-start'), 60000)
      start.click()
      const code = await until('the code', () => {
        const box = $('.gate-view:not(.channel-enter-active) .code-text')
        const text = box ? box.textContent.trim() : ''
        return text && text !== '……' ? text : null
      })
      log('code shown ' + code)
    }

    // 3. The followed channels, live ones first.
    if (plays('follows')) {
      await until('the followed list', () => $('.main-shell:not(.channel-enter-active) .follow-row.live'), 60000)
      await settle()
      log('gate gone=' + !$('.gate-view'))
      log('follows ' + $$('.follows-view .follow-row').map((r) => r.querySelector('.follow-name').textContent.trim() +
        (r.classList.contains('live') ? ' (live)' : '')).join(' | '))
      await shot('road-3-follows')
    }

    // 4. The directory, then a search by name.
    if (plays('browse')) {
      nav('Просмотр').click()
      await until('category cards', () => $$('.category-card').length > 0)
      log('categories ' + $$('.category-card').map((c) => c.textContent.replace(/\s+/g, ' ').trim()).join(' | '))
    }
    if (plays('search')) {
      const tab = await until('the search tab', () => nav('Поиск'))
      tab.click()
      const field = await until('the search field', () => $('.search-input'))
      field.value = 'streamer'
      field.dispatchEvent(new Event('input', { bubbles: true }))
      await until('search results', () => $$('.search-row').length > 0)
      log('search ' + $$('.search-row').map((r) => r.querySelector('.hit-name').textContent.trim() +
        (r.querySelector('.hit-live') ? ' (live)' : '')).join(' | '))
    }

    // 5. The live channel from the followed list: chat, history, video. A page loaded again
    // while the channel was open goes back into it by itself (the page keeps the open channel in
    // its session storage): the script only waits for it there. One loaded again after the
    // viewer left the channel starts on the lists.
    const inChannel = order.indexOf(resumed) >= order.indexOf('channel') && !!sessionStorage.getItem('qel_open_channel')
    if (inChannel) step = 'back into the channel'
    if (plays('channel') || inChannel) {
      if (!inChannel) {
        const home = await until('the home tab', () => nav('Главная'))
        home.click()
        const row = await until('the live row', () => $('.follows-view .follow-row.live'))
        row.click()
      }
      await until('the chat input', () => $('#chat-input'), 60000)
      await until('the history', () => lineWith('an earlier line'), 60000)
      log('history shown')
      await until('the video shown playing', () => video() && !video().paused && video().currentTime > 2 &&
        video().classList.contains('shown') && !$('.loading-overlay'), 90000)
      await settle()
      await shot('road-5-playing')
    }

    // 6. Emotes and badges in a line from the server; a line sent with an emote from the picker.
    if (plays('emotes')) {
      log('chat ready')
      const rich = await until('the rich line', () => lineWith('rich line'))
      // An emote whose picture cannot be fetched here (its host is no test host of the web view)
      // reads as its code: either way the line has its three emotes, in order.
      const emotes = () => rich.querySelectorAll('img.emote, .emote-text')
      await until('the line emotes', () => emotes().length >= 3)
      const badges = rich.closest('.msg-content').querySelectorAll('.badges img')
      log('rich line emotes ' + [...emotes()].map((e) => e.alt || e.textContent).join(',') +
        ' badges ' + [...badges].map((i) => i.alt || i.title).join(','))
    }
    if (plays('picker')) {
      const input = $('#chat-input')
      input.focus()
      document.execCommand('insertText', false, 'road trip ')
      $('.emote-btn').click()
      const kappa = await until('the Kappa cell', () => $$('.emote-cell').find((c) => c.title === 'Kappa'), 60000)
      kappa.click()
      if ($('.emote-picker')) $('.emote-btn').click()
      await settle()
      $('.send-btn').click()
      log('sent')
    }

    // 7. The chat server drops the connection while the video plays; the chat comes back.
    if (plays('chat drop')) {
      const before = video().currentTime
      const playerBefore = video()
      log('drop chat')
      await until('the line after the drop', () => lineWith('back after the drop'), 60000)
      await until('the video to play on', () => video().currentTime > before + 2, 30000)
      log('after drop same video=' + (video() === playerBefore) + ' paused=' + video().paused)
    }

    // 8. The watching bonus claimed, then a reward redeemed from the sheet.
    if (plays('points')) {
      await until('the claimed balance', () => $('.points-balance') && $('.points-balance').textContent.trim() === '1.3K', 60000)
      log('balance ' + $('.points-balance').textContent.trim())
      $('.points-chip').click()
      const hydrate = await until('the reward card', () => $$('.reward-card').find((c) =>
        c.querySelector('.reward-title').textContent === 'Hydrate'))
      hydrate.click()
      await until('the redeem button', () => $('.sheet-redeem'))
      await settle()
      $('.sheet-redeem').click()
      await until('the sheet to close', () => !$('.rewards-sheet'))
      const banner = await until('the banner', () => $('.status-banner'))
      log('banner ' + (banner.classList.contains('error') ? 'error ' : 'ok ') + banner.textContent.trim())
      await until('the redeemed balance', () => $('.points-balance').textContent.trim() === '1.2K')
      log('balance after ' + $('.points-balance').textContent.trim())
      // An automatic reward: the highlighted line goes out through the service and the chat
      // shows it, once.
      await until('the banner to go', () => !$('.status-banner'), 15000)
      $('.points-chip').click()
      const highlight = await until('the highlight card', () => $$('.reward-card').find((c) =>
        c.querySelector('.reward-title').textContent === 'Выделить мое сообщение'))
      highlight.click()
      const words = await until('the highlight field', () => $('.detail-input'))
      words.value = 'look at me'
      words.dispatchEvent(new Event('input', { bubbles: true }))
      await settle()
      $('.sheet-redeem').click()
      await until('the sheet to close', () => !$('.rewards-sheet'))
      await until('the highlighted line', () => lineWith('look at me'), 30000)
      await until('the balance after the highlight', () => $('.points-balance').textContent.trim() === '1.1K')
      log('highlight shown, balance ' + $('.points-balance').textContent.trim() + ' lines=' +
        $$('.msg-text').filter((m) => m.textContent.includes('look at me')).length)
      const v = video()
      const t = v.currentTime
      const advancing = await until('the video to advance', () => v.currentTime > t + 0.5, 10000).catch(() => false)
      log('video at the redemption paused=' + v.paused + ' advancing=' + advancing)
      await settle()
      await shot('road-8-redeemed')
    }

    // The picture moves on past the cut break: new frames all through the 3 s from 5 s after the
    // programme came back (the web view's media could take every append after a break and
    // store nothing, the element waiting at the cut for good).
    if (plays('past the break')) {
      const from = (await firstRequest('media.m3u8')) + window.qelRoad.break_end_ms + 5000
      const to = from + 3000
      while (Date.now() < to + 100) await sleep(100)
      const held = frames.filter((f) => f >= from && f <= to).length
      const worst = hole(frames, from, to)
      const v = video()
      log('past the break moving=' + (held >= 9 && worst.ms <= 1000) + ' new frames=' + held + ' longest without ' +
        (worst.ms / 1000).toFixed(1) + ' s t=' + v.currentTime.toFixed(2) + ' ready=' + v.readyState + ' seeking=' + v.seeking)
    }

    // 9. The chatters, and a mention from the dialog.
    if (plays('chatters')) {
      // The player's controls, with the chatters button, show when the pointer moves over it.
      $('.player-root').dispatchEvent(new MouseEvent('mousemove', { bubbles: true }))
      const opener = await until('the chatters button', () =>
        $$('button[title="Список пользователей в чате"]').find((b) => b.offsetParent !== null))
      opener.click()
      const alice = await until('the chatter alice', () => $$('.chatter-login').find((b) => b.textContent.trim() === 'alice'))
      alice.click()
      await until('the dialog to close', () => !$('.chatters-backdrop'))
      await until('the mention', () => $('#chat-input').textContent.includes('@alice'))
      log('draft ' + $('#chat-input').textContent.trim())
    }

    // 10. Back out of the channel and sign out: the gate again.
    if (plays('sign out')) {
      if (from < order.indexOf('sign out') || inChannel) (await until('the back button', () => $('.info-back'))).click()
      await until('the bottom bar', () => nav('Настройки'))
      nav('Настройки').click()
      const out = await until('the sign-out button', () => $('.signout-btn'))
      out.click()
      await until('the gate at rest', () => $('.gate-view:not([class*="-enter-"]) .gate-start'), 30000)
      await settle()
      await shot('road-10-signed-out')
    }
    log('script done')
  } catch (e) {
    log('script failed at ' + step + ': ' + e.message)
  }
})()
