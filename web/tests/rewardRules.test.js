import { describe, expect, test } from 'vitest'
import {
  accentColor,
  affordable,
  balanceLabel,
  canRedeem,
  isOwnChannel,
  listedRewards,
  redeemLabel,
  redeemParams,
  rewardStatus,
} from '../src/components/rewards/rewardRules.js'

describe('own channel and affordability', () => {
  test.each([
    ['viewer', 'viewer', true],
    ['Viewer', 'vIEWER', true],
    ['other', 'viewer', false],
    ['', '', false],
    ['viewer', '', false],
    ['', 'viewer', false],
  ])('channel %j, user %j: own %s', (channel, user, own) => {
    expect(isOwnChannel(channel, user)).toBe(own)
  })

  test.each([
    [100, { own: false, balance: 99 }, false],
    [100, { own: false, balance: 100 }, true],
    [100, { own: true, balance: 99 }, true],
    [100, { own: true, balance: null }, true],
    [1, { own: false, balance: null }, false],
    [0, { own: false, balance: null }, true],
  ])('cost %s with %j: %s', (cost, wallet, expected) => {
    expect(affordable(cost, wallet)).toBe(expected)
  })

  test.each([
    [{ own: true, balance: 5 }, '∞'],
    [{ own: false, balance: 1500 }, '1.5K'],
    [{ own: false, balance: null }, '0'],
  ])('balance badge for %j is %s', (wallet, label) => {
    expect(balanceLabel(wallet)).toBe(label)
  })
})

test('only enabled rewards are listed, cheapest first', () => {
  const rewards = [
    { id: 'c', cost: 300, is_enabled: true },
    { id: 'off', cost: 1, is_enabled: false },
    { id: 'a', cost: 50, is_enabled: true },
    null,
    { id: 'b', cost: 100, is_enabled: true, is_paused: true },
  ]
  expect(listedRewards(rewards).map((r) => r.id)).toEqual(['a', 'b', 'c'])
  expect(listedRewards(undefined)).toEqual([])
  expect(rewards[0].id).toBe('c') // the store's list is left in its order
})

test.each([
  [{ is_paused: true, is_in_stock: false }, false, 'Приостановлено'],
  [{ is_in_stock: false }, false, 'Закончилось'],
  [{ is_in_stock: true }, false, ' Недостаточно баллов '],
  [{}, true, ''],
])('card status of %j (affordable %s) is %j', (reward, canAfford, status) => {
  expect(rewardStatus(reward, canAfford)).toBe(status)
})

test.each([
  ['#ff0000', '#ff0000'],
  ['#ABC', '#ABC'],
  [' #00ff0080 ', '#00ff0080'],
  ['red', '#9146ff'],
  ['#12345', '#9146ff'],
  ['#fff;background:url(x)', '#9146ff'],
  ['', '#9146ff'],
  [null, '#9146ff'],
  [42, '#9146ff'],
])('accent of %j is %s', (value, accent) => {
  expect(accentColor(value)).toBe(accent)
})

describe('the redeem button', () => {
  const plain = { id: 'r1', title: 'Hydrate', cost: 1500, prompt: 'Drink', is_enabled: true }
  const typed = { ...plain, require_user_input: true }
  const chosen = { id: 'a2', title: 'Unlock', cost: 200, automatic_type: 'CHOSEN_SUB_EMOTE_UNLOCK', require_user_input: true }
  const emote = { id: 'e1', token: 'chanHype' }

  test.each([
    ['plain reward', { reward: plain, pending: false, input: '', chosenEmote: null }, true, 'Получить за ◆ 1.5K'],
    ['pending', { reward: plain, pending: true, input: '', chosenEmote: null }, false, 'Отправка…'],
    ['input required, empty', { reward: typed, pending: false, input: '', chosenEmote: null }, false, 'Получить за ◆ 1.5K'],
    ['input required, spaces only', { reward: typed, pending: false, input: '   \n ', chosenEmote: null }, false, 'Получить за ◆ 1.5K'],
    ['input required, typed', { reward: typed, pending: false, input: ' hi ', chosenEmote: null }, true, 'Получить за ◆ 1.5K'],
    ['chosen emote, none chosen', { reward: chosen, pending: false, input: '', chosenEmote: null }, false, 'Получить за ◆ 200'],
    ['chosen emote, one chosen', { reward: chosen, pending: false, input: '', chosenEmote: emote }, true, ' Разблокировать chanHype за ◆ 200'],
    ['no reward', { reward: null, pending: false, input: 'x', chosenEmote: null }, false, 'Получить за ◆ 0'],
  ])('%s: enabled %s, label %j', (_, state, enabled, label) => {
    expect(canRedeem(state)).toBe(enabled)
    expect(redeemLabel(state)).toBe(label)
  })

  test('a redemption sends its members in order, with the input trimmed', () => {
    const params = redeemParams({ channelId: '42', reward: typed, input: '  hello  ', chosenEmote: null })
    expect(Object.keys(params)).toEqual(['channel_id', 'reward_id', 'title', 'cost', 'prompt', 'input', 'automatic_type'])
    expect(params).toEqual({
      channel_id: '42', reward_id: 'r1', title: 'Hydrate', cost: 1500, prompt: 'Drink', input: 'hello', automatic_type: '',
    })
  })

  test('the chosen-emote reward sends the emote id as input and its token as prompt', () => {
    expect(redeemParams({ channelId: '42', reward: chosen, input: 'ignored', chosenEmote: emote })).toEqual({
      channel_id: '42', reward_id: 'a2', title: 'Unlock', cost: 200, prompt: 'chanHype', input: 'e1',
      automatic_type: 'CHOSEN_SUB_EMOTE_UNLOCK',
    })
  })

  test('the input never leaves longer than 500 characters', () => {
    const params = redeemParams({ channelId: '1', reward: typed, input: 'x'.repeat(800), chosenEmote: null })
    expect(params.input).toHaveLength(500)
    const spaced = redeemParams({ channelId: '1', reward: typed, input: `${'y'.repeat(499)}   z`, chosenEmote: null })
    expect(spaced.input).toBe('y'.repeat(499))
  })
})
