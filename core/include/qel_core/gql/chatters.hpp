// Who is in a channel's chat: the chatter count and the logins by role, asked of the service's
// GraphQL endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qel_core/config.hpp"
#include "qel_core/endpoints.hpp"
#include "qel_core/error.hpp"
#include "qel_core/gql/transport.hpp"

namespace qel_core::gql {

struct ChattersResult {
  std::int64_t count = 0;  // as the service reports it; 0 when absent
  std::vector<std::string> broadcasters;
  std::vector<std::string> moderators;
  std::vector<std::string> vips;
  std::vector<std::string> viewers;

  bool operator==(const ChattersResult&) const = default;
};

// The CommunityTab query body for a login (already normalised).
nlohmann::json chatters_body(std::string_view login);

// Reads a CommunityTab answer leniently: a missing step on the way to "chatters" (a null user
// included) gives the empty result; list elements without a text "login" are skipped.
ChattersResult parse_chatters(const nlohmann::json& answer);

// The chatters of `channel` (trimmed, leading '#' removed, lower-cased; an empty name gives
// the empty result without a request). Asked with the mobile client flavour, on the viewer's
// behalf first and anonymously when that fails for any reason; only the anonymous attempt's
// error is returned.
boost::asio::awaitable<Result<ChattersResult>> chatters_gql(const Endpoints& endpoints, const AppConfig& settings,
                                                            std::string channel,
                                                            std::chrono::milliseconds time_limit = kRequestTimeLimit);

}  // namespace qel_core::gql
