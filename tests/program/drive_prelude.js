// Run in the program's page before every page script of the program tests (program_run joins
// the two): the helpers a script that plays the viewer needs, as window.qelDrive.
//   log(msg)            the page's "log" command with "test: <msg>", read back from the boot log
//   until(what, test, ms = 30000)
//                       test()'s first truthy value, polled; a test that throws counts as not yet;
//                       throws "waited too long for <what>" after `ms`
//   shot(name, ms = 15000)
//                       a picture of the window by the test build (QEL_TEST_SHOT_DIR), waited for
//   settle()            two frames, for the view to be drawn after a change
//   closeWindow()       the window closed as the viewer's close button does (QEL_TEST_SHOT_DIR)
//   sleep(ms), $(sel), $$(sel)
window.qelDrive = (() => {
  const log = (msg) => {
    const a = document.createElement('a')
    a.href = 'qel://log?msg=' + encodeURIComponent('test: ' + msg)
    document.body.appendChild(a)
    a.click()
    a.remove()
  }
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
  const until = async (what, test, ms = 30000) => {
    const end = Date.now() + ms
    for (;;) {
      let v = null
      try { v = test() } catch (e) { v = null }
      if (v) return v
      if (Date.now() > end) throw new Error('waited too long for ' + what)
      await sleep(50)
    }
  }
  const $ = (sel) => document.querySelector(sel)
  const $$ = (sel) => [...document.querySelectorAll(sel)]
  const shot = async (name, ms = 15000) => {
    window.__qelTestShot = name
    await until('picture ' + name, () => (window.__qelTestShotsTaken || []).includes(name), ms)
  }
  const settle = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
  const closeWindow = () => { window.__qelTestClose = true }
  return { log, sleep, until, $, $$, shot, settle, closeWindow }
})()
