// How the worker's tasks wait and how they are started: a pause runs its course, and a task
// started through start_task that ends by an exception leaves one boot-log line with its name,
// and a task that ends normally leaves none.
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "boot_log.hpp"
#include "qel_app/tasks/task_common.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How a pause of `d` ended, run alone on one thread; with `cancel`, the task is cancelled once
// it waits: "done", or the exception's text.
std::string paused(std::chrono::milliseconds d, bool cancel) {
  asio::io_context io;
  asio::cancellation_signal stop;
  auto done = asio::co_spawn(io, qel_app::pause(d), asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  // Runs after the pause has started its wait: the context runs its handlers in order.
  if (cancel) asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
  io.run_for(10s);
  if (done.wait_for(0s) != std::future_status::ready) throw std::runtime_error("the pause did not end");
  try {
    done.get();
    return "done";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(TaskPause, RunsItsCourseOrEndsItsTaskWhenCancelled) {
  EXPECT_EQ(paused(1ms, false), "done");
  // Nothing in the worker cancels a task, but a wait cancelled all the same does not leave its
  // task waiting out the hour: it ends it by its exception, for start_task to name.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_NE(paused(1h, true), "done");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

asio::awaitable<void> fails_after_a_pause(std::string why) {
  co_await qel_app::pause(0ms);
  throw std::runtime_error(why);
}

asio::awaitable<void> ends_normally() {
  co_await qel_app::pause(0ms);
}

TEST(TaskStart, AFailedTaskIsLoggedOnceWithItsNameANormalEndNotAtAll) {
  qel_test::BootLog log;
  asio::io_context io;
  qel_app::start_task(io.get_executor(), "stream monitor of #foo", fails_after_a_pause("the cycle broke"));
  qel_app::start_task(io.get_executor(), "points farm of #foo", ends_normally());
  // A lambda's captures are read after its first suspension: start_task keeps the lambda alive.
  qel_app::start_task(io.get_executor(), "chat retry timer",
                      [why = std::string(40, 'x')]() -> asio::awaitable<void> {
                        co_await qel_app::pause(0ms);
                        throw std::runtime_error(why);
                      });
  qel_app::start_task(io.get_executor(), "sign-in", []() -> asio::awaitable<void> {
    co_await qel_app::pause(0ms);
    throw 7;
  });
  io.run_for(10s);

  EXPECT_EQ(log.count("stream monitor of #foo ended: the cycle broke"), 1u) << log.text();
  EXPECT_EQ(log.count("chat retry timer ended: " + std::string(40, 'x')), 1u) << log.text();
  EXPECT_EQ(log.count("sign-in ended: an exception that is not a std::exception"), 1u) << log.text();
  EXPECT_EQ(log.count("points farm"), 0u) << log.text();
  EXPECT_EQ(log.count("ended"), 3u) << log.text();
}

}  // namespace
