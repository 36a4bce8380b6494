// The chat's state as the viewer reads it above the input: what is happening, when the next
// automatic attempt comes, and the button that tries at once. Nothing while the chat is joined
// or no channel is open.

// Whole seconds left until `at`, never below 0; null without a time.
export function secondsUntil(at, now) {
  if (at === null || at === undefined) return null
  return Math.max(0, Math.ceil((at - now) / 1000))
}

function waitLabel(seconds) {
  if (seconds < 60) return `${seconds} с`
  const rest = seconds % 60
  return rest ? `${Math.floor(seconds / 60)} мин ${rest} с` : `${seconds / 60} мин`
}

function nextAttempt(at, now) {
  const left = secondsUntil(at, now)
  if (left === null) return ''
  return left > 0 ? `Следующая попытка через ${waitLabel(left)}` : 'Следующая попытка…'
}

export function chatStatus(app, now) {
  const state = app.chatState
  if (state === 'connecting') {
    return { state, text: app.chatDropped ? 'Переподключение к чату…' : 'Подключение к чату…', next: '', action: null }
  }
  if (state === 'reconnecting') {
    const text = app.chatError ? `Соединение с чатом потеряно: ${app.chatError}` : 'Соединение с чатом потеряно'
    return { state, text, next: nextAttempt(app.chatRetryAt, now), action: 'Повторить сейчас' }
  }
  if (state === 'failed') {
    const text = `Не удалось подключиться к чату${app.chatError ? `: ${app.chatError}` : ''}`
    return { state, text, next: nextAttempt(app.chatRetryAt, now), action: 'Повторить' }
  }
  return null
}
