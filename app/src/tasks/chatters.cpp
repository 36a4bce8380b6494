#include "qel_app/tasks/chatters.hpp"

#include <exception>
#include <utility>

#include "qel_app/page/bridge.hpp"
#include "qel_app/tasks/task_common.hpp"
#include "qel_app/worker/boot_log.hpp"

namespace qel_app {

namespace asio = boost::asio;

nlohmann::json chatters_json(const std::string& channel, const qel_core::gql::ChattersResult& r) {
  return {
      {"broadcasters", r.broadcasters}, {"channel", channel}, {"count", r.count},
      {"moderators", r.moderators},     {"viewers", r.viewers}, {"vips", r.vips},
  };
}

asio::awaitable<void> fetch_and_push_chatters(UiProxy proxy, qel_core::Endpoints endpoints,
                                              qel_core::AppConfig settings, std::string channel) {
  auto result = co_await qel_core::gql::chatters_gql(endpoints, settings, channel);
  if (!result) {
    const std::string error = result.error().to_string();
    boot_log("chatters err for " + channel + ": " + error);
    post_event(proxy, "chatters", {{"channel", channel}, {"error", error}});
    co_return;
  }
  boot_log("chatters ok for " + channel + ": total " + std::to_string(result->count));
  post_event(proxy, "chatters", chatters_json(channel, *result));
}

asio::awaitable<void> chatters_kick(ChannelContext ctx) {
  try {
    co_await sleep_for(ctx.times.chatters_delay);
  } catch (const std::exception&) {
    co_return;  // the runtime is shutting down
  }
  // Named first: GCC 12 mishandles temporaries built inside a co_await operand.
  auto fetch = fetch_and_push_chatters(std::move(ctx.proxy), std::move(ctx.endpoints), std::move(ctx.settings),
                                      std::move(ctx.channel));
  co_await std::move(fetch);
}

}  // namespace qel_app
