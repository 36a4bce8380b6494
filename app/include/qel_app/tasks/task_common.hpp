// What the channel tasks and the worker's other tasks share: the pauses they keep, how they
// wait and how they are started.
#pragma once

#include <chrono>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qel_app {

// The followed channels' fetch: the pause after failed attempt n is n times this (0.6 s, then
// 1.2 s).
inline constexpr std::chrono::milliseconds kFollowsPauseStep{600};

// Pauses and request limits of the channel tasks and the worker's other tasks; only tests
// shorten them.
struct ChannelTaskTimes {
  std::chrono::milliseconds monitor_cycle{20'000};
  std::chrono::milliseconds history_delay{800};
  std::chrono::milliseconds chatters_delay{500};
  std::chrono::milliseconds follows_pause_step = kFollowsPauseStep;
  // What one second of the sign-in's polling interval (the service's own figure) lasts.
  std::chrono::milliseconds auth_interval_unit{1000};
  // The channel-points task: one cycle, the least time between two watch-time reports, and how
  // long ago the last report counts as made when the task starts.
  std::chrono::milliseconds points_cycle{20'000};
  std::chrono::milliseconds watch_every{55'000};
  std::chrono::milliseconds watch_head_start{50'000};
  // Reconnecting a dropped chat: the first pause, the longest one, and how long a connection
  // must have stayed up for the next drop to start again from the first pause.
  std::chrono::milliseconds chat_retry_first{2'000};
  std::chrono::milliseconds chat_retry_max{60'000};
  std::chrono::milliseconds chat_stable_after{30'000};
  // One chat connect, from resolving the host to the server's welcome; how long a connection
  // may stay quiet before the client asks with a PING; how long that PING may go unanswered
  // before the connection counts as dropped.
  std::chrono::milliseconds chat_connect_limit{15'000};
  std::chrono::milliseconds chat_ping_idle{60'000};
  std::chrono::milliseconds chat_ping_timeout{10'000};
  // The whole-request limits of the tasks' requests to the outside services: one REST or
  // GraphQL request (the core's own figure), the playback token, each of the third-party emote
  // services' four lists, and the chat history (the shared HTTP client's own limit). A service
  // that takes the connection and then says nothing is given up at these.
  std::chrono::milliseconds request_limit{15'000};
  std::chrono::milliseconds playback_token_limit{60'000};
  std::chrono::milliseconds third_party_limit{3'000};
  std::chrono::milliseconds history_limit{20'000};
  // Each of the sign-in's two requests to the OAuth host, the device code and the token (the
  // core's own figure, which is the shared client's).
  std::chrono::milliseconds auth_request_limit{20'000};
};

// Waits `d` on the calling coroutine's executor. Nothing cuts a task's pause short: the
// worker never cancels its tasks (a channel's tasks see their channel gone after the pause and
// end themselves), and a runtime that stops destroys its waiting tasks rather than resuming
// them. A wait that fails all the same (a cancellation asked of the task by whoever spawned it)
// ends the task by its exception, which start_task names in the boot log.
boost::asio::awaitable<void> pause(std::chrono::milliseconds d);

// Starts `task` on `ex` as a task of its own, named `name` ("stream monitor of #foo"). A task
// that ends by an exception leaves one boot-log line, "<name> ended: <what>"; a normal end
// leaves none: each task logs its own outcome, and a line per finished task would grow the log
// with every fetch and every channel opened. A task still waiting when the runtime is destroyed
// is destroyed with it, and leaves nothing either.
void start_task(const boost::asio::any_io_executor& ex, std::string name, boost::asio::awaitable<void> task);

// The same for a coroutine lambda: it is kept for as long as its coroutine runs, which reads
// its captures from it.
template <class F>
  requires std::is_invocable_r_v<boost::asio::awaitable<void>, F&>
void start_task(const boost::asio::any_io_executor& ex, std::string name, F make) {
  start_task(ex, std::move(name), [](F kept) -> boost::asio::awaitable<void> { co_await kept(); }(std::move(make)));
}

}  // namespace qel_app
