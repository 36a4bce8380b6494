// The channel session: opening and leaving a channel, the context its tasks are given and the
// start of each of those tasks.
#pragma once

#include <string>
#include <string_view>

#include "qel_app/tasks/channel_context.hpp"
#include "qel_app/tasks/redeem.hpp"
#include "qel_app/worker/worker_state.hpp"

namespace qel_app {

// A channel name as everything compares and sends it: trimmed, every leading '#' removed,
// lower-cased.
std::string normalize_channel_name(std::string_view text);

// What a task of the open channel (none: an empty channel) is given, as the worker holds it
// now: the current generation, the settings and clients of the moment.
ChannelContext channel_context(const WorkerState& st);

// Makes `channel` the open channel: moves the channel generation first (so nothing of the
// previous channel reaches the page after its reset), drops the old chat connection and any
// connect under way, clears the emote index, resets the page ("emotes.reset", "connection"),
// starts the channel's tasks and the chat connect (signed in when the settings hold a token).
// Nothing is awaited: the connect runs beside the loop and reports through the mailbox. An
// empty name after normalising changes nothing.
void open_channel(std::string channel, WorkerState& st);

// The open channel's tasks. Each starts in session.cpp, named after its channel, with the
// channel's context of the moment: at the open, the stream monitor (which starts the chat
// history and the player beside its first check), the points farm and the chatters kick; once
// per room id the chat names, the emote load; when the page asks, a player refresh and a
// redemption.
void start_emote_load(const WorkerState& st, std::string room_id);
void start_player_refresh(const WorkerState& st);
void start_redemption(const WorkerState& st, RedeemTask task);

// Leaves the open channel: moves the channel generation, drops its chat and tells the page the
// chat is idle.
void leave_channel(WorkerState& st);

}  // namespace qel_app
