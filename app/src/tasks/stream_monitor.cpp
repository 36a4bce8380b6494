#include "qel_app/tasks/stream_monitor.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "qel_app/boot_log.hpp"
#include "qel_app/page/bridge.hpp"
#include "qel_app/page/presenters.hpp"
#include "qel_core/gql/playback.hpp"
#include "qel_core/helix/client.hpp"
#include "qel_core/irc/client.hpp"
#include "qel_core/text.hpp"
#include "qel_core/version.hpp"

namespace qel_app {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::size_t kHistoryKeep = 30;
constexpr std::size_t kHistoryChunk = 10;

void post(const UiProxy& proxy, PageEvent name, const json& payload) {
  (void)proxy.send(dispatch_js(name, payload));  // a window that has gone takes nothing
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

json image_or_null(const std::optional<std::string>& url) { return url ? json(*url) : json(nullptr); }

json channel_payload(const std::string& channel, const std::optional<std::string>& image) {
  return {{"gameName", ""}, {"live", false}, {"profileImageUrl", image_or_null(image)}, {"title", ""},
          {"userName", channel}};
}

json stream_payload(const qel_core::StreamInfo& s, const std::optional<std::string>& image) {
  return {{"gameName", s.game_name}, {"live", true},          {"profileImageUrl", image_or_null(image)},
          {"startedAt", s.started_at}, {"title", s.title}, {"userName", s.user_name},
          {"viewerCount", s.viewer_count}};
}

struct StatusCheck {
  enum class State { Failed, Offline, Live } state = State::Failed;
  std::optional<qel_core::StreamInfo> stream;
  std::optional<std::string> profile_image;
};

asio::awaitable<StatusCheck> check_status(const qel_core::helix::Helix& helix, const std::string& channel) {
  StatusCheck out;
  auto user = co_await helix.user_by_login(channel);
  if (user && !user->profile_image_url.empty()) out.profile_image = user->profile_image_url;
  auto stream = co_await helix.stream_by_login(channel);
  if (!stream) co_return out;
  if (*stream) {
    out.state = StatusCheck::State::Live;
    out.stream = std::move(**stream);
  } else {
    out.state = StatusCheck::State::Offline;
  }
  co_return out;
}

HistorySource history_source(const StreamMonitor& m) {
  return HistorySource{m.endpoints.recent_messages_base, m.endpoints.static_image_base, m.times.history_delay};
}

asio::awaitable<void> start_player(const StreamMonitor& m) {
  // Named first: GCC 12 mishandles temporaries built inside a co_await operand.
  std::optional<GenerationCheck> check = m.generation;
  auto start = load_player(m.proxy, m.endpoints, m.settings, m.channel, std::move(check));
  co_await std::move(start);
}

}  // namespace

asio::awaitable<void> load_player(UiProxy proxy, qel_core::Endpoints endpoints, qel_core::AppConfig settings,
                                  std::string channel, std::optional<GenerationCheck> still_open) {
  auto url = co_await qel_core::gql::playback_url(endpoints, settings, channel);
  if (still_open && !still_open->current()) {
    boot_log("player start of " + channel + " dropped: the channel was left");
    co_return;
  }
  if (url) {
    post(proxy, "player.load", {{"channel", channel}, {"lowLatency", true}, {"m3u8", *url}});
  } else {
    post(proxy, "player.error", {{"message", url.error().to_string()}});
  }
}

asio::awaitable<void> refresh_player_task(UiProxy proxy, std::string channel,
                                          std::shared_ptr<qel_core::helix::Helix> helix,
                                          qel_core::AppConfig settings, qel_core::Endpoints endpoints,
                                          GenerationCheck still_open) {
  auto stream = co_await helix->stream_by_login(channel);
  if (stream && !*stream) {
    if (post_if_current(still_open, proxy, "channel", channel_payload(channel, std::nullopt))) {
      post_if_current(still_open, proxy, "player.reset", json::object());
    }
    co_return;
  }
  if (stream && !post_if_current(still_open, proxy, "stream", stream_payload(**stream, std::nullopt))) {
    boot_log("player refresh of " + channel + " dropped: the channel was left");
    co_return;
  }
  std::optional<GenerationCheck> check = still_open;
  auto start = load_player(std::move(proxy), std::move(endpoints), std::move(settings), std::move(channel),
                           std::move(check));
  co_await std::move(start);
}

asio::awaitable<void> load_history(UiProxy proxy, std::string channel,
                                   std::shared_ptr<qel_core::http::HttpClient> http, SharedEmoteIndex emotes,
                                   SharedBadgeIndex badges, HistorySource source,
                                   std::optional<GenerationCheck> still_open) {
  const auto current = [&] { return !still_open || still_open->current(); };
  co_await sleep_for(source.delay);
  if (!current()) co_return;

  // A valid login is left as it is by the encoding; anything else cannot reach another path.
  const std::string url = source.recent_messages_base + "/api/v2/recent-messages/" +
                          qel_core::text::percent_encode(channel) + "?limit=30";
  qel_core::http::Headers headers{{"User-Agent", std::string(qel_core::kUserAgent)}};
  auto res = co_await http->get(url, std::move(headers));
  if (!res) {
    const auto* cause = res.error().source();
    boot_log("history err: " + (cause ? cause->text() : res.error().to_string()));
    co_return;
  }

  json body;
  try {
    body = json::parse(res->text());
  } catch (const json::parse_error&) {
    co_return;
  }
  if (!body.is_object()) co_return;
  const auto lines = body.find("messages");
  if (lines == body.end() || !lines->is_array()) co_return;

  std::vector<qel_core::chat::ChatMessage> kept;
  for (const auto& line : *lines) {
    if (!line.is_string()) continue;
    auto event = qel_core::irc::parse_line(line.get_ref<const std::string&>(), source.static_image_base);
    if (!event) continue;
    if (auto* m = std::get_if<qel_core::irc::IrcEvent::Message>(&event->value)) kept.push_back(std::move(m->message));
  }
  if (kept.empty()) co_return;
  if (kept.size() > kHistoryKeep) kept.erase(kept.begin(), kept.end() - kHistoryKeep);

  boot_log("history " + std::to_string(kept.size()));
  // Newest chunk first: the page puts each chunk above what it already shows.
  for (std::size_t n = kept.size(); n > 0;) {
    const std::size_t start = n > kHistoryChunk ? n - kHistoryChunk : 0;
    json items = json::array();
    for (std::size_t i = start; i < n; ++i) items.push_back(chat_item_json(emotes, badges, kept[i], true));
    if (!current()) {
      boot_log("history of " + channel + " dropped: the channel was left");
      co_return;
    }
    post(proxy, "chat.history", items);
    n = start;
  }
}

asio::awaitable<void> stream_monitor(StreamMonitor m) {
  try {
    bool was_live = false;
    auto status = co_await check_status(*m.helix, m.channel);
    // A channel left while its first check was under way gets nothing more from this monitor.
    if (!m.generation.current()) co_return;
    switch (status.state) {
      case StatusCheck::State::Offline:
        post_if_current(m.generation, m.proxy, "channel", channel_payload(m.channel, status.profile_image));
        post_if_current(m.generation, m.proxy, "player.reset", json::object());
        break;
      case StatusCheck::State::Live: {
        was_live = true;
        post_if_current(m.generation, m.proxy, "stream", stream_payload(*status.stream, status.profile_image));
        co_await start_player(m);
        auto history = load_history(m.proxy, m.channel, m.http, m.emotes, m.badges, history_source(m), m.generation);
        asio::co_spawn(co_await asio::this_coro::executor, std::move(history), asio::detached);
        break;
      }
      case StatusCheck::State::Failed:
        co_await start_player(m);
        break;
    }

    for (;;) {
      co_await sleep_for(m.times.monitor_cycle);
      if (!m.generation.current()) co_return;
      status = co_await check_status(*m.helix, m.channel);
      if (!m.generation.current()) co_return;
      switch (status.state) {
        case StatusCheck::State::Offline:
          post_if_current(m.generation, m.proxy, "channel", channel_payload(m.channel, status.profile_image));
          if (was_live) post_if_current(m.generation, m.proxy, "player.reset", json::object());
          was_live = false;
          break;
        case StatusCheck::State::Live:
          post_if_current(m.generation, m.proxy, "stream", stream_payload(*status.stream, status.profile_image));
          if (!was_live) co_await start_player(m);
          was_live = true;
          break;
        case StatusCheck::State::Failed:
          break;
      }
    }
  } catch (const std::exception& e) {
    // Only an executor shutting down gets here; nothing is left to tell the page.
    boot_log(std::string("stream monitor of ") + m.channel + " ended: " + e.what());
  }
}

}  // namespace qel_app
