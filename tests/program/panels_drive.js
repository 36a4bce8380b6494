// Run in the program's page by the panels program test: opens the emote picker, the rewards
// sheet (and redeems a reward typed in) and the chatters dialog as a viewer would, asks the
// test build for a picture of each, and reports what it saw through the page's "log" command.
;(async () => {
  const { log, until, $, $$, shot, settle } = window.qelDrive
  let step = 'start'
  try {
    step = 'channel'
    await until('the chat input', () => $('#chat-input'), 60000)
    step = 'balance'
    await until('a balance', () => $('.points-balance') && $('.points-balance').textContent.trim() !== '…', 60000)
    log('balance ' + $('.points-balance').textContent.trim())

    step = 'picker'
    $('.emote-btn').click()
    await until('emote cells', () => $$('.emote-cell').length > 0, 60000)
    await settle()
    log('picker cells ' + $$('.emote-cell').map((c) => c.title + (c.classList.contains('locked') ? ' (locked)' : '')).sort().join(','))
    await shot('panels-picker')
    $('.emote-btn').click()

    step = 'rewards'
    $('.points-chip').click()
    await until('reward cards', () => $$('.reward-card').length > 0)
    await settle()
    log('reward cards ' + $$('.reward-card').map((c) => c.querySelector('.reward-title').textContent +
      (c.classList.contains('disabled') ? ' (disabled)' : '')).join(' | '))
    await shot('panels-rewards')
    const say = $$('.reward-card').find((c) => c.querySelector('.reward-title').textContent === 'Say it')
    say.click()
    const field = await until('the input field', () => $('.detail-input'))
    field.value = '  hello from the program  '
    field.dispatchEvent(new Event('input', { bubbles: true }))
    await settle()
    $('.sheet-redeem').click()
    await until('the sheet to close', () => !$('.rewards-sheet'))
    const banner = await until('the banner', () => $('.status-banner'))
    log('banner ' + (banner.classList.contains('error') ? 'error ' : 'ok ') + banner.textContent.trim())
    await settle()
    await shot('panels-redeemed')

    step = 'chatters'
    // The sheet's closing and the banner may still cover the input bar's buttons for a moment.
    const opener = await until('the chatters button', () =>
      $$('button[title="Список пользователей в чате"]').find((b) => b.offsetParent !== null))
    opener.click()
    await until('chatter sections', () => $$('.chatters-section').length > 0)
    await settle()
    log('chatters ' + $$('.chatters-section').map((s) => s.querySelector('.section-title').textContent + '=' +
      [...s.querySelectorAll('.chatter-login')].map((b) => b.textContent.trim()).join(',')).join(' | '))
    await shot('panels-chatters')
    log('script done')
  } catch (e) {
    log('script failed at ' + step + ': ' + e.message)
  }
})()
