#include "qel_app/tasks/task_common.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel_app/base/boot_log.hpp"
#include "qel_core/emotes/load.hpp"
#include "qel_core/gql/device_auth.hpp"
#include "qel_core/gql/playback.hpp"
#include "qel_core/gql/transport.hpp"
#include "qel_core/helix/client.hpp"
#include "qel_core/http/client.hpp"

namespace qel_app {

// The program's limits are the core's own; only tests pass shorter ones.
static_assert(ChannelTaskTimes{}.request_limit == qel_core::helix::kRequestTimeLimit);
static_assert(ChannelTaskTimes{}.request_limit == qel_core::gql::kRequestTimeLimit);
static_assert(ChannelTaskTimes{}.playback_token_limit == qel_core::gql::kPlaybackTokenTimeout);
static_assert(ChannelTaskTimes{}.third_party_limit == std::chrono::seconds(qel_core::emotes::kThirdPartyLimitSeconds));
// The sign-in's two requests and the history go through the shared client with limits of
// their own, so that tests can shorten them; shipped, they wait what every request of that
// client waits.
static_assert(ChannelTaskTimes{}.auth_request_limit == qel_core::gql::kDeviceAuthTimeLimit);
static_assert(ChannelTaskTimes{}.history_limit == qel_core::http::kSharedClientTimeLimit);

boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

void start_task(const boost::asio::any_io_executor& ex, std::string name, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(ex, std::move(task), [name = std::move(name)](const std::exception_ptr& failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      boot_log(name + " ended: " + e.what());
    } catch (...) {
      boot_log(name + " ended: an exception that is not a std::exception");
    }
  });
}

}  // namespace qel_app
