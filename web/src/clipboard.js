// Copies a text to the clipboard. The asynchronous clipboard is tried first; where it is
// missing or refuses (no permission, the document not focused), a hidden text area is selected
// and copied with the document's copy command. Rejects when neither worked.
export async function copyText(text) {
  const clip = typeof navigator !== 'undefined' ? navigator.clipboard : undefined
  if (clip && typeof clip.writeText === 'function') {
    try {
      await clip.writeText(text)
      return
    } catch {
      // fall through to the text area
    }
  }
  const area = document.createElement('textarea')
  area.value = text
  area.setAttribute('readonly', '')
  area.style.position = 'fixed'
  area.style.top = '0'
  area.style.left = '0'
  area.style.opacity = '0'
  document.body.appendChild(area)
  try {
    area.select()
    if (!document.execCommand('copy')) throw new Error('the copy command was refused')
  } finally {
    area.remove()
  }
}
