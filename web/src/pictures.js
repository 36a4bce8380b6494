// Pictures (emotes, badges, avatars, stream previews, box art) come straight from their hosts to
// the web view, never through the native side, so only the page knows when one fails. A failed
// picture must not leave the engine's broken-image icon over or beside the text, nor move what is
// laid out around it: an emote in a chat line reads as its code, every other picture keeps its
// box and shows nothing (a component with a fallback of its own, like the followed channel's
// initials, still takes its turn). Each failing host is noted in the boot log once per page
// load, with one of its addresses, so a host that is down is named without a line per picture.
// A host that never answers gives no event to note; its pictures simply stay empty.

const BROKEN = 'data-broken'
const SHOWN_URL = 200

function hostOf(src) {
  try {
    const u = new URL(src, window.location.href)
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.host : ''
  } catch {
    return ''
  }
}

function withoutQuery(src) {
  const cut = src.search(/[?#]/)
  const bare = cut < 0 ? src : src.slice(0, cut)
  return bare.length > SHOWN_URL ? `${bare.slice(0, SHOWN_URL)}…` : bare
}

function showFailed(img) {
  if (img.classList.contains('emote') && img.alt && img.parentNode) {
    const text = document.createElement('span')
    text.className = 'emote-text'
    text.textContent = img.alt
    img.replaceWith(text)
    return
  }
  img.setAttribute(BROKEN, '')
}

/** Watches every picture of `target`'s document; `note(text)` writes one boot-log line. */
export function watchPictures(target, note) {
  const noted = new Set()
  target.addEventListener(
    'error',
    (e) => {
      const img = e.target
      if (!(img instanceof HTMLImageElement)) return
      // An emptied address is a picture the page let go of itself (a chat line leaving).
      const src = img.getAttribute('src')
      if (!src || !img.isConnected) return
      showFailed(img)
      const host = hostOf(img.currentSrc || src)
      if (!host || noted.has(host)) return
      noted.add(host)
      note(`picture failed: ${host} (${withoutQuery(img.currentSrc || src)})`)
    },
    true,
  )
  // A component that gives a failed picture another address shows it again once it loads.
  target.addEventListener(
    'load',
    (e) => {
      const img = e.target
      if (img instanceof HTMLImageElement && img.hasAttribute(BROKEN)) img.removeAttribute(BROKEN)
    },
    true,
  )
}
