#include "qel_app/tasks/task_common.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel_app/page/bridge.hpp"

namespace qel_app {

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

bool post_if_current(const GenerationCheck& still_open, const UiProxy& proxy, PageEvent name,
                     const nlohmann::json& payload) {
  if (!still_open.current()) return false;
  post_event(proxy, name, payload);
  return true;
}

}  // namespace qel_app
