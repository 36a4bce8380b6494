// The tasks an opened channel runs for watching: the stream monitor that follows the channel's
// live state, the player start, and the one-time fetch of recent chat history.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qel_app/page/ui_event.hpp"
#include "qel_app/shared_state.hpp"
#include "qel_app/tasks/task_common.hpp"
#include "qel_core/config.hpp"
#include "qel_core/endpoints.hpp"
#include "qel_core/helix/fwd.hpp"
#include "qel_core/http/client.hpp"

namespace qel_app {

// Fetches a fresh playback URL for `channel` and posts "player.load", or "player.error" with
// the failure's display text. With a `still_open` check, nothing is posted once the channel is
// no longer the open one: a slow token request must not start an old channel's video over the
// next channel.
boost::asio::awaitable<void> load_player(UiProxy proxy, qel_core::Endpoints endpoints,
                                         qel_core::AppConfig settings, std::string channel,
                                         std::optional<GenerationCheck> still_open = std::nullopt);

// The page's own request for a new player: tells the page the channel's current state and,
// unless it is offline, starts the player again with a fresh token. Nothing is posted once the
// channel it was started for has been left.
boost::asio::awaitable<void> refresh_player_task(UiProxy proxy, std::string channel,
                                                 std::shared_ptr<qel_core::helix::Helix> helix,
                                                 qel_core::AppConfig settings, qel_core::Endpoints endpoints,
                                                 GenerationCheck still_open);

// Where the history task reads from and how it renders.
struct HistorySource {
  std::string recent_messages_base;  // scheme and host, no trailing slash
  std::string static_image_base;     // image host of the chat's own emotes and badges
  std::chrono::milliseconds delay{800};
};

// Fetches the channel's recent chat lines once and posts them as "chat.history" events of at
// most ten items, the newest first. A failed request leaves one boot-log line. With a
// `still_open` check, nothing is posted once the channel is no longer the open one (chat items
// carry no channel, so the page would put them in the next channel's chat).
boost::asio::awaitable<void> load_history(UiProxy proxy, std::string channel,
                                          std::shared_ptr<qel_core::http::HttpClient> http,
                                          SharedEmoteIndex emotes, SharedBadgeIndex badges, HistorySource source,
                                          std::optional<GenerationCheck> still_open = std::nullopt);

// Everything one stream monitor owns for its life.
struct StreamMonitor {
  UiProxy proxy;
  std::string channel;  // the normalised login
  qel_core::AppConfig settings;
  qel_core::Endpoints endpoints;
  std::shared_ptr<qel_core::helix::Helix> helix;
  std::shared_ptr<qel_core::http::HttpClient> http;
  SharedEmoteIndex emotes;
  SharedBadgeIndex badges;
  GenerationCheck generation;
  ChannelTaskTimes times;
};

// Tells the page at once whether the channel is live (starting the player and the history
// fetch when it is), then checks again every cycle until the channel generation moves.
boost::asio::awaitable<void> stream_monitor(StreamMonitor m);

}  // namespace qel_app
