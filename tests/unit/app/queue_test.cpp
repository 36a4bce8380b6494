/*
 * Checks two channels whose sending and receiving halves are made together: an unbounded queue
 * read by a coroutine, and a one-port hand-over read by a blocking wait with a time limit. The
 * queue tests run a draining coroutine that collects items until the queue ends, so its future
 * becomes ready only once the senders are gone. The port tests tell three outcomes apart: a port,
 * a sender that left, and a wait that ran out. Which halves are still alive at each step decides
 * the expected result.
 */
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "qel_app/base/queue.hpp"

namespace {

namespace asio = boost::asio;
using qel_app::PortSlot;
using Queue = qel_app::UnboundedQueue<int>;

// Takes the receiver by value so the coroutine frame owns it across suspensions; the first empty
// optional ends the loop.
asio::awaitable<std::vector<int>> drain(Queue::Receiver rx) {
  std::vector<int> got;
  while (auto v = co_await rx.async_receive()) got.push_back(*v);
  co_return got;
}

TEST(UnboundedQueue, DeliversInOrderAndEndsWhenTheLastSenderGoes) {
  asio::thread_pool pool(4);
  auto [tx, rx] = Queue::make();
  auto done = asio::co_spawn(pool, drain(std::move(rx)), asio::use_future);
  auto second = tx;  // a copy keeps the queue open
  std::thread t([tx = std::move(tx)] {
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(i));
  });
  t.join();
  // The copy in second is still alive, so the drain must still be waiting although all 10000 items
  // were sent.
  ASSERT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  second.send(10000);
  // Item 10000 was sent just before this reset and must still arrive, which makes 10001 items, 0
  // to 10000.
  second.reset();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto got = done.get();
  ASSERT_EQ(got.size(), 10001u);
  for (int i = 0; i <= 10000; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

TEST(UnboundedQueue, ItemsSentBeforeTheReceiverWaitsAreKept) {
  asio::io_context io;
  auto [tx, rx] = Queue::make();
  tx.send(1);
  tx.send(2);
  tx.reset();
  auto done = asio::co_spawn(io, drain(std::move(rx)), asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), (std::vector<int>{1, 2}));
}

TEST(UnboundedQueue, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = Queue::make();
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
  // A default-made sender belongs to no queue, and its send reports false too.
  Queue::Sender empty;
  EXPECT_FALSE(empty.send(3));
}

TEST(PortSlot, HandsOverThePort) {
  auto [tx, rx] = PortSlot::make();
  std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(4242)); });
  auto port = rx.recv_timeout(std::chrono::seconds(10));
  t.join();
  ASSERT_TRUE(port) << port.error();
  EXPECT_EQ(*port, 4242);
}

TEST(PortSlot, SenderGoneFailsAtOnce) {
  auto [tx, rx] = PortSlot::make();
  const auto start = std::chrono::steady_clock::now();
  std::thread t([tx = std::move(tx)]() mutable { tx.drop(); });
  auto port = rx.recv_timeout(std::chrono::seconds(30));
  // Join before the assertions: a failed ASSERT returns at once, and destroying a joinable
  // std::thread terminates the program.
  t.join();
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().to_string(), "channel is empty and sending half is closed");
  // The bound lies below the 30-second limit, so a receiver that slept out its whole wait would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(PortSlot, NoPortInTimeIsATimeOut) {
  auto [tx, rx] = PortSlot::make();
  auto port = rx.recv_timeout(std::chrono::milliseconds(30));
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().to_string(), "timed out waiting on channel");
  { auto r = std::move(rx); }
  EXPECT_FALSE(tx.send(1));  // the UI thread gave up: the worker's send fails quietly
}

}  // namespace
