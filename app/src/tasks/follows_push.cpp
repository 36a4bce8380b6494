/*
 * Sends the page the viewer's followed channels, trying a limited number of times. Each attempt
 * looks up the viewer first, because the follow list is requested by that id, and the first
 * attempt in which both calls succeed posts the list and ends the task. If none does, a single
 * failure event carries the last error.
 */
#include "qel_app/tasks/follows_push.hpp"

#include <string>
#include <utility>

#include "qel_app/page/bridge.hpp"
#include "qel_app/page/presenters.hpp"
#include "qel_app/tasks/task_common.hpp"
#include "qel_app/base/boot_log.hpp"
#include "qel_core/account/viewer.hpp"
#include "qel_core/helix/client.hpp"

namespace qel_app {

namespace asio = boost::asio;
using nlohmann::json;

json follows_json(const qel_core::helix::User& user, const std::vector<qel_core::FollowedChannel>& channels) {
  json items = json::array();
  for (const auto& ch : channels) items.push_back(follow_json(ch));
  return {
      {"channels", std::move(items)},
      {"count", channels.size()},
      {"user", {{"displayName", user.display_name}, {"profileImageUrl", user.profile_image_url}}},
  };
}

// A count of 0 also fits a viewer who follows nobody; the error key and the null user mark the
// failure.
json follows_failure_json(const std::string& error) {
  return {{"channels", json::array()}, {"count", 0}, {"error", error}, {"user", nullptr}};
}

asio::awaitable<void> push_follows(std::shared_ptr<const qel_core::helix::Helix> helix, UiProxy proxy,
                                   std::chrono::milliseconds pause_step) {
  boot_log("push_follows started");
  std::string last_error;
  for (int attempt = 1; attempt <= kFollowsAttempts; ++attempt) {
    auto me = co_await qel_core::account::me(*helix);
    if (!me) {
      last_error = "me err: " + me.error().to_string();
    } else {
      boot_log("push_follows me ok: " + me->display_name);
      auto followed = co_await qel_core::account::followed(*helix, me->id);
      if (followed) {
        boot_log("push_follows followed ok: " + std::to_string(followed->size()) + " channels");
        post_event(proxy, "follows", follows_json(*me, *followed));
        co_return;
      }
      last_error = "followed err: " + followed.error().to_string();
    }
    boot_log("push_follows attempt " + std::to_string(attempt) + " " + last_error);
    if (attempt == kFollowsAttempts) break;
    // The wait grows with the attempt number: a step of 2 s gives 2 s after the first failure and
    // 4 s after the second, if attempts remain.
    co_await pause(pause_step * attempt);
  }
  post_event(proxy, "follows", follows_failure_json(last_error));
}

}  // namespace qel_app
