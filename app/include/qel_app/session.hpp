// The channel session: opening a channel and what the worker needs around it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qel_app/worker_state.hpp"

namespace qel_app {

// A channel name as everything compares and sends it: trimmed, every leading '#' removed,
// lower-cased.
std::string normalize_channel_name(std::string_view text);

// Delivers one connection's chat events to the worker's mailbox, numbered with `conn`.
class MailboxEventSink final : public qel_core::irc::EventSink {
public:
  MailboxEventSink(std::shared_ptr<WorkerMailbox> box, std::uint64_t conn) : box_(std::move(box)), conn_(conn) {}
  boost::asio::awaitable<bool> push(qel_core::irc::IrcEvent event) override;
  PushNow push_now(qel_core::irc::IrcEvent event) override;

private:
  std::shared_ptr<WorkerMailbox> box_;
  std::uint64_t conn_;
};

// Makes `channel` the open channel: drops the old chat connection, clears the emote index,
// resets the page ("emotes.reset", "connection"), joins the channel's chat (signed in when the
// settings hold a token), moves the channel generation and starts the channel's tasks. An
// empty name after normalising changes nothing. The worker awaits it.
boost::asio::awaitable<void> open_channel(std::string channel, WorkerState& st);

// The pause before reconnecting a dropped chat, after `drops` earlier drops in a row of
// connections that did not stay up: the first pause, then twice the one before, up to the
// longest, each after the first moved by `jitter` (-1 to 1) times a fifth of itself, so that
// many viewers dropped at once do not all come back in the same instant.
std::chrono::milliseconds chat_retry_pause(unsigned drops, const ChannelTaskTimes& times, double jitter);

// The current connection of the open channel was closed by the other side: the chat alone is
// joined again after a pause (the channel, its generation, its tasks, its player and its
// emotes go on untouched).
void schedule_chat_retry(WorkerState& st);

// A pending reconnect came due: joins the open channel's chat again if it is still the one
// the retry was scheduled for; a failed attempt schedules the next one.
boost::asio::awaitable<void> retry_chat(WorkerState& st, const ChatRetryDue& due);

}  // namespace qel_app
