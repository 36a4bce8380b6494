// Run in the program's page by the advertising-break program test and by bench/program/ad_break.mjs:
// watches the live video through the cut breaks that window.qelAdBreak describes and says, for
// each, whether the picture moves again after it.
//   window.qelAdBreak = { cases: [{ name, start_ms, end_ms, pause_s }], back_s, hold_s }
//   start_ms, end_ms  when the break's first advertising entry, and the programme after it, come
//                     into the playlist, in ms after the page's first request for the media
//                     playlist (the fake's live window starts moving at that request)
//   pause_s           the viewer pauses with the centre button 2 s before the break comes and
//                     plays again once it has ended and this long after the pause; 0: no pause
//   back_s, hold_s    from back_s after the break's end (or the play) the picture must move on
//                     for hold_s
// Each case ends in one line: "test: case <name> held ..." or "test: case <name> frozen ...",
// with the longest time without a new frame from the break's start (or the play) and the first
// new frame after that hole; then "test: cases done".
// A new frame is a new picture as window.qelDrive.pictures() counts it (drive_prelude.js).
;(async () => {
  const { log, until, sleep, $, pictures, hole: holeIn, firstRequest } = window.qelDrive
  const cfg = window.qelAdBreak
  const SAMPLE_MS = 100
  const frames = pictures()
  const video = () => $('video')
  const state = () => {
    const v = video()
    if (!v) return 'no video'
    const r = (x) => (x.length ? x.start(0).toFixed(2) + '-' + x.end(x.length - 1).toFixed(2) : '')
    return 't=' + v.currentTime.toFixed(2) + ' ready=' + v.readyState + ' paused=' + v.paused + ' seeking=' + v.seeking +
      ' buffered=' + r(v.buffered) + ' seekable=' + r(v.seekable) + ' frames=' +
      (v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality().totalVideoFrames : '?')
  }
  const sleepUntil = async (at) => { while (Date.now() < at) await sleep(Math.min(100, at - Date.now())) }
  const press = async (title) => {
    $('.player-root').dispatchEvent(new MouseEvent('mousemove', { bubbles: true }))
    const b = await until('the centre button "' + title + '"', () => {
      const c = $('.center-btn')
      return c && c.title === title ? c : null
    }, 10000)
    b.click()
  }
  const hole = (from, to) => holeIn(frames, from, to)
  const secs = (ms) => (ms / 1000).toFixed(1)
  try {
    const zero = await firstRequest('media.m3u8')
    log('clock from the media playlist at ' + Math.round(zero))
    // Holes are counted from the first picture on: the start's own wait is not the break's.
    const firstFrame = await until('the first new frame', () => frames[0], 60000)
    for (const c of cfg.cases) {
      const start = zero + c.start_ms
      const end = zero + c.end_ms
      let from = Math.max(start, firstFrame)
      if (c.pause_s > 0) {
        await sleepUntil(start - 2000)
        await press('Пауза')
        const pausedAt = Date.now()
        log('case ' + c.name + ' paused ' + state())
        await sleepUntil(Math.max(end + 1000, pausedAt + c.pause_s * 1000))
        await press('Воспроизведение')
        from = Date.now()
        log('case ' + c.name + ' played after ' + secs(from - pausedAt) + ' s ' + state())
      }
      const holdFrom = Math.max(end, from) + cfg.back_s * 1000
      const holdTo = holdFrom + cfg.hold_s * 1000
      await sleepUntil(holdTo + SAMPLE_MS)
      const worst = hole(from, holdTo)
      const held = frames.filter((f) => f >= holdFrom && f <= holdTo)
      // Moving on through the hold: new pictures in it, none of its seconds without one.
      const moving = held.length >= cfg.hold_s * 3 && hole(holdFrom, holdTo).ms <= 1000
      let back = worst.end === null ? 'none since' : 'at +' + secs(worst.end - from) + ' s'
      if (c.pause_s > 0) {
        const first = frames.find((f) => f >= from)
        back += ', first after the play ' + (first === undefined ? 'none' : 'at +' + secs(first - from) + ' s')
      }
      log('case ' + c.name + (moving ? ' held' : ' frozen') + ': longest without a new frame ' + secs(worst.ms) +
        ' s, first new frame after it ' + back + ', ' + held.length + ' new frames in the ' + cfg.hold_s +
        ' s from ' + cfg.back_s + ' s after the break; ' + state())
    }
    log('cases done')
  } catch (e) {
    log('cases failed: ' + e.message + '; ' + state())
  }
})()
