// Run in the program's page by the sign-in program test: the viewer's steps from the gate to a
// followed live channel, as clicks. Each step waits for what the viewer would wait for, and the
// followed row is clicked only after the window's picture of the list was taken.
;(async () => {
  const { log, until, $, shot } = window.qelDrive
  const patience = 120000
  try {
    const button = await until('the gate button', () => $('.gate-view .gate-start'), patience)
    log('gate button clicked')
    button.click()
    const code = await until('the code', () => {
      const box = $('.gate-view:not(.channel-enter-active) .code-text')
      const text = box ? box.textContent.trim() : ''
      return text && text !== '……' ? text : null
    }, patience)
    // Pictures once the view is at rest (its entry transition over).
    await shot('gate-code', patience)
    log('code shown ' + code)
    await until('the followed list', () => $('.main-shell:not(.channel-enter-active) .follow-row.live'), patience)
    await shot('follows', patience)
    const row = $('.follows-view .follow-row.live')
    log('gate gone=' + !$('.gate-view') + ' clicking ' + row.querySelector('.follow-name').textContent.trim())
    row.click()
  } catch (e) {
    log('gave up: ' + e.message)
  }
})()
