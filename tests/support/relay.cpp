#include "relay.hpp"

#include <array>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace qel_test {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One direction of a carried connection. Its reader never stops reading, so a close is seen at
// once even while the path is silent; what it read waits in `held` until the path carries.
struct Leg {
  explicit Leg(asio::io_context& ctx) : wake(ctx) {}
  std::string held;
  bool ended = false;        // its source closed (or failed) after what is held
  asio::steady_timer wake;   // its writer waits on this; cancelled when there is news
};

struct Pair {
  Pair(asio::io_context& ctx, tcp::socket c) : client(std::move(c)), upstream(ctx), up(ctx), down(ctx) {}
  tcp::socket client;
  tcp::socket upstream;
  Leg up;    // client to upstream
  Leg down;  // upstream to client
  bool client_gone = false;  // counted as no longer open
  bool closed = false;
};

}  // namespace

// The relay's coroutines refer to it by plain pointer: they never outlive it, since its
// destructor stops the thread and the context then destroys what is still pending.
struct Relay::Impl {
  explicit Impl(std::uint16_t target) : target_port(target), acceptor(ctx) {}

  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::uint16_t target_port;  // ctx thread only, once running
  tcp::acceptor acceptor;
  std::atomic<std::uint16_t> port{0};
  std::atomic<Mode> mode{Mode::Pass};
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> open{0};
  std::chrono::milliseconds next_delay{0};  // ctx thread only
  std::size_t refuse_after = 0;             // ctx thread only; 0: never of itself
  std::vector<std::shared_ptr<Pair>> pairs;  // ctx thread only
  std::thread thread;

  void listen() {
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port.load());
    acceptor.open(at.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(ctx, accept_loop(this), asio::detached);
  }

  void client_gone(Pair& p) {
    if (p.client_gone) return;
    p.client_gone = true;
    --open;
  }

  void close(Pair& p) {
    if (p.closed) return;
    p.closed = true;
    client_gone(p);
    error_code ignored;
    p.client.close(ignored);
    p.upstream.close(ignored);
    p.up.wake.cancel();
    p.down.wake.cancel();
  }

  bool carrying() const { return mode.load() != Mode::Silent; }

  static asio::awaitable<void> accept_loop(Impl* self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor.async_accept(kTuple);
      if (ec) co_return;  // closed: refusing
      ++self->accepted;
      ++self->open;
      auto pair = std::make_shared<Pair>(self->ctx, std::move(socket));
      self->pairs.push_back(pair);
      const auto delay = std::exchange(self->next_delay, std::chrono::milliseconds(0));
      if (delay.count() > 0 || self->mode.load() == Mode::Pass) {
        asio::co_spawn(self->ctx, carry(self, pair, delay), asio::detached);
      } else {
        asio::co_spawn(self->ctx, hold(self, pair), asio::detached);
      }
      if (self->refuse_after != 0 && self->accepted.load() >= self->refuse_after) {
        self->refuse_after = 0;
        self->mode = Mode::Refuse;
        error_code ignored;
        self->acceptor.close(ignored);
      }
    }
  }

  // Accepted and never forwarded: reads (and drops) only to see when the client goes away.
  static asio::awaitable<void> hold(Impl* self, std::shared_ptr<Pair> p) {
    std::array<char, 4096> buf{};
    for (;;) {
      auto [ec, n] = co_await p->client.async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
    }
    self->close(*p);
  }

  static asio::awaitable<void> carry(Impl* self, std::shared_ptr<Pair> p, std::chrono::milliseconds delay) {
    asio::co_spawn(self->ctx, read_leg(self, p, true), asio::detached);
    if (delay.count() > 0) {
      asio::steady_timer t(self->ctx, delay);
      co_await t.async_wait(kTuple);
      if (p->closed) co_return;
    }
    auto [ec] = co_await p->upstream.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), self->target_port), kTuple);
    if (ec || p->closed) {
      self->close(*p);
      co_return;
    }
    asio::co_spawn(self->ctx, read_leg(self, p, false), asio::detached);
    asio::co_spawn(self->ctx, write_leg(self, p, true), asio::detached);
    asio::co_spawn(self->ctx, write_leg(self, p, false), asio::detached);
  }

  static asio::awaitable<void> read_leg(Impl* self, std::shared_ptr<Pair> p, bool up) {
    std::array<char, 16384> buf{};
    tcp::socket& from = up ? p->client : p->upstream;
    Leg& leg = up ? p->up : p->down;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
      if (p->closed) co_return;
      leg.held.append(buf.data(), n);
      if (ec) {
        leg.ended = true;
        if (up) self->client_gone(*p);
        leg.wake.cancel();
        co_return;
      }
      leg.wake.cancel();
    }
  }

  // Delivers what its leg read, while the path carries; once the leg's source has ended and
  // all it sent is delivered, the connection is closed both ways.
  static asio::awaitable<void> write_leg(Impl* self, std::shared_ptr<Pair> p, bool up) {
    tcp::socket& to = up ? p->upstream : p->client;
    Leg& leg = up ? p->up : p->down;
    for (;;) {
      if (p->closed) co_return;
      if (self->carrying() && !leg.held.empty()) {
        std::string out;
        out.swap(leg.held);
        auto [ec, w] = co_await asio::async_write(to, asio::buffer(out), kTuple);
        if (ec) {
          self->close(*p);
          co_return;
        }
        continue;
      }
      if (self->carrying() && leg.ended) {
        self->close(*p);
        co_return;
      }
      leg.wake.expires_at(asio::steady_timer::time_point::max());
      co_await leg.wake.async_wait(kTuple);
    }
  }

  void wake_all() {
    for (auto& p : pairs) {
      p->up.wake.cancel();
      p->down.wake.cancel();
    }
  }

  // Runs `f` on the relay's thread and waits for it.
  template <class F>
  void run(F f) {
    std::promise<void> done;
    asio::post(ctx, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
};

Relay::Relay(std::uint16_t target_port, Mode mode) : impl_(std::make_unique<Impl>(target_port)) {
  impl_->mode = mode;
  impl_->thread = std::thread([impl = impl_.get()] { impl->ctx.run(); });
  impl_->run([this, mode] {
    impl_->listen();
    if (mode == Mode::Refuse) impl_->acceptor.close();
  });
}

Relay::~Relay() {
  impl_->run([this] {
    error_code ignored;
    impl_->acceptor.close(ignored);
    for (auto& p : impl_->pairs) impl_->close(*p);
    impl_->pairs.clear();
  });
  impl_->work.reset();
  impl_->ctx.stop();
  impl_->thread.join();
}

std::uint16_t Relay::port() const { return impl_->port.load(); }

void Relay::set_mode(Mode mode) {
  impl_->run([this, mode] {
    const Mode was = impl_->mode.exchange(mode);
    if (mode == Mode::Refuse && was != Mode::Refuse) {
      error_code ignored;
      impl_->acceptor.close(ignored);
    } else if (mode != Mode::Refuse && was == Mode::Refuse) {
      impl_->listen();  // the same port again
    }
    if (was == Mode::Silent && mode != Mode::Silent) impl_->wake_all();
  });
}

void Relay::set_target(std::uint16_t target_port) {
  impl_->run([this, target_port] { impl_->target_port = target_port; });
}

void Relay::delay_next(std::chrono::milliseconds delay) {
  impl_->run([this, delay] { impl_->next_delay = delay; });
}

void Relay::refuse_after(std::size_t n) {
  impl_->run([this, n] { impl_->refuse_after = n; });
}

std::size_t Relay::accepted() const { return impl_->accepted.load(); }
std::size_t Relay::open() const { return impl_->open.load(); }

namespace {

template <class Pred>
bool poll(Pred pred, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

bool Relay::wait_accepted(std::size_t n, std::chrono::milliseconds deadline) const {
  return poll([&] { return accepted() >= n; }, deadline);
}

bool Relay::wait_open_at_most(std::size_t n, std::chrono::milliseconds deadline) const {
  return poll([&] { return open() <= n; }, deadline);
}

}  // namespace qel_test
