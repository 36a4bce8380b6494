// What the rewards sheet decides, kept apart from its markup: which rewards are listed, which
// can be taken, what the redeem button says and what a redemption sends.
import { compactPoints } from '../../richInput.js'

export const DEFAULT_ACCENT = '#9146ff'
export const MAX_INPUT = 500
export const CHOSEN_EMOTE = 'CHOSEN_SUB_EMOTE_UNLOCK'
export const HIGHLIGHTED = 'SEND_HIGHLIGHTED_MESSAGE'

export function isOwnChannel(channel, username) {
  const c = String(channel ?? '')
  const u = String(username ?? '')
  return c !== '' && u !== '' && c.toLowerCase() === u.toLowerCase()
}

export function affordable(cost, { own, balance }) {
  if (own) return true
  return (Number(balance) || 0) >= (Number(cost) || 0)
}

export function listedRewards(rewards) {
  if (!Array.isArray(rewards)) return []
  return rewards
    .filter((r) => r && typeof r === 'object' && r.is_enabled)
    .sort((a, b) => (Number(a.cost) || 0) - (Number(b.cost) || 0))
}

// Why a card cannot be taken, or '' when it can.
export function rewardStatus(reward, canAfford) {
  if (reward.is_paused) return 'Приостановлено'
  if (reward.is_in_stock === false) return 'Закончилось'
  if (!canAfford) return ' Недостаточно баллов '
  return ''
}

// Colours come from the service and end up in a style: only a plain hex colour is used.
const HEX_COLOUR = /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i

export function accentColor(value) {
  return typeof value === 'string' && HEX_COLOUR.test(value.trim()) ? value.trim() : DEFAULT_ACCENT
}

export function balanceLabel({ own, balance }) {
  if (own) return '∞'
  return compactPoints(Number(balance) || 0)
}

export function inputPlaceholder(reward) {
  return reward?.automatic_type === HIGHLIGHTED ? 'Введите выделенное сообщение...' : 'Введите ваше сообщение...'
}

function needsInput(reward) {
  return reward?.automatic_type !== CHOSEN_EMOTE && Boolean(reward?.require_user_input)
}

// The text a redemption would carry: what was typed, cut to the service's limit, trimmed.
export function redemptionInput(text) {
  return String(text ?? '').slice(0, MAX_INPUT).trim()
}

export function canRedeem({ reward, pending, input, chosenEmote }) {
  if (!reward || pending) return false
  if (reward.automatic_type === CHOSEN_EMOTE) return Boolean(chosenEmote)
  if (needsInput(reward) && redemptionInput(input) === '') return false
  return true
}

export function redeemLabel({ reward, pending, chosenEmote }) {
  if (pending) return 'Отправка…'
  const cost = compactPoints(Number(reward?.cost) || 0)
  if (reward?.automatic_type === CHOSEN_EMOTE && chosenEmote) {
    return ` Разблокировать ${chosenEmote.token} за ◆ ${cost}`
  }
  return `Получить за ◆ ${cost}`
}

// The "redeemReward" command's members, in the order the native side reads them.
export function redeemParams({ channelId, reward, input, chosenEmote }) {
  const chosen = reward.automatic_type === CHOSEN_EMOTE
  return {
    channel_id: String(channelId ?? ''),
    reward_id: String(reward.id ?? ''),
    title: String(reward.title ?? ''),
    cost: Number(reward.cost) || 0,
    prompt: chosen ? String(chosenEmote?.token ?? '') : String(reward.prompt ?? ''),
    input: chosen ? String(chosenEmote?.id ?? '') : redemptionInput(input),
    automatic_type: String(reward.automatic_type ?? ''),
  }
}
