#include "qel_app/tasks/stream_monitor.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "qel_app/page/bridge.hpp"
#include "qel_app/page/presenters.hpp"
#include "qel_app/base/boot_log.hpp"
#include "qel_core/gql/playback.hpp"
#include "qel_core/helix/client.hpp"
#include "qel_core/recent_messages/client.hpp"

namespace qel_app {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::size_t kHistoryKeep = 30;
constexpr std::size_t kHistoryChunk = 10;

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

// The offline line, or with `error` the line of a channel whose status could not be read.
json channel_payload(const std::string& channel, const std::optional<std::string>& image,
                     const std::string& error) {
  json p = channel_payload(channel, image);
  p["error"] = error;
  return p;
}

struct StatusCheck {
  enum class State { Failed, Offline, Live } state = State::Failed;
  std::optional<qel_core::StreamInfo> stream;
  std::optional<std::string> profile_image;
  std::string failure;  // why the stream's state is unknown (Failed)
};

asio::awaitable<StatusCheck> check_status(const qel_core::helix::Helix& helix, const std::string& channel) {
  StatusCheck out;
  auto user = co_await helix.user_by_login(channel);
  if (user && !user->profile_image_url.empty()) out.profile_image = user->profile_image_url;
  auto stream = co_await helix.stream_by_login(channel);
  if (!stream) {
    out.failure = stream.error().to_string();
    co_return out;
  }
  if (*stream) {
    out.state = StatusCheck::State::Live;
    out.stream = std::move(**stream);
  } else {
    out.state = StatusCheck::State::Offline;
  }
  co_return out;
}

// The player start; true when the page was given a player.
asio::awaitable<bool> start_player_for(const ChannelContext& ctx) {
  auto url = co_await qel_core::gql::playback_url(ctx.endpoints, ctx.settings, ctx.channel,
                                                     ctx.times.playback_token_limit);
  if (!url) boot_log("player start of " + ctx.channel + " failed: " + url.error().to_string());
  const bool posted = url ? ctx.post("player.load", {{"channel", ctx.channel}, {"lowLatency", true}, {"m3u8", *url}})
                          : ctx.post("player.error", {{"message", url.error().to_string()}});
  if (!posted) boot_log("player start of " + ctx.channel + " dropped: the channel was left");
  co_return posted && url.has_value();
}

asio::awaitable<bool> start_player(const ChannelContext& ctx) {
  // Named first: GCC 12 mishandles temporaries built inside a co_await operand.
  auto start = start_player_for(ctx);
  co_return co_await std::move(start);
}

// The chat's recent lines load beside the player's start: a token that is slow or never comes
// must not keep them back.
asio::awaitable<void> start_history(const ChannelContext& ctx) {
  start_task(co_await asio::this_coro::executor, "chat history of #" + ctx.channel, load_history(ctx));
}

}  // namespace

asio::awaitable<void> load_player(ChannelContext ctx) {
  auto start = start_player_for(ctx);
  (void)co_await std::move(start);
}

asio::awaitable<void> refresh_player_task(ChannelContext ctx) {
  auto stream = co_await ctx.helix->stream_by_login(ctx.channel);
  if (stream && !*stream) {
    if (ctx.post("channel", channel_payload(ctx.channel, std::nullopt))) ctx.post("player.reset", json::object());
    co_return;
  }
  if (stream && !ctx.post("stream", stream_payload(**stream, std::nullopt))) {
    boot_log("player refresh of " + ctx.channel + " dropped: the channel was left");
    co_return;
  }
  co_await start_player(ctx);
}

asio::awaitable<void> load_history(ChannelContext ctx) {
  co_await pause(ctx.times.history_delay);
  if (!ctx.current()) co_return;

  // Named first: GCC 12 mishandles temporaries built inside a co_await operand.
  auto fetch = qel_core::recent_messages::fetch(*ctx.http, ctx.endpoints, ctx.channel, ctx.times.history_limit);
  auto history = co_await std::move(fetch);
  if (!history) {
    // An answer that came but cannot be used says why in its message; a failed request in
    // libcurl's words.
    const auto* cause = history.error().source();
    boot_log("history err: " + (cause ? cause->text() : history.error().to_string()));
    co_return;
  }
  std::vector<qel_core::chat::ChatMessage> kept = std::move(history).value();
  if (kept.empty()) co_return;
  if (kept.size() > kHistoryKeep) kept.erase(kept.begin(), kept.end() - kHistoryKeep);

  boot_log("history " + std::to_string(kept.size()));
  // Newest chunk first: the page puts each chunk above what it already shows.
  for (std::size_t n = kept.size(); n > 0;) {
    const std::size_t start = n > kHistoryChunk ? n - kHistoryChunk : 0;
    json items = json::array();
    for (std::size_t i = start; i < n; ++i) items.push_back(chat_item_json(ctx.emotes, ctx.badges, kept[i], true));
    if (!ctx.post("chat.history", items)) {
      boot_log("history of " + ctx.channel + " dropped: the channel was left");
      co_return;
    }
    n = start;
  }
}

asio::awaitable<void> stream_monitor(ChannelContext ctx) {
  bool was_live = false;
  auto status = co_await check_status(*ctx.helix, ctx.channel);
  // A channel left while its first check was under way gets nothing more from this monitor.
  if (!ctx.current()) co_return;
  // Logged once for a run of failed checks, again only after one has succeeded.
  bool failing = status.state == StatusCheck::State::Failed;
  switch (status.state) {
    case StatusCheck::State::Offline:
      ctx.post("channel", channel_payload(ctx.channel, status.profile_image));
      ctx.post("player.reset", json::object());
      break;
    case StatusCheck::State::Live:
      was_live = true;
      ctx.post("stream", stream_payload(*status.stream, status.profile_image));
      co_await start_history(ctx);
      co_await start_player(ctx);
      break;
    case StatusCheck::State::Failed:
      // The channel may well be live: its player and its chat's recent lines are tried as
      // for a live one, and the stream line says the status is unknown rather than offline.
      boot_log("stream status of " + ctx.channel + ": " + status.failure);
      ctx.post("channel", channel_payload(ctx.channel, status.profile_image, status.failure));
      co_await start_history(ctx);
      // A player that started counts as live: the next good check starts no second one.
      was_live = co_await start_player(ctx);
      break;
  }

  for (;;) {
    co_await pause(ctx.times.monitor_cycle);
    if (!ctx.current()) co_return;
    status = co_await check_status(*ctx.helix, ctx.channel);
    if (!ctx.current()) co_return;
    switch (status.state) {
      case StatusCheck::State::Offline:
        ctx.post("channel", channel_payload(ctx.channel, status.profile_image));
        if (was_live) ctx.post("player.reset", json::object());
        was_live = false;
        break;
      case StatusCheck::State::Live:
        ctx.post("stream", stream_payload(*status.stream, status.profile_image));
        if (!was_live) co_await start_player(ctx);
        was_live = true;
        break;
      case StatusCheck::State::Failed:
        if (!failing) boot_log("stream status of " + ctx.channel + ": " + status.failure);
        break;
    }
    failing = status.state == StatusCheck::State::Failed;
  }
}

}  // namespace qel_app
