#include "qel_app/tasks/chatters.hpp"

#include <utility>

#include "qel_app/page/bridge.hpp"
#include "qel_app/tasks/task_common.hpp"
#include "qel_app/base/boot_log.hpp"

namespace qel_app {

namespace asio = boost::asio;

nlohmann::json chatters_json(const std::string& channel, const qel_core::gql::ChattersResult& r) {
  return {
      {"broadcasters", r.broadcasters}, {"channel", channel}, {"count", r.count},
      {"moderators", r.moderators},     {"viewers", r.viewers}, {"vips", r.vips},
  };
}

namespace {

// The one fetch and its boot-log line; the page gets the payload either way.
asio::awaitable<nlohmann::json> fetch_chatters(const qel_core::Endpoints& endpoints,
                                               const qel_core::AppConfig& settings, const std::string& channel,
                                               std::chrono::milliseconds time_limit) {
  auto result = co_await qel_core::gql::chatters_gql(endpoints, settings, channel, time_limit);
  if (!result) {
    const std::string error = result.error().to_string();
    boot_log("chatters err for " + channel + ": " + error);
    co_return nlohmann::json{{"channel", channel}, {"error", error}};
  }
  boot_log("chatters ok for " + channel + ": total " + std::to_string(result->count));
  co_return chatters_json(channel, *result);
}

}  // namespace

asio::awaitable<void> fetch_and_push_chatters(UiProxy proxy, qel_core::Endpoints endpoints,
                                              qel_core::AppConfig settings, std::string channel,
                                              std::chrono::milliseconds time_limit) {
  auto fetch = fetch_chatters(endpoints, settings, channel, time_limit);
  const nlohmann::json payload = co_await std::move(fetch);
  post_event(proxy, "chatters", payload);
}

asio::awaitable<void> chatters_kick(ChannelContext ctx) {
  co_await pause(ctx.times.chatters_delay);
  if (!ctx.current()) co_return;  // left during the pause: nothing to ask for
  // Named first: GCC 12 mishandles temporaries built inside a co_await operand.
  auto fetch = fetch_chatters(ctx.endpoints, ctx.settings, ctx.channel, ctx.times.request_limit);
  const nlohmann::json payload = co_await std::move(fetch);
  // A channel task like the others: a channel left meanwhile gets nothing of it.
  if (!ctx.post("chatters", payload)) boot_log("chatters of " + ctx.channel + " dropped: the channel was left");
}

}  // namespace qel_app
