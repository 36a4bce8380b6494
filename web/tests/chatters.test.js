import { beforeEach, describe, expect, test, vi } from 'vitest'

vi.mock('../src/bridge.js', () => ({ sendCommand: vi.fn() }))

const { sendCommand } = await import('../src/bridge.js')
const { channelStore } = await import('../src/stores/channel.js')
const c = await import('../src/stores/chatters.js')
const { chattersStore } = c

beforeEach(() => {
  sendCommand.mockClear()
  chattersStore.recent.clear()
  c.setChatters({ channel: '', count: 0 })
  chattersStore.modalOpen = false
  channelStore.name = ''
})

describe('chatterColor', () => {
  test.each([
    ['a', undefined, undefined, '#10B981'],
    ['ab', '', '', '#9ACD32'],
    ['x', 'viewer', '  #123456 ', '#123456'],
    ['x', 'broadcaster', '   ', '#FF7324'],
    ['x', 'moderator', null, '#00AD03'],
    ['x', 'vip', '', '#E005B9'],
    ['x', 'bot', '', '#9146FF'],
  ])('%s / %s / %j -> %s', (login, role, color, expected) => {
    expect(c.chatterColor(login, role, color)).toBe(expected)
  })

  test('long logins stay on the palette and are stable', () => {
    const login = 'a_very_long_login_name_that_keeps_going_and_going_1234567890'.repeat(4)
    const colour = c.chatterColor(login)
    expect(c.chatterPalette).toContain(colour)
    expect(c.chatterColor(login)).toBe(colour)
  })
})

test('setChatters moves bots out of every list but the broadcasters', () => {
  c.setChatters({
    channel: '#Chan',
    count: 7,
    broadcasters: ['somebot'],
    moderators: ['ModBot', 'realmod', 'Nightbot'],
    vips: ['vip1', 'streamelements'],
    viewers: ['zeta_bot', 'viewer', 'ModBot'],
  })
  expect(chattersStore).toMatchObject({
    channel: '#Chan',
    count: 7,
    loading: false,
    broadcasters: ['somebot'],
    moderators: ['realmod'],
    vips: ['vip1'],
    viewers: ['viewer'],
  })
  expect(chattersStore.bots).toEqual(['ModBot', 'Nightbot', 'streamelements', 'zeta_bot'])
})

test('noteRecentChatter keeps earlier details when later lines lack them', () => {
  c.noteRecentChatter('', 'x', '#fff')
  c.noteRecentChatter('Nightbot', '', '')
  c.noteRecentChatter('Bob', 'Bobby', '#FF0000')
  c.noteRecentChatter('bob', '', '')
  expect([...chattersStore.recent.entries()]).toEqual([
    ['nightbot', { username: 'Nightbot', displayName: 'Nightbot', role: 'bot', color: undefined }],
    ['bob', { username: 'bob', displayName: 'Bobby', role: 'viewer', color: '#FF0000' }],
  ])
})

describe('suggestMentions', () => {
  test('prefix matches first, then by role rank, each login once', () => {
    c.noteRecentChatter('xalex', 'Xalex', '#111111')
    c.noteRecentChatter('alex', 'Alex', '')
    c.setChatters({ channel: 'c', broadcasters: ['boss'], moderators: ['alexmod'], vips: ['vipalex'], viewers: ['alex', 'bystander'] })
    const names = c.suggestMentions('al').map((r) => `${r.username}:${r.role}`)
    expect(names).toEqual(['alexmod:moderator', 'alex:viewer', 'vipalex:vip', 'xalex:viewer'])
    const all = c.suggestMentions('').map((r) => r.username)
    expect(all).toEqual(['boss', 'alexmod', 'vipalex', 'xalex', 'alex', 'bystander'])
    expect(c.suggestMentions('').find((r) => r.username === 'xalex').color).toBe('#111111')
  })

  test('stops collecting chatters at twice the limit but still adds every broadcaster', () => {
    for (let i = 0; i < 30; i++) c.noteRecentChatter(`user${i}`, '', '')
    c.setChatters({ channel: 'c', broadcasters: ['zz_boss'], viewers: ['viewer_x'] })
    const out = c.suggestMentions('', 4)
    expect(out.map((r) => r.username)).toEqual(['zz_boss', 'user0', 'user1', 'user2'])
  })
})

describe('chatters requests', () => {
  test('opening the dialog asks for the open channel unless its list is already there', () => {
    channelStore.name = 'Chan'
    c.toggleChattersModal()
    expect(sendCommand).toHaveBeenCalledWith('fetchChatters', { channel: 'Chan' })
    expect(chattersStore.loading).toBe(true)
    c.setChatters({ channel: 'chan' })
    c.closeChattersModal()
    sendCommand.mockClear()
    c.toggleChattersModal()
    expect(sendCommand).not.toHaveBeenCalled()
  })

  test('nothing is asked without a channel', () => {
    c.requestChatters()
    expect(sendCommand).not.toHaveBeenCalled()
  })
})

describe('a failed fetch and a channel change', () => {
  const list = { channel: 'chan', count: 40, broadcasters: ['chan'], moderators: ['mod'], vips: [], viewers: ['a', 'b'] }

  test('a failure ends the loading with its error and keeps a list already shown; a retry clears it', () => {
    channelStore.name = 'chan'
    c.requestChatters()
    c.setChatters({ channel: 'chan', error: 'gql 500 Internal Server Error: down' })
    expect(chattersStore).toMatchObject({ loading: false, error: 'gql 500 Internal Server Error: down', count: 0 })
    c.requestChatters()
    expect(chattersStore).toMatchObject({ loading: true, error: null })
    c.setChatters(list)
    c.requestChatters()
    c.setChatters({ channel: 'chan', error: 'timed out' })
    expect(chattersStore).toMatchObject({ loading: false, error: 'timed out', count: 40, viewers: ['a', 'b'] })
    // The list of a failed channel was never had: opening the dialog asks again.
    c.setChatters({ channel: '', count: 0 })
    c.setChatters({ channel: 'chan', error: 'x' })
    sendCommand.mockClear()
    c.toggleChattersModal()
    expect(sendCommand).toHaveBeenCalledWith('fetchChatters', { channel: 'chan' })
  })

  test.each(['enterChannelView', 'leaveChannelView'])('%s starts with no chatters', async (change) => {
    const app = await import('../src/stores/app.js')
    app.enterChannelView('chan')
    c.setChatters(list)
    c.noteRecentChatter('talker', 'Talker', '')
    c.setChatters({ channel: 'chan', error: 'x' })
    app[change]('other')
    expect(chattersStore).toMatchObject({
      channel: '', count: 0, broadcasters: [], moderators: [], vips: [], bots: [], viewers: [], loading: false, error: null,
    })
    expect(c.chattersTotal()).toBe(0)
    expect(c.suggestMentions('')).toEqual([])
  })
})
