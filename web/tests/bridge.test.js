import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import * as bridge from '../src/bridge.js'
import * as commands from '../src/commands.js'

// Just enough of a document to see the hidden anchors the bridge clicks.
let clicked
beforeEach(() => {
  clicked = []
  const body = { children: [], appendChild: (a) => body.children.push(a) }
  globalThis.document = {
    body,
    createElement: () => {
      const a = {
        href: '',
        style: {},
        click: () => clicked.push({ href: a.href, hidden: a.style.display === 'none', attached: body.children.includes(a) }),
        remove: () => body.children.splice(body.children.indexOf(a), 1),
      }
      return a
    },
  }
  globalThis.window = {}
})
afterEach(() => {
  delete globalThis.document
  delete globalThis.window
})

test('sendCommand clicks one hidden, attached anchor and removes it', () => {
  bridge.sendCommand('ready')
  bridge.sendCommand('send', { text: 'a b+c&d=e' })
  expect(clicked).toEqual([
    { href: 'qel://ready', hidden: true, attached: true },
    { href: 'qel://send?text=a%20b%2Bc%26d%3De', hidden: true, attached: true },
  ])
  expect(document.body.children).toEqual([])
})

test('reportPageError sends the whole text, logToNative at most 400 characters', () => {
  const long = 'x'.repeat(500)
  vi.spyOn(console, 'log').mockImplementation(() => {})
  commands.reportPageError(long)
  commands.logToNative(long)
  expect(clicked.map((c) => c.href)).toEqual([`qel://error?msg=${long}`, `qel://log?msg=${'x'.repeat(400)}`])
})

// A cut through a surrogate pair would leave half a character, which cannot be encoded.
test.each([
  ['a pair straddling the cut', 'x'.repeat(399) + '😀' + 'tail', 'x'.repeat(399)],
  ['a pair right before the cut', 'x'.repeat(398) + '😀' + 'tail', 'x'.repeat(398) + '😀'],
  ['Hangul (one unit each)', '테'.repeat(450), '테'.repeat(400)],
])('logToNative cuts on a character boundary: %s', (_name, text, kept) => {
  vi.spyOn(console, 'log').mockImplementation(() => {})
  commands.logToNative(text)
  expect(clicked.map((c) => c.href)).toEqual([`qel://log?msg=${encodeURIComponent(kept)}`])
})

test('a lone surrogate in a command value is sent as a replacement character', () => {
  bridge.sendCommand('error', { msg: 'a\ud83db' })
  expect(clicked.map((c) => c.href)).toEqual(['qel://error?msg=a%EF%BF%BDb'])
})

describe('second native host', () => {
  test('without it, commands are sent', () => {
    commands.openExternalUrl('https://example.test/activate')
    commands.requestOrientation('landscape')
    commands.reportVideoRect({ left: 1.4, top: 2.6, width: 100.5, height: 50.2 })
    expect(clicked.map((c) => c.href)).toEqual([
      'qel://openUrl?url=https%3A%2F%2Fexample.test%2Factivate',
      'qel://orientation?mode=landscape',
      'qel://videoRect?left=1&top=3&width=101&height=50',
    ])
    expect(bridge.hasNativeVideo()).toBe(false)
  })

  test('with it, its members are used and their failures ignored', () => {
    const host = {
      openBrowser: vi.fn(() => {
        throw new Error('host broke')
      }),
      setOrientation: vi.fn(),
      setVideoRect: vi.fn(),
      playNativeVideo: () => {},
    }
    window.QelNative = host
    commands.openExternalUrl('https://example.test/')
    commands.requestOrientation('portrait')
    commands.reportVideoRect({ left: 0, top: 0, width: 10, height: 20 })
    expect(host.openBrowser).toHaveBeenCalledWith('https://example.test/')
    expect(host.setOrientation).toHaveBeenCalledWith('portrait')
    expect(host.setVideoRect).toHaveBeenCalledWith(0, 0, 10, 20)
    // The rectangle always goes to the native side as a command too.
    expect(clicked.map((c) => c.href)).toEqual(['qel://videoRect?left=0&top=0&width=10&height=20'])
    expect(bridge.hasNativeVideo()).toBe(true)
  })
})
