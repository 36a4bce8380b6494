// The chat input is an editable element that shows emote codes as images while the draft
// stays plain text. Everything here maps between the two; the element's nodes are always built
// with DOM calls so no chat text is ever parsed as markup.

const NBSP = '\u00a0'

// A line break that ends the element draws no line of its own, so a draft ending in "\n" (and
// the caret on the new line) needs one more break after it. That filler is drawing only: it is
// never part of the text.
const FILLER = 'data-filler'

function isFiller(node) {
  return node.nodeType === Node.ELEMENT_NODE && node.tagName === 'BR' && node.hasAttribute(FILLER)
}

function fillerBreak(doc) {
  const br = doc.createElement('br')
  br.setAttribute(FILLER, '')
  return br
}

// Editing can remove the filler or type after it, so the field is checked after every change:
// a trailing line break gets a filler again, and a filler with text after it draws a line the
// viewer sees, so it becomes a real break.
export function settleFiller(el) {
  for (const br of el.querySelectorAll(`br[${FILLER}]`)) {
    if (br !== el.lastChild) br.removeAttribute(FILLER)
  }
  const last = el.lastChild
  if (last && last.nodeName === 'BR' && !isFiller(last) && inputText(el) !== '') {
    el.appendChild(fillerBreak(el.ownerDocument))
  }
}

export function plainText(node) {
  let out = ''
  for (const child of node.childNodes) {
    if (child.nodeType === Node.TEXT_NODE) {
      out += child.nodeValue.replaceAll(NBSP, ' ')
    } else if (child.nodeType === Node.ELEMENT_NODE) {
      if (child.tagName === 'IMG' && child.classList.contains('inline-emote')) {
        out += child.getAttribute('data-code') ?? child.getAttribute('alt') ?? ''
      } else if (child.tagName === 'BR') {
        if (!isFiller(child)) out += '\n'
      } else {
        out += plainText(child)
      }
    }
  }
  return out
}

// What the element holds as far as the draft is concerned. A browser leaves a lone line break
// behind in an editable element that was emptied; that is no text.
export function inputText(el) {
  if (el.childNodes.length === 1 && el.firstChild.nodeName === 'BR') return ''
  return plainText(el)
}

export function emoteImage(doc, entry) {
  const img = doc.createElement('img')
  img.className = 'inline-emote'
  img.src = entry.url
  img.alt = entry.code
  img.title = entry.code
  img.setAttribute('data-code', entry.code)
  img.setAttribute('contenteditable', 'false')
  img.draggable = false
  return img
}

export function drawDraft(el, draft, findEmote) {
  const doc = el.ownerDocument
  const frag = doc.createDocumentFragment()
  for (const run of String(draft).split(/(\s+)/)) {
    if (run === '') continue
    if (/^\s+$/.test(run)) {
      let text = ''
      for (const ch of run) {
        if (ch === '\n') {
          if (text) frag.appendChild(doc.createTextNode(text))
          text = ''
          frag.appendChild(doc.createElement('br'))
        } else {
          text += ch === ' ' ? NBSP : ch
        }
      }
      if (text) frag.appendChild(doc.createTextNode(text))
      continue
    }
    const entry = findEmote(run)
    frag.appendChild(entry ? emoteImage(doc, entry) : doc.createTextNode(run))
  }
  if (frag.lastChild && frag.lastChild.nodeName === 'BR') frag.appendChild(fillerBreak(doc))
  el.replaceChildren(frag)
}

export function getCaret(el) {
  const total = plainText(el).length
  const sel = el.ownerDocument.getSelection()
  if (!sel || sel.rangeCount === 0) return total
  const range = sel.getRangeAt(0)
  if (!el.contains(range.startContainer)) return total
  const before = el.ownerDocument.createRange()
  before.selectNodeContents(el)
  before.setEnd(range.startContainer, range.startOffset)
  const holder = el.ownerDocument.createElement('div')
  holder.appendChild(before.cloneContents())
  return plainText(holder).length
}

function placeCaret(el, position) {
  const doc = el.ownerDocument
  const range = doc.createRange()
  position(range)
  range.collapse(true)
  const sel = doc.getSelection()
  sel.removeAllRanges()
  sel.addRange(range)
}

export function setCaret(el, position) {
  let left = position
  const walk = (node) => {
    for (const child of node.childNodes) {
      if (child.nodeType === Node.TEXT_NODE) {
        const len = child.nodeValue.length
        if (left <= len) {
          placeCaret(el, (r) => r.setStart(child, left))
          return true
        }
        left -= len
      } else if (child.nodeType === Node.ELEMENT_NODE) {
        if (child.tagName === 'IMG' && child.classList.contains('inline-emote')) {
          const len = (child.getAttribute('data-code') ?? child.getAttribute('alt') ?? '').length
          // Position 0 of the image is the point before it; inside its code means after it.
          if (left === 0) {
            placeCaret(el, (r) => r.setStartBefore(child))
            return true
          }
          if (left <= len) {
            placeCaret(el, (r) => r.setStartAfter(child))
            return true
          }
          left -= len
        } else if (child.tagName === 'BR') {
          if (left === 0) {
            placeCaret(el, (r) => r.setStartBefore(child))
            return true
          }
          if (!isFiller(child)) left -= 1
        } else if (walk(child)) {
          return true
        }
      }
    }
    return false
  }
  if (!walk(el)) {
    // The end of the text is before the filler: after it there is no line to stand on.
    const last = el.lastChild
    placeCaret(el, (r) => {
      if (last && isFiller(last)) r.setStartBefore(last)
      else {
        r.selectNodeContents(el)
        r.collapse(false)
      }
    })
  }
}

// The last plain-text character of a node ('' when it has none).
function lastChar(node) {
  if (node.nodeType === Node.TEXT_NODE) return node.nodeValue.slice(-1)
  if (node.nodeType !== Node.ELEMENT_NODE) return ''
  if (node.tagName === 'BR') return isFiller(node) ? '' : '\n'
  if (node.tagName === 'IMG' && node.classList.contains('inline-emote')) {
    return (node.getAttribute('data-code') ?? node.getAttribute('alt') ?? '').slice(-1)
  }
  return plainText(node).slice(-1)
}

// Whether the plain text before `node` (inside `root`) ends a word: nothing, or white space.
function startsWord(root, node) {
  for (let n = node; n && n !== root; n = n.parentNode) {
    for (let p = n.previousSibling; p; p = p.previousSibling) {
      const c = lastChar(p)
      if (c !== '') return /\s/.test(c)
    }
  }
  return true
}

// Typed words become images once they are followed by white space, so the code being typed is
// never swapped out under the caret.
const TYPED_WORD = /(^|\s)([\p{L}\p{N}_:<>-]+)(?=\s)/gu

export function convertTypedEmotes(el, findEmote) {
  const doc = el.ownerDocument
  let changed = false
  const texts = []
  const collect = (node) => {
    for (const child of node.childNodes) {
      if (child.nodeType === Node.TEXT_NODE) texts.push(child)
      else if (child.nodeType === Node.ELEMENT_NODE && child.tagName !== 'IMG') collect(child)
    }
  }
  collect(el)
  for (const node of texts) {
    const value = node.nodeValue
    const pieces = []
    let last = 0
    // Text that goes on from an image or a word before it continues that word.
    const joined = !startsWord(el, node)
    for (const m of value.matchAll(TYPED_WORD)) {
      if (joined && m.index === 0 && m[1] === '') continue
      const start = m.index + m[1].length
      const entry = findEmote(m[2])
      if (!entry) continue
      if (start > last) pieces.push(doc.createTextNode(value.slice(last, start)))
      pieces.push(emoteImage(doc, entry))
      last = start + m[2].length
    }
    if (!pieces.length) continue
    if (last < value.length) pieces.push(doc.createTextNode(value.slice(last)))
    node.replaceWith(...pieces)
    changed = true
  }
  return changed
}

// A trigger is ":" or "@" at the start or after white space, followed by the query up to the
// caret. Only the text before the caret counts.
function findTrigger(text, caret, mark, allowEmpty) {
  const before = String(text).slice(0, caret)
  const at = before.lastIndexOf(mark)
  if (at < 0) return null
  if (at > 0 && !' \n\t'.includes(before[at - 1])) return null
  const query = before.slice(at + 1)
  if (!(allowEmpty ? /^[A-Za-z0-9_]*$/ : /^[A-Za-z0-9_]+$/).test(query)) return null
  return { start: at, query }
}

export function emoteTrigger(text, caret) {
  return findTrigger(text, caret, ':', false)
}

export function mentionTrigger(text, caret) {
  return findTrigger(text, caret, '@', true)
}

// The trigger at the caret, else the one at the end of the draft.
export function activeTrigger(kind, text, caret) {
  const find = kind === 'emote' ? emoteTrigger : mentionTrigger
  return find(text, caret) ?? find(text, String(text).length)
}

export function sameTrigger(a, b) {
  if (!a || !b) return a === b
  return a.start === b.start && a.query === b.query
}

// Balance label of the points chip.
export function compactPoints(value) {
  const n = Number(value)
  const oneDecimal = (x) => x.toFixed(1).replace(/\.0$/, '')
  if (n >= 1_000_000) {
    const m = n / 1_000_000
    return `${m >= 10 ? Math.round(m) : oneDecimal(m)}M`
  }
  if (n >= 10_000) return `${Math.round(n / 1000)}K`
  if (n >= 1000) return `${oneDecimal(n / 1000)}K`
  return String(n)
}
