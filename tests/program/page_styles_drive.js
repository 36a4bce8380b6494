// Run in the program's page by the page-styles program test: lists every style declaration of
// the page that this web view does not understand, and, once a short chatter name is drawn and
// still, tells where its letters are and asks for a picture, so the test can look for its glow.
;(async () => {
  const { log, until, $$, shot, settle } = window.qelDrive
  let step = 'start'
  try {
    step = 'styles'
    // The engine's own style sheets keep only what it understood, so the text is read instead.
    const css = $$('style').map((s) => s.textContent).join('\n')
    const understood = (d) => {
      const at = d.indexOf(':')
      return CSS.supports(d.slice(0, at), d.slice(at + 1))
    }
    // The page's build writes a prefixed twin before a standard declaration this engine knows
    // only prefixed; the pair is sound when the twin, in the same rule, is understood.
    const blocks = declarations(css)
    const rejected = new Set()
    for (const block of blocks) {
      for (const d of block) {
        if (!understood(d) && !(block.includes('-webkit-' + d) && understood('-webkit-' + d))) rejected.add(d)
      }
    }
    log('css declarations ' + blocks.flat().length)
    log('css rejected ' + [...rejected].join(' | '))

    step = 'name'
    const name = await until('the short name', () => $$('.msg .username').find((n) => n.textContent === 'Kim'), 60000)
    const line = name.closest('.msg')
    // The new line's entry and its highlight pulse, then two frames for the picture.
    await until('the line to be still', () => line.getAnimations({ subtree: true }).length === 0, 15000)
    await settle()
    const range = document.createRange()
    range.selectNodeContents(name)
    const r = range.getBoundingClientRect()
    log(`name letters ${r.left} ${r.top} ${r.right} ${r.bottom} ${window.devicePixelRatio}`)
    await shot('page-styles-name')
    log('script done')
  } catch (e) {
    log('script failed at ' + step + ': ' + e.message)
  }

  // The declarations of `css`, one list per block, each as "property:value" (value without
  // !important), outside @font-face, whose descriptors are no properties; keyframes and nested
  // rules included.
  function declarations(text) {
    const src = text.replace(/\/\*[\s\S]*?\*\//g, '')
    const out = []
    let i = 0
    // The text up to the next of `stops` outside strings and brackets, and that stop ('' at the end).
    const upTo = (stops) => {
      const start = i
      let depth = 0
      let quote = ''
      for (; i < src.length; i += 1) {
        const c = src[i]
        if (quote) {
          if (c === '\\') i += 1
          else if (c === quote) quote = ''
        } else if (c === '"' || c === "'") quote = c
        else if (c === '(' || c === '[') depth += 1
        else if (c === ')' || c === ']') depth -= 1
        else if (depth === 0 && stops.includes(c)) return [src.slice(start, i), c]
      }
      return [src.slice(start), '']
    }
    const add = (list, d) => {
      const t = d.trim()
      const at = t.indexOf(':')
      if (at > 0) list.push(t.slice(0, at).trim() + ':' + t.slice(at + 1).trim().replace(/\s*!important$/i, ''))
    }
    // `rules`: a list of rules (a statement ends in ';'); else a declaration block, kept or not.
    const block = (rules, keep) => {
      const list = []
      if (keep && !rules) out.push(list)
      for (;;) {
        const [part, stop] = upTo(';{}')
        i += 1
        if (stop === '{') {
          const prelude = part.trim()
          if (/^@font-face\b/i.test(prelude)) block(false, false)
          else if (/^@(media|supports|layer|container|scope|document|starting-style|-webkit-keyframes|keyframes)\b/i.test(prelude)) block(true, keep)
          else block(false, keep)
          continue
        }
        if (!rules) add(list, part)
        if (stop !== ';') return
      }
    }
    block(true, true)
    return out
  }
})()
