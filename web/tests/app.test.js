import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'

vi.mock('../src/bridge.js', () => ({ sendCommand: vi.fn() }))

const { sendCommand } = await import('../src/bridge.js')
const app = await import('../src/stores/app.js')
const { appStore } = app
const { chatStore, appendChat } = await import('../src/stores/chat.js')
const { emoteStore, replaceEmoteIndex } = await import('../src/stores/emotes.js')
const { playerStore } = await import('../src/stores/player.js')
const { chattersStore } = await import('../src/stores/chatters.js')

beforeEach(() => {
  vi.useFakeTimers()
  sendCommand.mockClear()
  app.leaveChannelView()
  appStore.view = 'gate'
  appStore.config = { username: '', authed: false, hasTvToken: false, proxyBase: '' }
})
afterEach(() => vi.useRealTimers())

describe('applyConfig', () => {
  test('signed in leaves the gate and keeps other views', () => {
    app.applyConfig({ authed: true, username: 'me', proxyBase: 'http://127.0.0.1:1' })
    expect(appStore.view).toBe('follows')
    expect(appStore.config).toEqual({ username: 'me', authed: true, hasTvToken: false, proxyBase: 'http://127.0.0.1:1' })
    app.enterChannelView('chan')
    app.applyConfig({ authed: true })
    expect(appStore.view).toBe('chat')
    expect(appStore.config.username).toBe('me')
  })

  test('signed out returns to the gate from an open channel', () => {
    app.applyConfig({ authed: true })
    app.enterChannelView('chan')
    app.applyConfig({ authed: false })
    expect(appStore.view).toBe('gate')
  })
})

describe('before the native side says who the viewer is', () => {
  test('a fresh page shows neither the gate nor the lists; "config" decides', async () => {
    for (const [authed, view] of [[true, 'follows'], [false, 'gate'], [undefined, 'gate']]) {
      vi.resetModules()
      const fresh = await import('../src/stores/app.js')
      expect(fresh.appStore.view).toBe('start')
      fresh.applyConfig({ authed, username: authed ? 'me' : '' })
      expect(fresh.appStore.view).toBe(view)
    }
  })
})

describe('starting a sign-in', () => {
  test('works until the answer; a retry that fails the same way again ends too', () => {
    app.startSignIn()
    expect(sendCommand).toHaveBeenCalledWith('authStart')
    expect(appStore.authStarting).toBe(true)
    app.applyAuth({ error: 'Network is unreachable', phase: 'error' })
    expect(appStore.authStarting).toBe(false)
    expect(appStore.auth).toEqual({ phase: 'error', userCode: undefined, error: 'Network is unreachable' })
    app.startSignIn()
    expect(appStore.authStarting).toBe(true)
    app.applyAuth({ error: 'Network is unreachable', phase: 'error' })
    expect(appStore.authStarting).toBe(false)
    app.startSignIn()
    app.applyAuth({ phase: 'code', userCode: 'ABCD' })
    expect(appStore).toMatchObject({ authStarting: false, auth: { phase: 'code', userCode: 'ABCD' } })
  })

  test('signing out ends an attempt under way', () => {
    app.applyConfig({ authed: true })
    app.startSignIn()
    app.signOut()
    expect(appStore.authStarting).toBe(false)
  })
})

test('entering a channel resets chat, emotes, player and points', () => {
  appendChat([{ id: '1', messageHtml: 'x' }])
  replaceEmoteIndex({ bttv: [{ id: 'b', code: 'x' }] })
  appStore.channelPoints = 10
  appStore.rewardsPanelOpen = true
  const rev = emoteStore.rev
  app.enterChannelView('Chan')
  expect(appStore).toMatchObject({ channel: 'Chan', view: 'chat', connecting: true, rewardsPanelOpen: false, channelPoints: null })
  expect(chatStore.messages).toEqual([])
  expect(emoteStore.index).toBeNull()
  expect(emoteStore.rev).toBeGreaterThan(rev)
  expect(playerStore.pending).toBe(true)
})

test('signOut clears the account and asks the native side to forget the tokens', () => {
  app.applyConfig({ authed: true, username: 'me', hasTvToken: true })
  app.applyFollows({ channels: [{ id: '1' }], user: { id: 'u' }, count: 1 })
  app.signOut()
  expect(appStore).toMatchObject({ view: 'gate', follows: [], followsUser: null, followsCount: 0, followsLoaded: false })
  expect(appStore.config).toMatchObject({ authed: false, username: '', hasTvToken: false })
  expect(sendCommand).toHaveBeenCalledWith('authLogout')
})

describe('applyPoints', () => {
  test('a failed read ends the wait with its reason, and a later balance clears it', () => {
    app.applyPoints({ error: 'gql 500 Internal Server Error: down' })
    expect(appStore.pointsError).toBe('gql 500 Internal Server Error: down')
    expect(appStore.channelPoints).toBe(null)
    app.applyPoints({ balance: 900, claimed: 0 })
    expect(appStore.pointsError).toBe(null)
    expect(appStore.channelPoints).toBe(900)
  })

  test('a failure after a balance keeps the balance shown', () => {
    app.applyPoints({ balance: 450, claimed: 0 })
    app.applyPoints({ error: 'http: timed out' })
    expect(appStore.channelPoints).toBe(450)
    expect(appStore.pointsError).toBe('http: timed out')
  })

  test('another channel starts without the old failure', () => {
    app.applyPoints({ error: 'down' })
    app.openChannel('bar')
    expect(appStore.pointsError).toBe(null)
  })
})

describe('applyRewards', () => {
  test.each([
    [{ balance: 1234.9 }, 1234],
    [{ balance: -5 }, 0],
    [{ balance: '77' }, 77],
    [{ balance: 'lots' }, null],
    [{}, null],
  ])('%j gives balance %j', (payload, expected) => {
    appStore.channelPoints = null
    app.applyRewards(payload)
    expect(appStore.channelPoints).toBe(expected)
  })

  test('keeps lists unless arrays arrive, and the channel id unless non-empty', () => {
    app.applyRewards({ channelId: '42', rewards: [{ id: 'r' }], subEmotes: [{ id: 's', token: 'chanS' }] })
    app.applyRewards({ channelId: '', rewards: 'nope', subEmotes: null })
    expect(appStore.channelId).toBe('42')
    expect(appStore.rewards).toEqual([{ id: 'r' }])
    expect(appStore.subEmotes).toEqual([{ id: 's', token: 'chanS' }])
  })
})

describe('applyRedeemed', () => {
  test('success uses the given balance, else subtracts the cost, and closes the sheet', () => {
    appStore.channelPoints = 1000
    appStore.rewardsPanelOpen = true
    app.applyRedeemed({ success: true, cost: 300, title: 'Hydrate', balance: null })
    expect(appStore.channelPoints).toBe(700)
    expect(appStore.redeemStatus).toEqual({ success: true, msg: 'Награда "Hydrate" успешно получена!' })
    expect(appStore.rewardsPanelOpen).toBe(false)
    app.applyRedeemed({ success: true, cost: 300, title: '', balance: 5000 })
    expect(appStore.channelPoints).toBe(5000)
    expect(appStore.redeemStatus.msg).toBe('Награда "Награда" успешно получена!')
  })

  // The native side drops an answer that comes after the channel changed, so nothing else
  // would ever end the wait: the change itself must.
  test('a redemption still waiting when the viewer opens another channel leaves nothing waiting there', () => {
    app.enterChannelView('first')
    app.applyRewards({ balance: 500, channelId: '42', rewards: [{ id: 'r' }] })
    appStore.rewardsPanelOpen = true
    app.redeemReward({ channel_id: '42', reward_id: 'r', title: 'T', cost: 100 })
    expect(appStore.redeemPending).toBe(true)
    app.enterChannelView('second')
    expect(appStore.redeemPending).toBe(false)
    expect(appStore.rewardsPanelOpen).toBe(false)
    expect(appStore.redeemStatus).toBeNull()
    expect(appStore.channelPoints).toBeNull()
  })

  test('failure shows the error or a default', () => {
    appStore.redeemPending = true
    app.applyRedeemed({ success: false, error: '' })
    expect(appStore.redeemPending).toBe(false)
    expect(appStore.redeemStatus).toEqual({ success: false, msg: 'Не удалось получить награду' })
  })

  test('an older status timer does not clear a newer status', () => {
    app.applyRedeemed({ success: true, title: 'A' })
    vi.advanceTimersByTime(3000)
    app.applyRedeemed({ success: true, title: 'B' })
    vi.advanceTimersByTime(1000)
    expect(appStore.redeemStatus?.msg).toBe('Награда "B" успешно получена!')
    vi.advanceTimersByTime(3000)
    expect(appStore.redeemStatus).toBeNull()
  })
})

test('toggleRewardsPanel closes the emote panel when it opens', () => {
  appStore.emotePanelOpen = true
  app.toggleRewardsPanel()
  expect(appStore).toMatchObject({ rewardsPanelOpen: true, emotePanelOpen: false })
  appStore.emotePanelOpen = true
  app.toggleRewardsPanel()
  expect(appStore).toMatchObject({ rewardsPanelOpen: false, emotePanelOpen: true })
})

describe('sheets, dialogs and the picker belong to their channel and account', () => {
  const openEverything = () => {
    appStore.emotePanelOpen = true
    appStore.rewardsPanelOpen = true
    playerStore.settingsOpen = true
    chattersStore.modalOpen = true
    chattersStore.filterQuery = 'bob'
  }
  const openNow = () => ({
    emotePicker: appStore.emotePanelOpen,
    rewards: appStore.rewardsPanelOpen,
    playerSettings: playerStore.settingsOpen,
    chatters: chattersStore.modalOpen,
    chattersFilter: chattersStore.filterQuery,
  })
  const allClosed = { emotePicker: false, rewards: false, playerSettings: false, chatters: false, chattersFilter: '' }

  test.each([
    ['a "config" saying signed out', () => app.applyConfig({ authed: false })],
    ['signing out', () => app.signOut()],
    ['leaving the channel', () => app.leaveChannelView()],
    ['opening another channel', () => app.enterChannelView('other')],
  ])('%s closes every one of them', (_what, act) => {
    app.applyConfig({ authed: true, username: 'me' })
    app.enterChannelView('chan')
    openEverything()
    expect(openNow()).toEqual({ emotePicker: true, rewards: true, playerSettings: true, chatters: true, chattersFilter: 'bob' })
    act()
    expect(openNow()).toEqual(allClosed)
  })

  test('a "config" that keeps the viewer signed in leaves them open', () => {
    app.applyConfig({ authed: true, username: 'me' })
    app.enterChannelView('chan')
    openEverything()
    app.applyConfig({ authed: true, proxyBase: 'http://127.0.0.1:2' })
    expect(openNow()).toMatchObject({ emotePicker: true, rewards: true, playerSettings: true, chatters: true })
  })
})

describe('followed channels and opening a channel', () => {
  test('a failed load keeps its error apart from a list that loaded empty', () => {
    app.applyFollows({ channels: [], count: 0, error: 'me err: http: timed out', user: null })
    expect(appStore).toMatchObject({ follows: [], followsLoaded: true, followsError: 'me err: http: timed out' })
    app.refreshFollows()
    expect(appStore.followsLoaded).toBe(false)
    expect(sendCommand.mock.calls).toEqual([['refreshFollows']])
    app.applyFollows({ channels: [], count: 0, user: { displayName: 'Me', profileImageUrl: '' } })
    expect(appStore).toMatchObject({ followsLoaded: true, followsError: null })
  })

  test.each([
    ['  SomeChan ', 'SomeChan'],
    ['x', 'x'],
  ])('opening %j enters the channel view and connects to %j', (given, name) => {
    expect(app.openChannel(given)).toBe(true)
    expect(appStore).toMatchObject({ view: 'chat', channel: name, connecting: true })
    expect(sendCommand.mock.calls).toEqual([['connect', { channel: name }]])
  })

  test.each([[''], ['   '], [undefined]])('opening %j does nothing', (given) => {
    appStore.view = 'follows'
    expect(app.openChannel(given)).toBe(false)
    expect(appStore.view).toBe('follows')
    expect(sendCommand).not.toHaveBeenCalled()
  })
})
