// The network worker's three inboxes behind one lock and one wake-up.
//
// The worker waits on page commands, the notes its own tasks hand back (a chat connect's result,
// a reconnect that came due, a step of the sign-in) and chat events at once. Waiting
// on three separate queues with a select would cancel two receives on every wake-up; a merged
// mailbox never loses an item to cancellation and lets the taker choose fairly: each take starts
// at a random inbox and goes round, so a flood on one cannot starve the others.
//
// Commands and notes are unbounded. Chat events are bounded (a chat session that
// outruns the worker waits for room), but `push_chat` can be told not to wait, for the few
// events that must never block their sender.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <variant>

namespace qel_app {

template <class Cmd, class Note, class Chat>
class Mailbox {
public:
  struct Closed {};
  using Item = std::variant<Cmd, Note, Chat, Closed>;

  Mailbox(boost::asio::any_io_executor ex, std::size_t chat_capacity)
      : chat_capacity_(chat_capacity), items_bell_(ex, 1), room_bell_(ex, 1) {}

  // False once the mailbox is closed.
  bool push_command(Cmd c) { return push(commands_, std::move(c)); }
  bool push_note(Note n) { return push(notes_, std::move(n)); }

  // Waits while the chat inbox is full. False once the mailbox is closed.
  boost::asio::awaitable<bool> push_chat(Chat e) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return false;
        if (chats_.size() < chat_capacity_) {
          chats_.push_back(std::move(e));
          // Another sender may be waiting and there may still be room: pass the wake-up on.
          if (waiting_senders_ > 0 && chats_.size() < chat_capacity_) ring(room_bell_);
          ring(items_bell_);
          co_return true;
        }
        ++waiting_senders_;
      }
      boost::system::error_code ec;
      co_await room_bell_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      std::lock_guard lock(mu_);
      --waiting_senders_;
      if (ec || closed_) co_return false;
    }
  }

  // Adds a chat event whatever the fill level: for the connect's own first events, which are
  // never made to wait (a connect must not stall on a full inbox).
  bool push_chat_now(Chat e) { return push(chats_, std::move(e)); }

  // Ends the mailbox: the taker gets Closed, waiting senders give up.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ring(items_bell_);
    ring(room_bell_);
  }

  // The next item, starting at a random inbox; Closed once closed and drained of nothing more.
  boost::asio::awaitable<Item> take() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (auto item = take_locked()) co_return std::move(*item);
        if (closed_) co_return Item{Closed{}};
      }
      boost::system::error_code ec;
      co_await items_bell_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }

  // A chat event if one is waiting, without waiting: lets a taker that is itself blocked on a
  // chat session drain what that session is trying to hand over.
  std::optional<Chat> try_take_chat() {
    std::lock_guard lock(mu_);
    if (chats_.empty()) return std::nullopt;
    Chat e = std::move(chats_.front());
    chats_.pop_front();
    if (waiting_senders_ > 0) ring(room_bell_);
    return e;
  }

  std::size_t chat_size() const {
    std::lock_guard lock(mu_);
    return chats_.size();
  }

private:
  using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  static void ring(Bell& bell) { bell.try_send(boost::system::error_code{}); }  // a full bell is already rung

  template <class Q, class T>
  bool push(Q& q, T&& v) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    q.push_back(std::forward<T>(v));
    ring(items_bell_);
    return true;
  }

  std::optional<Item> take_locked() {
    const int start = std::uniform_int_distribution<int>(0, 2)(rng_);
    for (int k = 0; k < 3; ++k) {
      switch ((start + k) % 3) {
        case 0:
          if (!commands_.empty()) return pop<0>(commands_);
          break;
        case 1:
          if (!notes_.empty()) return pop<1>(notes_);
          break;
        default:
          if (!chats_.empty()) {
            auto item = pop<2>(chats_);
            if (waiting_senders_ > 0) ring(room_bell_);
            return item;
          }
      }
    }
    return std::nullopt;
  }

  template <std::size_t I, class Q>
  static Item pop(Q& q) {
    Item item{std::in_place_index<I>, std::move(q.front())};
    q.pop_front();
    return item;
  }

  mutable std::mutex mu_;
  std::deque<Cmd> commands_;
  std::deque<Note> notes_;
  std::deque<Chat> chats_;
  std::size_t chat_capacity_;
  std::size_t waiting_senders_ = 0;
  bool closed_ = false;
  std::minstd_rand rng_{std::random_device{}()};
  Bell items_bell_;
  Bell room_bell_;
};

}  // namespace qel_app
