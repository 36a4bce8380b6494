import { readFileSync } from 'node:fs'
import { beforeEach, describe, expect, test, vi } from 'vitest'

// docs/protocol.md against the page: the commands commands.js sends and the events events.js
// handles. A name on one side only fails here, so the document cannot fall behind the page.

vi.mock('../src/bridge.js', () => ({ sendCommand: vi.fn() }))

const { sendCommand } = await import('../src/bridge.js')
const { commands, PAGE_COMMANDS } = await import('../src/commands.js')
const { HANDLED_EVENTS } = await import('../src/events.js')

// The rows of the table under the heading that starts with `heading`: the name in backticks,
// then the other cells.
function tableRows(heading) {
  const doc = readFileSync(new URL('../../docs/protocol.md', import.meta.url), 'utf8')
  const rows = []
  let inside = false
  for (const line of doc.split('\n')) {
    if (line.startsWith('## ')) {
      inside = line.startsWith(`## ${heading}`)
      continue
    }
    if (!inside || !line.startsWith('| `')) continue
    const cells = line.split('|').slice(1, -1).map((c) => c.trim())
    rows.push({ name: cells[0].slice(1, -1), cells: cells.slice(1) })
  }
  return rows
}

const sorted = (names) => [...names].sort()

describe('commands', () => {
  const rows = tableRows('Commands')

  test('the page sends exactly the commands the table says it sends', () => {
    expect(rows.length).toBeGreaterThan(0)
    for (const r of rows) expect(['yes', 'no'], r.name).toContain(r.cells[1])
    const listed = rows.filter((r) => r.cells[1] === 'yes').map((r) => r.name)
    expect(sorted(PAGE_COMMANDS)).toEqual(sorted(listed))
  })

  beforeEach(() => sendCommand.mockClear())

  // A function that sent another word than its name would slip past the list.
  test.each(PAGE_COMMANDS)('%s sends its own word', (name) => {
    commands[name]()
    expect(sendCommand).toHaveBeenCalledTimes(1)
    expect(sendCommand.mock.calls[0][0]).toBe(name)
  })
})

describe('events', () => {
  const rows = tableRows('Events')

  test('the page handles exactly the events the table lists, a second host’s included', () => {
    expect(rows.length).toBeGreaterThan(0)
    expect(sorted(HANDLED_EVENTS)).toEqual(sorted(rows.map((r) => r.name)))
  })

  test('every event names who sends it', () => {
    for (const r of rows) {
      expect(['native worker', 'UI presenters', 'second native host only'], r.name).toContain(r.cells[1])
    }
  })
})
