// The open channel and what happens when it changes. Every store whose state belongs to one
// channel (its chat lines, chatters, emotes, player, points) subscribes here, so opening or
// leaving a channel starts each of them afresh without the store that opens it knowing them.
// This store imports no other store: any of them can import it.
import { reactive } from 'vue'

export const channelStore = reactive({
  // The channel's login as the viewer opened it; '' while none is open.
  name: '',
})

const subscribers = []

// `onChange(name)` runs on every change of the open channel, in the order of subscription,
// after the new name is set. Opening the channel that is already open is a change too: it
// starts that channel afresh.
export function onChannelChange(onChange) {
  subscribers.push(onChange)
}

export function changeChannel(name) {
  channelStore.name = name
  for (const onChange of subscribers) onChange(name)
}
