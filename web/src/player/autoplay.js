// Starting playback without a gesture: a browser that refuses sound (NotAllowedError) gets a
// muted start, which is better than none. Any other refusal (a reload aborting the play, no
// source yet) says nothing about sound, so the viewer's sound stays as it was.
export function autoplay(video, onMuted) {
  const first = video.play()
  if (!first || typeof first.catch !== 'function') return
  first.catch((e) => {
    if (e?.name !== 'NotAllowedError') return
    video.muted = true
    onMuted()
    const second = video.play()
    if (second && typeof second.catch === 'function') second.catch(() => {})
  })
}
