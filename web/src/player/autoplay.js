// Starting playback without a gesture: a browser that refuses sound (NotAllowedError) gets a
// muted start, which is better than none. Any other refusal (a reload aborting the play, no
// source yet) says nothing about sound, so the viewer's sound stays as it was. The promise it
// gives settles (never failing) once the start is decided: played, muted and played, or refused.
export function autoplay(video, onMuted) {
  const first = video.play()
  if (!first || typeof first.catch !== 'function') return Promise.resolve()
  return first.then(
    () => {},
    (e) => {
      if (e?.name !== 'NotAllowedError') return undefined
      video.muted = true
      onMuted()
      const second = video.play()
      if (second && typeof second.catch === 'function') return second.then(() => {}, () => {})
      return undefined
    },
  )
}
