// What the signed-in viewer's account is asked: the user who owns the token, the channels that
// user follows and the viewer's own emote sets. Each question goes to REST first and to
// GraphQL when REST fails or gives nothing (the service refuses some REST answers to
// device-flow tokens), so it sits above both clients: the REST client gives the token, the
// endpoints and the time limit, and the GraphQL transport is asked with them.
//
// The caller keeps the Helix alive until each call has finished.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel_core/emotes/index.hpp"
#include "qel_core/error.hpp"
#include "qel_core/helix/chat.hpp"
#include "qel_core/helix/fwd.hpp"
#include "qel_core/helix/records.hpp"

namespace qel_core::account {

// Limits on following cursors: a service that keeps answering with new pages (or the same
// cursor) must not keep the viewer's list loading for ever.
inline constexpr int kMaxFollowPages = 100;
inline constexpr int kMaxFollowGqlPages = 10;

// The user who owns the token: REST first, the GraphQL "CurrentUser" query when that fails.
boost::asio::awaitable<Result<helix::User>> me(const helix::Helix& helix);

// The channels `user_id` follows, in the service's order, with their live state: REST pages
// and enrichment first, the GraphQL "FollowingPage" query when REST fails or gives nothing.
boost::asio::awaitable<Result<std::vector<FollowedChannel>>> followed(const helix::Helix& helix, std::string user_id);

// The signed-in viewer's own emote sets (GraphQL, mobile client flavour) and their owners.
boost::asio::awaitable<Result<std::pair<std::vector<emotes::CachedEmote>, helix::OwnerMap>>> user_emotes_with_owners(
    const helix::Helix& helix);

}  // namespace qel_core::account
