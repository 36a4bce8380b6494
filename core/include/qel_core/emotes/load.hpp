// Loading the BTTV and 7TV emotes of one channel: four requests at once, each limited to three
// seconds, so a slow or broken provider costs the channel at most about three seconds.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qel_core/emotes/index.hpp"
#include "qel_core/endpoints.hpp"
#include "qel_core/error.hpp"
#include "qel_core/http/client.hpp"

namespace qel_core::emotes {

inline constexpr int kThirdPartyLimitSeconds = 3;

// GET and parse one JSON answer. An error status (400 to 599) is an `Http` error; the body is
// decoded leniently as UTF-8 before parsing.
boost::asio::awaitable<Result<nlohmann::json>> fetch_json(http::HttpClient& client, std::string url);

// As fetch_json, or `Message` "timeout fetching <url>" when the limit passes first.
boost::asio::awaitable<Result<nlohmann::json>> fetch_json_timeout(http::HttpClient& client, std::string url,
                                                                  int limit_seconds);
boost::asio::awaitable<Result<nlohmann::json>> fetch_json_timeout(http::HttpClient& client, std::string url,
                                                                  std::chrono::milliseconds limit);

// The four lists, in the order they are merged, by the names the failures give them.
inline constexpr const char* kThirdPartyLists[4] = {"bttv global", "bttv channel", "7tv global", "7tv channel"};

// The BTTV and 7TV emotes of the channel with this room id (global ones too); a source that
// fails or is later than `limit` is left out, and when `failures` is given it gets one
// "<list>: <error>" for each such source, in the lists' order. The Twitch map of the result is
// empty.
boost::asio::awaitable<EmoteIndex> load_third_party(
    http::HttpClient client, std::string room_id, Endpoints endpoints,
    std::chrono::milliseconds limit = std::chrono::seconds(kThirdPartyLimitSeconds),
    std::vector<std::string>* failures = nullptr);

}  // namespace qel_core::emotes
