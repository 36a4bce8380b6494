// State the network worker shares with its tasks and the local server, each piece behind its
// own lock. A lock is held only for one copy, replacement or flag update, never two at once and
// never across a suspension point.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "qel_core/helix/badges.hpp"
#include "qel_core/emotes/index.hpp"
#include "qel_core/helix/chat.hpp"

namespace qel_app {

template <class T>
class Locked {
public:
  Locked() = default;
  explicit Locked(T v) : value_(std::move(v)) {}

  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }
  // Runs `f` on the value with the lock held; `f` must not wait.
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with_mut(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }

private:
  mutable std::mutex mu_;
  T value_{};
};

using SharedEmoteIndex = std::shared_ptr<Locked<qel_core::emotes::EmoteIndex>>;
using SharedBadgeIndex = std::shared_ptr<Locked<qel_core::helix::BadgeIndex>>;

// The emote picker's state: which of the open channel's locked emotes the viewer may use, and
// the categories last published (reused when only the unlock state changes).
struct PickerGate {
  Locked<bool> subscribed;
  Locked<bool> following;
  Locked<std::vector<qel_core::emotes::TwitchCategory>> categories;
};

// The signed-in user's emotes with their owners (owner id -> name, avatar URL).
struct UserEmotes {
  std::vector<qel_core::emotes::CachedEmote> emotes;
  qel_core::helix::OwnerMap owners;
};

}  // namespace qel_app
