// The channel session: opening a channel and what the worker needs around it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include "qel_app/worker/worker_state.hpp"

namespace qel_app {

// A channel name as everything compares and sends it: trimmed, every leading '#' removed,
// lower-cased.
std::string normalize_channel_name(std::string_view text);

// Holds a connection's events back until the worker loop has taken the connection: a connect
// runs beside the loop, and its events must not reach the loop before the client they belong
// to does. Opened once; opening it lets every waiting and later sender through.
class EventGate {
public:
  explicit EventGate(const boost::asio::any_io_executor& ex) : bell_(ex, 1) {}
  void open();
  bool is_open() const { return open_.load(); }
  boost::asio::awaitable<void> wait();

private:
  std::atomic<bool> open_{false};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
};

// Delivers one connection's chat events to the worker's mailbox, numbered with `conn`, once
// its gate (when it has one) is open.
class MailboxEventSink final : public qel_core::irc::EventSink {
public:
  MailboxEventSink(std::shared_ptr<WorkerMailbox> box, std::uint64_t conn, std::shared_ptr<EventGate> gate = nullptr)
      : box_(std::move(box)), conn_(conn), gate_(std::move(gate)) {}
  boost::asio::awaitable<bool> push(qel_core::irc::IrcEvent event) override;
  PushNow push_now(qel_core::irc::IrcEvent event) override;

private:
  std::shared_ptr<WorkerMailbox> box_;
  std::uint64_t conn_;
  std::shared_ptr<EventGate> gate_;
};

// What the page is told about the chat: the "connection" event.
enum class ChatState { Connecting, Connected, Reconnecting, Failed, Idle };

// {"connected", "reconnecting", "state", and "error" and "retryInMs" when given}. `retrying`
// sets "reconnecting" for the states that may come from either road (connecting, failed).
nlohmann::json connection_payload(ChatState state, bool retrying = false, const std::string& error = {},
                                  std::optional<std::chrono::milliseconds> retry_in = std::nullopt);

// Makes `channel` the open channel: moves the channel generation first (so nothing of the
// previous channel reaches the page after its reset), drops the old chat connection and any
// connect under way, clears the emote index, resets the page ("emotes.reset", "connection"),
// starts the channel's tasks and the chat connect (signed in when the settings hold a token).
// Nothing is awaited: the connect runs beside the loop and reports through the mailbox. An
// empty name after normalising changes nothing.
void open_channel(std::string channel, WorkerState& st);

// Ends the chat connect under way, if any: its socket is closed and its result, when it comes,
// is dropped.
void cancel_chat_connect(WorkerState& st);

// A chat connect has ended: a current one's client becomes the connection, or its failure is
// told to the page and the next attempt scheduled; a stale one's client is discarded.
void finish_chat_connect(WorkerState& st, ChatConnectDone done);

// The pause before the next chat attempt, after `drops` earlier drops or failures in a row of
// connections that did not stay up: the first pause, then twice the one before, up to the
// longest, each moved by `jitter` (-1 to 1) times a fifth of itself, so that many viewers
// dropped at once do not all come back in the same instant.
std::chrono::milliseconds chat_retry_pause(unsigned drops, const ChannelTaskTimes& times, double jitter);

// The current connection of the open channel was closed by the other side (`reason` when
// known): the page is told, and the chat alone is joined again after a pause (the channel, its
// generation, its tasks, its player and its emotes go on untouched).
void chat_dropped(WorkerState& st, const std::string& reason);

// A pending reconnect came due: starts the next attempt if it is still the one scheduled for
// the open channel.
void retry_chat(WorkerState& st, const ChatRetryDue& due);

// The viewer asked to retry now: with a channel open, no connection and no connect under way,
// an attempt starts at once (the pending pause is dropped). Otherwise nothing happens.
void retry_chat_now(WorkerState& st);

}  // namespace qel_app
