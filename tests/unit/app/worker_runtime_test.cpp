// The worker's runtime: no two of the worker's coroutines ever run at once, however many
// threads the runtime has. The awaitable operators (`&&`, `||`) rely on it: they install each
// child's cancellation handler while the child may already be finishing, so on a bare thread
// pool a child resumed on another thread races with its parent. Under ThreadSanitizer
// (scripts/sanitize tsan) this test also shows that race as a report.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "qel_app/worker/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Counts the coroutines running at this moment and keeps the highest count seen.
struct Overlap {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  void enter() {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() { --running; }
};

// A child as the emote loads have them: a little work between two waits on I/O (a timer
// that is already due completes through the reactor, on whichever thread runs it).
asio::awaitable<int> child(Overlap& o) {
  auto ex = co_await asio::this_coro::executor;
  for (int k = 0; k < 2; ++k) {
    o.enter();
    std::this_thread::yield();  // a moment in which another coroutine could run beside this one
    o.leave();
    asio::steady_timer due(ex, 0ms);
    co_await due.async_wait(asio::use_awaitable);
  }
  co_return 1;
}

TEST(WorkerRuntime, CoroutinesJoinedWithAndNeverRunAtOnce) {
  qel_app::WorkerRuntime rt(4);
  Overlap o;
  auto done = asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<int> {
        int sum = 0;
        for (int i = 0; i < 3000; ++i) {
          auto [a, b] = co_await (child(o) && child(o));
          sum += a + b;
        }
        co_return sum;
      },
      asio::use_future);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(done.get(), 6000);
  EXPECT_EQ(o.most.load(), 1) << "two of the worker's coroutines ran at the same time";
}

// A stopped runtime runs nothing more; gone, it lets go of what its waiting tasks held.
TEST(WorkerRuntime, StoppedAndGoneReleasesWaitingTasks) {
  auto rt = std::make_unique<qel_app::WorkerRuntime>(2);
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  std::promise<void> waiting;
  std::atomic<bool> resumed{false};
  asio::co_spawn(
      rt->executor(),
      [held = std::move(held), &waiting, &resumed]() -> asio::awaitable<void> {
        asio::steady_timer never(co_await asio::this_coro::executor, 1h);
        waiting.set_value();
        co_await never.async_wait(asio::use_awaitable);
        resumed = true;
      },
      asio::detached);
  ASSERT_EQ(waiting.get_future().wait_for(10s), std::future_status::ready);
  rt->stop();
  rt->stop();  // a second stop is harmless
  EXPECT_FALSE(watch.expired());
  rt.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(resumed);
}

}  // namespace
