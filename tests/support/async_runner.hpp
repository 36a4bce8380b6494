// Runs a coroutine to its end on a multi-threaded io_context, for tests.
//
// The coroutine, and every child it starts on its own executor (the awaitable operators' among
// them), runs on one strand of that context, as the worker's do in the program: no two of them
// ever run at once. The clients it uses keep their own strands on the context's threads.
//
//   qel_test::AsyncRunner rt;                       // declare before anything using its executor
//   auto client = HttpClient::create(rt.executor(), {}).value();
//   auto res = rt.run([&]() -> asio::awaitable<Result<Response>> { co_return co_await client.get(url); });
//
// `run` returns the coroutine's value, or throws std::runtime_error when it has not finished
// within the deadline (a hang becomes a clear failure, not a stuck test) or threw.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace qel_test {

template <class A>
struct awaitable_value;
template <class T, class E>
struct awaitable_value<boost::asio::awaitable<T, E>> {
  using type = T;
};

class AsyncRunner {
public:
  explicit AsyncRunner(int threads = 4) : threads_(threads) {}

  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }
  boost::asio::io_context& context() { return ctx_; }

  template <class F>
  auto run(F make, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    using T = typename awaitable_value<decltype(make())>::type;
    constexpr bool is_void = std::is_void_v<T>;
    using Slot = std::conditional_t<is_void, bool, T>;
    // Shared with the coroutine, so one left behind by a deadline never writes into a dead frame.
    struct State {
      std::optional<Slot> out;
      std::exception_ptr failure;
      std::atomic<bool> done{false};
    };
    auto st = std::make_shared<State>();
    ctx_.restart();
    boost::asio::co_spawn(
        boost::asio::make_strand(ctx_),
        [st, ctx = &ctx_, make = std::move(make)]() mutable -> boost::asio::awaitable<void> {
          try {
            if constexpr (is_void) {
              co_await make();
              st->out.emplace(true);
            } else {
              st->out.emplace(co_await make());
            }
          } catch (...) {
            st->failure = std::current_exception();
          }
          st->done = true;
          ctx->stop();
        },
        boost::asio::detached);
    auto guard = boost::asio::make_work_guard(ctx_);
    std::vector<std::thread> pool;
    for (int i = 1; i < threads_; ++i) pool.emplace_back([&] { ctx_.run_for(deadline); });
    ctx_.run_for(deadline);
    ctx_.stop();
    for (auto& t : pool) t.join();
    guard.reset();
    if (!st->done) throw std::runtime_error("coroutine did not finish before the deadline");
    if (st->failure) std::rethrow_exception(st->failure);
    if constexpr (!is_void) return std::move(*st->out);
  }

private:
  int threads_;
  boost::asio::io_context ctx_;
};

}  // namespace qel_test
