import { readFileSync } from 'node:fs'
import { beforeEach, describe, expect, test, vi } from 'vitest'

// docs/protocol.md against the page: the commands commands.js sends, with their keys, and the
// events events.js handles, with the payload members each handler reads. A name or a key on one
// side only fails here, so the document cannot fall behind the page.

vi.mock('../src/bridge.js', () => ({ sendCommand: vi.fn() }))

const { sendCommand } = await import('../src/bridge.js')
const { commands, PAGE_COMMANDS } = await import('../src/commands.js')
const { HANDLED_EVENTS, handleNativeEvent } = await import('../src/events.js')
const { redeemParams } = await import('../src/components/rewards/rewardRules.js')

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

// A command's parameter cell: "none", or groups split on "; ", each "`key`, `key`: type[, note]".
function documentedKeys(cell) {
  if (cell === 'none') return []
  const keys = []
  for (const group of cell.split('; ')) {
    const names = group.slice(0, group.indexOf(':')).split(', ')
    for (const n of names) {
      expect(n, `${cell}: "${group}" is not keys, a colon and a type`).toMatch(/^`[^`]+`$/)
      keys.push(n.slice(1, -1))
    }
  }
  return keys
}

// An event's payload cell: the names in backticks outside parentheses, or, for "array of ...",
// those inside the first parentheses (the items' members).
function documentedMembers(cell) {
  const array = cell.startsWith('array of')
  const members = new Set()
  let depth = 0
  let groups = 0
  for (let i = 0; i < cell.length; i++) {
    const c = cell[i]
    if (c === '(') {
      depth++
      groups++
    } else if (c === ')') {
      depth--
    } else if (c === '`') {
      const end = cell.indexOf('`', i + 1)
      if (end < 0) break
      if (array ? depth === 1 && groups === 1 : depth === 0) members.add(cell.slice(i + 1, end))
      i = end
    }
  }
  return { array, members }
}

// What the runtime asks any object it is handed, not what a handler reads: Vue's reactivity
// looks for its own marks on an object it stores.
const isProbe = (key) => key.startsWith('__v_') || key === 'toJSON' || key === 'then'

// The arguments a caller gives each command: one text per declared parameter, except where the
// page builds the parameters elsewhere.
function fullArguments(name) {
  if (name === 'redeemReward') {
    return [redeemParams({ channelId: '1', reward: { id: 'r', title: 't', cost: 5, prompt: 'p' }, input: 'i' })]
  }
  return Array.from({ length: commands[name].length }, (_, i) => `v${i}`)
}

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

  // With every argument given, exactly the table's keys; without, no key it does not list.
  test.each(PAGE_COMMANDS)('%s sends the keys the table lists', (name) => {
    const row = rows.find((r) => r.name === name)
    expect(row, name).toBeDefined()
    const listed = sorted(documentedKeys(row.cells[0]))
    commands[name](...fullArguments(name))
    expect(sorted(Object.keys(sendCommand.mock.calls[0][1] ?? {}))).toEqual(listed)
    commands[name]()
    for (const key of Object.keys(sendCommand.mock.calls[1][1] ?? {})) expect(listed).toContain(key)
  })
})

describe('events', () => {
  const rows = tableRows('Events')

  test('the page handles exactly the events the table lists, a second host’s included', () => {
    expect(rows.length).toBeGreaterThan(0)
    expect(sorted(HANDLED_EVENTS)).toEqual(sorted(rows.map((r) => r.name)))
  })

  // Each handler is given a payload that records what it reads (every member missing, so it
  // takes the path of a payload without them): what it reads must be listed.
  test.each(HANDLED_EVENTS)('%s reads only the payload members the table lists', (name) => {
    const row = rows.find((r) => r.name === name)
    const { array, members } = documentedMembers(row.cells[0])
    const read = new Set()
    const note = (key) => {
      if (typeof key === 'string') read.add(key)
    }
    const recorder = new Proxy({}, {
      get: (_, key) => note(key),
      has: (_, key) => (note(key), false),
    })
    try {
      handleNativeEvent(name, array ? [recorder] : recorder)
    } catch {
      /* a handler may give up on a payload without its members; what it read so far counts */
    }
    const unlisted = [...read].filter((m) => !members.has(m) && !isProbe(m))
    expect(unlisted, `${name} reads members docs/protocol.md does not list`).toEqual([])
  })

  test('every event names who sends it', () => {
    for (const r of rows) {
      expect(['native worker', 'UI presenters', 'second native host only'], r.name).toContain(r.cells[1])
    }
  })
})
