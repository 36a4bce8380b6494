// The viewer's followed channels, loaded and sent to the page as "follows".
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qel_app/page/ui_event.hpp"
#include "qel_app/tasks/task_common.hpp"
#include "qel_core/helix/fwd.hpp"
#include "qel_core/helix/records.hpp"

namespace qel_app {

inline constexpr int kFollowsAttempts = 3;

// The "follows" payloads: the list with its user, or the empty list with the last error.
nlohmann::json follows_json(const qel_core::helix::User& user,
                            const std::vector<qel_core::FollowedChannel>& channels);
nlohmann::json follows_failure_json(const std::string& error);

// Loads the token's own user and the channels that user follows, in up to three attempts
// (each from the user on) with growing pauses between them, and always ends with exactly one
// "follows": the list on success, an empty list with the last failure's text otherwise.
// `pause_step` exists for tests; the program uses the default.
boost::asio::awaitable<void> push_follows(std::shared_ptr<const qel_core::helix::Helix> helix, UiProxy proxy,
                                          std::chrono::milliseconds pause_step = kFollowsPauseStep);

}  // namespace qel_app
