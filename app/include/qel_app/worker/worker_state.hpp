// Everything the network worker owns while it serves the page, and the pieces it shares with
// its tasks. Only the worker's own coroutine (and what it awaits inline) touches the plain
// members; tasks reach shared state through the shared pointers and their locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "qel_app/page/bridge.hpp"
#include "qel_app/page/ui_event.hpp"
#include "qel_app/proxy/server.hpp"
#include "qel_app/base/shared_state.hpp"
#include "qel_app/tasks/emote_cache.hpp"
#include "qel_app/tasks/sign_in.hpp"
#include "qel_app/tasks/task_common.hpp"
#include "qel_app/worker/chat_link.hpp"
#include "qel_app/worker/worker_mailbox.hpp"
#include "qel_core/config.hpp"
#include "qel_core/endpoints.hpp"
#include "qel_core/helix/badges.hpp"
#include "qel_core/helix/fwd.hpp"
#include "qel_core/helix/records.hpp"
#include "qel_core/http/client.hpp"

namespace qel_app {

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

  // The open channel's chat: its connection, its connect under way and its reconnects.
  ChatLink chat;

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
