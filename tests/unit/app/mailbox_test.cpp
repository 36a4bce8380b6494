#include "qel_app/worker/mailbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using Box = qel_app::Mailbox<std::string, int, long>;

template <class T>
T run_sync(asio::io_context& io, asio::awaitable<T> aw) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  io.restart();
  return std::move(*out);
}

TEST(Mailbox, EveryItemArrivesOnceAndInOrderPerInbox) {
  asio::io_context io;
  Box box(io.get_executor(), 256);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(box.push_command("c" + std::to_string(i)));
    ASSERT_TRUE(box.push_note(i));
    ASSERT_TRUE(box.push_chat_now(i));
  }
  int next_cmd = 0, next_note = 0, next_chat = 0;
  std::set<std::size_t> first_kinds;
  for (int k = 0; k < 150; ++k) {
    Box::Item item = run_sync(io, box.take());
    if (k < 30) first_kinds.insert(item.index());
    if (auto* c = std::get_if<0>(&item)) EXPECT_EQ(*c, "c" + std::to_string(next_cmd++));
    else if (auto* r = std::get_if<1>(&item)) EXPECT_EQ(*r, next_note++);
    else if (auto* e = std::get_if<2>(&item)) EXPECT_EQ(*e, next_chat++);
    else FAIL() << "closed too early";
  }
  EXPECT_EQ(next_cmd + next_note + next_chat, 150);
  // The random start means no inbox waits for another to drain.
  EXPECT_EQ(first_kinds.size(), 3u);
  box.close();
  EXPECT_EQ(run_sync(io, box.take()).index(), 3u);
  EXPECT_FALSE(box.push_command("late"));
}

TEST(Mailbox, TakerWakesForAnItemPostedFromAnotherThread) {
  asio::thread_pool pool(2);
  Box box(pool.get_executor(), 4);
  std::promise<std::string> got;
  asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
    auto item = co_await box.take();
    got.set_value(std::get<0>(item));
  }, asio::detached);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the taker go to sleep first
  box.push_command("hello");
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), "hello");
  pool.join();
}

TEST(Mailbox, FullChatInboxHoldsSendersUntilTheTakerMakesRoom) {
  asio::thread_pool pool(4);
  Box box(pool.get_executor(), 2);
  std::atomic<int> pushed{0};
  // Three senders, five events each, into an inbox of two.
  for (int s = 0; s < 3; ++s) {
    asio::co_spawn(pool, [&, s]() -> asio::awaitable<void> {
      for (int i = 0; i < 5; ++i) {
        if (co_await box.push_chat(s * 100 + i)) ++pushed;
      }
    }, asio::detached);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (box.chat_size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(box.chat_size(), 2u);
  EXPECT_LE(pushed.load(), 2);

  std::promise<int> taken;
  asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
    int n = 0;
    while (n < 15) {
      auto item = co_await box.take();
      if (std::holds_alternative<long>(item)) ++n;
    }
    taken.set_value(n);
  }, asio::detached);
  auto f = taken.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "a sender was left waiting";
  EXPECT_EQ(f.get(), 15);
  pool.join();
  EXPECT_EQ(pushed.load(), 15);
}

TEST(Mailbox, CloseReleasesWaitingSenders) {
  asio::thread_pool pool(2);
  Box box(pool.get_executor(), 1);
  ASSERT_TRUE(box.push_chat_now(1));
  std::promise<bool> result;
  asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
    result.set_value(co_await box.push_chat(2));
  }, asio::detached);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  box.close();
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(f.get());
  pool.join();
}

}  // namespace
