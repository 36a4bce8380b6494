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
//   pictures()          the page times (epoch ms) at which the video showed a new picture, sampled
//                       every 100 ms from the first call on (below), as a list that keeps growing
//   hole(list, from, to)
//                       the longest stretch without a new picture in such a list between two
//                       times: { ms, end } (end null: none came after it before `to`)
//   firstRequest(part, ms = 60000)
//                       the time (epoch ms) at which the page first asked for an address that
//                       holds `part` (the fake's live windows start moving at the first request
//                       for their media playlist), waited for
//   sleep(ms), $(sel), $$(sel)
//
// A new picture: this web view has no video-frame callbacks, and its decoded-frame count falls
// back to small numbers after a stall, so a sample counts as a new picture when the element is
// neither paused nor seeking, holds data ahead (readyState 3 or more), its time moved on since
// the sample before and its decoded-frame count changed. A frozen element keeps its count and
// its time, or seeks at readyState 1.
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
  let seen = null
  const pictures = () => {
    if (seen) return seen
    seen = []
    let el = null
    let last = null
    setInterval(() => {
      const v = $('video')
      if (!v) return
      const now = { t: v.currentTime, q: v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality().totalVideoFrames : 0 }
      if (v === el && last && !v.paused && !v.seeking && v.readyState >= 3 && now.t > last.t + 0.01 && now.q !== last.q) {
        seen.push(Date.now())
      }
      el = v
      last = now
    }, 100)
    return seen
  }
  const hole = (list, from, to) => {
    let prev = from
    let worst = { ms: 0, end: from }
    for (const f of list) {
      if (f < from) continue
      if (f > to) break
      if (f - prev > worst.ms) worst = { ms: f - prev, end: f }
      prev = f
    }
    if (to - prev > worst.ms) worst = { ms: to - prev, end: null }
    return worst
  }
  const firstRequest = async (part, ms = 60000) => {
    const e = await until('a request for ' + part, () => performance.getEntriesByType('resource')
      .find((r) => r.name.includes(part)), ms)
    return performance.timeOrigin + e.startTime
  }
  return { log, sleep, until, $, $$, shot, settle, closeWindow, pictures, hole, firstRequest }
})()
