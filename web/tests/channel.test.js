// The open channel's store: every change fans out once to each store that belongs to a channel,
// and the stores import one another in one direction only.
import { readdirSync, readFileSync } from 'node:fs'
import { beforeEach, describe, expect, test, vi } from 'vitest'

vi.mock('../src/bridge.js', () => ({ sendCommand: vi.fn() }))

const { changeChannel, channelStore, onChannelChange } = await import('../src/stores/channel.js')
const app = await import('../src/stores/app.js')
const { appStore } = app
const { chatStore, appendChat } = await import('../src/stores/chat.js')
const { chattersStore, setChatters, toggleChattersModal } = await import('../src/stores/chatters.js')
const { emoteStore, replaceEmoteIndex } = await import('../src/stores/emotes.js')
const { playerStore, applyPlayerLoad, setSettingsOpen } = await import('../src/stores/player.js')

describe('a change of the open channel', () => {
  // Subscribed after every store: sees the stores as each change left them.
  const seen = []
  onChannelChange((name) =>
    seen.push({
      name,
      appChannel: appStore.channel,
      lines: chatStore.messages.length,
      chatters: chattersStore.count,
      chattersOpen: chattersStore.modalOpen,
      emotesLoaded: emoteStore.loaded,
      emoteRev: emoteStore.rev,
      m3u8: playerStore.m3u8,
      settingsOpen: playerStore.settingsOpen,
      points: appStore.channelPoints,
    }),
  )

  beforeEach(() => {
    app.leaveChannelView()
    seen.length = 0
  })

  function fillEveryStore(channel) {
    appendChat([{ id: '1', username: 'u', messageHtml: 'hi' }])
    setChatters({ channel, count: 3, viewers: ['a', 'b', 'c'] })
    toggleChattersModal()
    replaceEmoteIndex({ bttv: [{ id: 'b', code: 'Kappa' }] })
    applyPlayerLoad({ channel, m3u8: 'https://usher.example/a.m3u8' })
    setSettingsOpen(true)
    app.applyPoints({ balance: 50 })
  }

  test.each([
    ['opening another channel', () => app.enterChannelView('other'), 'other'],
    ['opening the same channel again', () => app.enterChannelView('chan'), 'chan'],
    ['leaving the channel', () => app.leaveChannelView(), ''],
  ])('%s starts every store of the channel afresh, each once', (_what, change, name) => {
    app.enterChannelView('chan')
    fillEveryStore('chan')
    expect([chatStore.messages.length, chattersStore.count, chattersStore.modalOpen, emoteStore.loaded]).toEqual([1, 3, true, true])
    expect([playerStore.m3u8, playerStore.settingsOpen, appStore.channelPoints]).toEqual(['https://usher.example/a.m3u8', true, 50])
    const rev = emoteStore.rev
    seen.length = 0
    change()
    expect(seen).toEqual([
      {
        name,
        appChannel: name,
        lines: 0,
        chatters: 0,
        chattersOpen: false,
        emotesLoaded: false,
        // The emote store counts its resets: one change, one reset.
        emoteRev: rev + 1,
        m3u8: null,
        settingsOpen: false,
        points: null,
      },
    ])
    expect(channelStore.name).toBe(name)
  })

  test('subscribers run in their order, once per change, after the name is set', () => {
    const calls = []
    onChannelChange((name) => calls.push(`first ${name} ${channelStore.name}`))
    onChannelChange((name) => calls.push(`second ${name}`))
    changeChannel('a')
    changeChannel('a')
    changeChannel('')
    expect(calls).toEqual(['first a a', 'second a', 'first a a', 'second a', 'first  ', 'second '])
  })
})

test('no store imports a store that imports it, however far round', () => {
  const dir = new URL('../src/stores/', import.meta.url)
  const imports = {}
  for (const file of readdirSync(dir).filter((f) => f.endsWith('.js'))) {
    const text = readFileSync(new URL(file, dir), 'utf8')
    imports[file] = [...text.matchAll(/from '\.\/([\w-]+\.js)'/g)].map((m) => m[1])
  }
  expect(imports['channel.js']).toEqual([])
  const cycles = []
  const walk = (file, path) => {
    for (const next of imports[file] ?? []) {
      if (path.includes(next)) cycles.push([...path, next].join(' > '))
      else walk(next, [...path, next])
    }
  }
  for (const file of Object.keys(imports)) walk(file, [file])
  expect(cycles).toEqual([])
})
