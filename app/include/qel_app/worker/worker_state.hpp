// Everything the network worker owns while it serves the page, and the pieces it shares with
// its tasks. Only the worker's own coroutine (and what it awaits inline) touches the plain
// members; tasks reach shared state through the shared pointers and their locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <variant>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "qel_app/page/bridge.hpp"
#include "qel_app/page/ui_event.hpp"
#include "qel_app/proxy/server.hpp"
#include "qel_app/shared_state.hpp"
#include "qel_app/tasks/emote_cache.hpp"
#include "qel_app/tasks/sign_in.hpp"
#include "qel_app/tasks/task_common.hpp"
#include "qel_app/worker/mailbox.hpp"
#include "qel_core/config.hpp"
#include "qel_core/endpoints.hpp"
#include "qel_core/helix/badges.hpp"
#include "qel_core/helix/fwd.hpp"
#include "qel_core/helix/records.hpp"
#include "qel_core/http/client.hpp"
#include "qel_core/irc/client.hpp"

namespace qel_app {

// A chat event with the number of the connection that produced it. The worker takes events of
// the current connection only, so a dropped connection's late lines never reach the next
// channel.
struct ChatEnvelope {
  std::uint64_t conn = 0;
  qel_core::irc::IrcEvent event;
};

// A chat reconnect that has come due: taken only while it is still the pending one of the
// same open channel.
struct ChatRetryDue {
  std::string channel;
  std::uint64_t generation = 0;
  std::uint64_t serial = 0;
};

// A chat connect that has ended beside the loop, numbered with its attempt: taken only while
// it is still the attempt under way (a stale one's client is dropped with the note).
class EventGate;

struct ChatConnectDone {
  std::uint64_t attempt = 0;
  std::shared_ptr<qel_core::Result<qel_core::irc::IrcClient>> result;
  std::shared_ptr<EventGate> gate;  // the one its events wait behind
};

// A step of the sign-in task, numbered with the sign-in it belongs to.
struct SignInNote {
  std::uint64_t serial = 0;
  SignInStep step;
};

// What the worker's own tasks hand back to its loop.
using WorkerNote = std::variant<ChatRetryDue, SignInNote, ChatConnectDone>;

using WorkerMailbox = Mailbox<NetCmd, WorkerNote, ChatEnvelope>;

inline constexpr std::size_t kChatInboxSlots = 256;
inline constexpr const char* kDefaultOwnColor = "#9147ff";

struct WorkerState {
  boost::asio::any_io_executor ex;
  UiProxy proxy;
  qel_core::AppConfig cfg;
  std::filesystem::path settings_path;
  qel_core::Endpoints endpoints;
  std::string proxy_base;

  std::shared_ptr<qel_core::http::HttpClient> http;
  std::shared_ptr<qel_core::helix::Helix> helix;  // replaced after sign-in and sign-out
  std::shared_ptr<WorkerMailbox> mailbox;

  // The chat connection: at most one. `irc_session_id` is its session number (0: none);
  // `chat_conn` numbers the connection attempt whose events are current (0: none).
  std::optional<qel_core::irc::IrcClient> irc;
  std::uint64_t irc_session_id = 0;
  std::uint64_t chat_conn = 0;
  std::uint64_t next_chat_conn = 1;

  // The chat connect under way beside the loop (serial 0: none): whether it is the open's own
  // (its failure is also a player error), how to end it, and the gate its events wait behind.
  struct ChatAttempt {
    std::uint64_t serial = 0;
    bool first = false;
    std::shared_ptr<qel_core::irc::ConnectStop> stop;
    std::shared_ptr<EventGate> gate;
  } chat_attempt;
  std::uint64_t next_chat_attempt = 1;

  // Reconnecting a dropped chat: drops and failed attempts in a row (each makes the next pause
  // longer), when the current one came up, and the number of the retry that is pending
  // (0: none; leaving or opening a channel clears it, which drops the retry when it comes due).
  struct ChatRetry {
    unsigned drops = 0;
    std::chrono::steady_clock::time_point connected_at{};
    std::uint64_t pending = 0;
  } chat_retry;
  std::uint64_t next_chat_retry = 1;
  std::minstd_rand jitter{std::random_device{}()};
  // Sees every reconnect pause the worker schedules (test builds only).
  std::function<void(std::chrono::milliseconds)> on_chat_retry;

  // The room ids whose emotes and badges were loaded for the open channel.
  std::set<std::string> loaded_rooms;

  // The sign-in under way: its number (0: none) and its stop flag.
  std::uint64_t sign_in_serial = 0;
  std::uint64_t next_sign_in = 1;
  std::shared_ptr<std::atomic<bool>> sign_in_cancel;

  SharedEmoteIndex emotes = std::make_shared<Locked<qel_core::emotes::EmoteIndex>>();
  SharedBadgeIndex badges = std::make_shared<Locked<qel_core::helix::BadgeIndex>>();
  std::shared_ptr<proxy::ExtraPages> extra;
  std::shared_ptr<PickerGate> picker = std::make_shared<PickerGate>();
  std::shared_ptr<SharedEmoteCache> cache = std::make_shared<SharedEmoteCache>();
  // The viewer (`cache->account`) whose run-wide caches a "ready" already set out to fetch.
  std::optional<std::uint64_t> prefetched_account;

  std::optional<std::string> current_channel;
  std::optional<std::string> own_display_name;
  std::string own_color = kDefaultOwnColor;
  std::vector<qel_core::chat::Badge> own_badges;

  std::shared_ptr<std::atomic<std::uint64_t>> channel_generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  ChannelTaskTimes times;

  // Makes local echo ids unique even for lines sent within one second.
  std::uint64_t echo_serial = 0;
};

}  // namespace qel_app
