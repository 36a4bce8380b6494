// The worker's run-wide cache of what does not depend on the open channel: the global badges
// and emotes, and the signed-in viewer with the viewer's own emote sets. The channel's emote
// load reads it and fills what is missing; a signed-in start fills it ahead.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "qel_app/base/shared_state.hpp"
#include "qel_core/emotes/index.hpp"
#include "qel_core/helix/badges.hpp"
#include "qel_core/helix/records.hpp"

namespace qel_app {

// Run-wide values that do not depend on the channel. No slot is emptied again once filled.
struct SharedEmoteCache {
  // Moves whenever the viewer changes (sign-in, sign-out): a fetch started for the previous
  // viewer stores nothing about the viewer when it finishes.
  std::atomic<std::uint64_t> account{0};
  Locked<std::optional<qel_core::helix::BadgeIndex>> global_badges;
  Locked<std::optional<std::vector<qel_core::emotes::CachedEmote>>> global_emotes;
  Locked<std::optional<UserEmotes>> user_emotes;
  Locked<std::optional<qel_core::helix::User>> me;
};

}  // namespace qel_app
