// Queues between the program's threads.
//
// `UnboundedQueue<T>`: many senders on any thread, one receiver that awaits on an Asio executor.
// Sending never blocks and fails only once the queue is closed. The queue closes for the
// receiver when the last sender handle is gone (or `close()` is called); it closes for the
// senders when the receiver is gone. Items sent from one thread arrive in that order.
//
// `PortSlot`: the one-slot hand-over of the local server's port from the worker thread to the
// UI thread, which waits for it with a time limit and no event loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel_core/error.hpp"

namespace qel_app {

namespace detail {

template <class T>
struct QueueState {
  using Handler = boost::asio::any_completion_handler<void(std::optional<T>)>;

  std::mutex mu;
  std::deque<T> items;
  bool closed = false;  // no more items will be accepted
  std::optional<Handler> waiter;
  std::optional<boost::asio::any_io_executor> waiter_work;  // keeps the waiter's executor alive

  // Completes a pending receive with `v`; called with `mu` held, the completion runs later on
  // the waiter's own executor so no lock is held while user code runs.
  void complete_waiter_locked(std::optional<T> v) {
    if (!waiter) return;
    Handler h = std::move(*waiter);
    waiter.reset();
    boost::asio::any_io_executor work = std::move(*waiter_work);
    waiter_work.reset();
    boost::asio::post(work, [h = std::move(h), v = std::move(v)]() mutable {
      std::move(h)(std::move(v));
    });
  }

  void close() {
    std::lock_guard lk(mu);
    if (closed) return;
    closed = true;
    if (waiter && items.empty()) complete_waiter_locked(std::nullopt);
  }
};

// Closes the queue when the last sender copy is destroyed.
template <class T>
struct SenderToken {
  std::shared_ptr<QueueState<T>> state;
  explicit SenderToken(std::shared_ptr<QueueState<T>> s) : state(std::move(s)) {}
  ~SenderToken() { state->close(); }
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
};

}  // namespace detail

template <class T>
class UnboundedQueue {
public:
  class Sender {
  public:
    Sender() = default;
    // Queues `v`; false (and `v` is dropped) when the queue is closed.
    bool send(T v) const {
      if (!token_) return false;
      auto& st = *token_->state;
      std::lock_guard lk(st.mu);
      if (st.closed) return false;
      if (st.waiter && st.items.empty()) {
        st.complete_waiter_locked(std::move(v));
      } else {
        st.items.push_back(std::move(v));
      }
      return true;
    }
    explicit operator bool() const { return token_ != nullptr; }
    // Drops this handle; the queue closes when it was the last one.
    void reset() { token_.reset(); }

  private:
    friend class UnboundedQueue;
    explicit Sender(std::shared_ptr<detail::SenderToken<T>> t) : token_(std::move(t)) {}
    std::shared_ptr<detail::SenderToken<T>> token_;
  };

  class Receiver {
  public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        shut();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { shut(); }

    // The next item, or nothing once the queue is closed and drained. One receive at a time.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_receive(Token&& token = {}) {
      return boost::asio::async_initiate<Token, void(std::optional<T>)>(
          [st = state_](auto handler) {
            auto work = boost::asio::prefer(
                boost::asio::get_associated_executor(handler, boost::asio::system_executor()),
                boost::asio::execution::outstanding_work.tracked);
            std::lock_guard lk(st->mu);
            st->waiter.emplace(std::move(handler));
            st->waiter_work.emplace(std::move(work));
            if (!st->items.empty()) {
              T v = std::move(st->items.front());
              st->items.pop_front();
              st->complete_waiter_locked(std::move(v));
            } else if (st->closed) {
              st->complete_waiter_locked(std::nullopt);
            }
          },
          token);
    }

    // Takes an item without waiting, if one is there.
    std::optional<T> try_receive() {
      std::lock_guard lk(state_->mu);
      if (state_->items.empty()) return std::nullopt;
      T v = std::move(state_->items.front());
      state_->items.pop_front();
      return v;
    }

  private:
    friend class UnboundedQueue;
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
    void shut() {
      if (!state_) return;
      state_->close();
      std::lock_guard lk(state_->mu);
      state_->items.clear();
    }
    std::shared_ptr<detail::QueueState<T>> state_;
  };

  // A new queue: one sender (copy it for more) and its receiver.
  static std::pair<Sender, Receiver> make() {
    auto st = std::make_shared<detail::QueueState<T>>();
    return {Sender(std::make_shared<detail::SenderToken<T>>(st)), Receiver(st)};
  }
};

// The one-slot, blocking port hand-over of start-up.
class PortSlot {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::uint16_t> port;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

public:
  class Sender {
  public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() { drop(); }
    // Hands over the port; false when the receiver is gone or a port was already sent.
    bool send(std::uint16_t port);
    void drop();

  private:
    friend class PortSlot;
    explicit Sender(std::shared_ptr<State> s) : st_(std::move(s)) {}
    std::shared_ptr<State> st_;
  };

  class Receiver {
  public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver();
    // Waits at most `limit`. Errors: "timed out waiting on channel", or at once when the
    // sender went away without sending, "channel is empty and sending half is closed".
    qel_core::Result<std::uint16_t> recv_timeout(std::chrono::milliseconds limit);

  private:
    friend class PortSlot;
    explicit Receiver(std::shared_ptr<State> s) : st_(std::move(s)) {}
    std::shared_ptr<State> st_;
  };

  static std::pair<Sender, Receiver> make();
};

}  // namespace qel_app
