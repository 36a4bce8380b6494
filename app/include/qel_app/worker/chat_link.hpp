// The open channel's chat as the worker keeps it: at most one connection, at most one connect
// under way beside the loop, and the reconnect that follows a drop or a failed attempt. Only
// the worker's loop uses a link; the connect and the reconnect pause report through its
// mailbox.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include "qel_app/page/ui_event.hpp"
#include "qel_app/tasks/task_common.hpp"
#include "qel_app/worker/worker_mailbox.hpp"
#include "qel_core/config.hpp"
#include "qel_core/endpoints.hpp"
#include "qel_core/irc/client.hpp"

namespace qel_app {

class Probe;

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

// The pause before the next chat attempt, after `drops` earlier drops or failures in a row of
// connections that did not stay up: the first pause, then twice the one before, up to the
// longest, each moved by `jitter` (-1 to 1) times a fifth of itself, so that many viewers
// dropped at once do not all come back in the same instant.
std::chrono::milliseconds chat_retry_pause(unsigned drops, const ChannelTaskTimes& times, double jitter);

// Who the settings log the chat in as: the signed-in viewer when they hold a token, else nobody.
qel_core::irc::Credentials chat_credentials(const qel_core::AppConfig& settings);

class ChatLink {
public:
  // What a link works with for the whole run.
  struct Wiring {
    boost::asio::any_io_executor ex;
    std::shared_ptr<WorkerMailbox> mailbox;
    UiProxy proxy;
    qel_core::Endpoints endpoints;
    ChannelTaskTimes times;
    // Shown every reconnect pause the link schedules; none in the shipped program.
    std::shared_ptr<Probe> probe;
  };

  ChatLink() = default;
  explicit ChatLink(Wiring wiring) : w_(std::move(wiring)) {}

  // Joins `channel`, opened as channel generation `generation`: whatever the link held for the
  // previous channel (its connection, a connect under way, a pending reconnect) is dropped and
  // the channel's first connect starts.
  void open(const std::string& channel, std::uint64_t generation, qel_core::irc::Credentials credentials);

  // No channel any more: the connection, a connect under way and a pending reconnect are
  // dropped (the reconnect when it comes due).
  void leave();

  // Whether an event of connection `conn` belongs to the current connection.
  bool takes(std::uint64_t conn) const { return conn != 0 && conn == conn_; }

  // The connection when it is up.
  qel_core::irc::IrcClient* client() { return irc_ ? &*irc_ : nullptr; }

  // A chat connect has ended: a current one's client becomes the connection, or its failure is
  // told to the page and the next attempt scheduled; a stale one's client is discarded.
  void finish_connect(ChatConnectDone done);

  // A session has ended. When it is the current connection's, the other side closed it
  // (`ended.reason` when known): the page is told, and the chat alone is joined again after a
  // pause (the channel, its generation, its tasks, its player and its emotes go on untouched).
  void closed(const qel_core::irc::IrcEvent::Closed& ended);

  // A pending reconnect came due: starts the next attempt if it is still the one scheduled for
  // the open channel.
  void retry(const ChatRetryDue& due, qel_core::irc::Credentials credentials);

  // The viewer asked to retry now: with a channel open, no connection and no connect under way,
  // an attempt starts at once (the pending pause is dropped). Otherwise nothing happens.
  void retry_now(qel_core::irc::Credentials credentials);

private:
  void cancel_connect();
  void drop_connection();
  void start_connect(qel_core::irc::Credentials credentials);
  void start_retry(qel_core::irc::Credentials credentials);
  void start_retry_timer(std::chrono::milliseconds pause);
  std::chrono::milliseconds next_pause();

  Wiring w_;

  // The channel the link serves, and the generation it was opened as.
  std::optional<std::string> channel_;
  std::uint64_t generation_ = 0;

  // The connection: at most one. `session_` is its session number (0: none); `conn_` numbers
  // the connection attempt whose events are current (0: none).
  std::optional<qel_core::irc::IrcClient> irc_;
  std::uint64_t session_ = 0;
  std::uint64_t conn_ = 0;
  std::uint64_t next_conn_ = 1;

  // The connect under way beside the loop (serial 0: none): how to end it, and the gate its
  // events wait behind.
  struct Attempt {
    std::uint64_t serial = 0;
    std::shared_ptr<qel_core::irc::ConnectStop> stop;
    std::shared_ptr<EventGate> gate;
  } attempt_;
  std::uint64_t next_attempt_ = 1;

  // Drops and failed attempts in a row (each makes the next pause longer), when the current
  // connection came up, and the number of the retry that is pending (0: none; leaving or
  // opening a channel clears it, which drops the retry when it comes due).
  struct Retry {
    unsigned drops = 0;
    std::chrono::steady_clock::time_point connected_at{};
    std::uint64_t pending = 0;
  } retry_;
  std::uint64_t next_retry_ = 1;
  std::minstd_rand jitter_{std::random_device{}()};
};

}  // namespace qel_app
