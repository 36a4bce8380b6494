// The GraphQL transport of the streaming service: the client flavours, the one POST in its
// anonymous and signed-in flavours, the process-wide device and session identifiers,
// transaction ids and the lenient integer reader used by the answer parsers.
//
// Every call builds its own HTTP client and drops it afterwards; no connection is reused between
// GraphQL calls. Both transports may run in many coroutines at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qel_core/config.hpp"
#include "qel_core/endpoints.hpp"
#include "qel_core/error.hpp"
#include "qel_core/http/client.hpp"
#include "qel_core/service/client_ids.hpp"

namespace qel_core::gql {

// Built-in client identifiers (shared with the REST client); each operation says which
// flavour it presents.
using service::MOBILE_CLIENT_ID;
using service::TV_CLIENT_ID;
using service::WEB_CLIENT_ID;
// "Client-Version" of signed-in requests.
inline constexpr std::string_view CLIENT_VERSION = "3b6d0c21-7e5f-4a98-b1c7-d2e09f64a3b5";
// The user agent of every GraphQL request (and of the watch-time requests).
inline constexpr std::string_view BROWSER_UA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

inline constexpr std::chrono::milliseconds kRequestTimeLimit{15000};
// Pause before the one retry of a signed-in request that got no answer.
inline constexpr std::chrono::milliseconds kRetryDelay{350};

// "<GraphQL host>/gql".
std::string gql_url(const Endpoints& endpoints);

// The two posts share every rule but those of their flavour:
// - a status outside 200..299: `Message` "gql <status> <reason>: <body>", the body made valid
//   UTF-8 and then cut to its first 200 bytes when it is longer and byte 200 starts a character
//   (`cut_body_200`);
// - unreadable body: `Http` error; a body that is not JSON: `Json` error.
// `time_limit` exists for tests; the program uses the default.

// One anonymous POST with "Client-Id" and the JSON body.
// - no answer, time-out: `Http` error (no retry);
// - an "errors" member is left to the caller.
boost::asio::awaitable<Result<nlohmann::json>> gql_post(const Endpoints& endpoints, std::string_view client_id,
                                                        const nlohmann::json& body,
                                                        std::chrono::milliseconds time_limit = kRequestTimeLimit);

// A POST on behalf of the signed-in viewer: "Client-Id", "Authorization: OAuth <token>",
// "Client-Session-Id", "Client-Version", "X-Device-Id", in that order.
// - no token in the settings: `Message` "no GQL/OAuth token", nothing sent;
// - no answer: one more attempt 350 ms later, then `Message` "http: <cause>";
// - a non-empty "errors" array: `Message` errors[0].message or "gql error".
boost::asio::awaitable<Result<nlohmann::json>> gql_post_oauth(const Endpoints& endpoints,
                                                              const config::AppConfig& settings,
                                                              std::string_view client_id, const nlohmann::json& body,
                                                              std::chrono::milliseconds time_limit = kRequestTimeLimit);

// An HTTP client of its own for one request with the browser's user agent, `time_limit` for the
// whole request and the endpoints' extra CA file.
Result<http::HttpClient> browser_client(boost::asio::any_io_executor ex, const Endpoints& endpoints,
                                        std::chrono::milliseconds time_limit);

// (device id, session id), computed from the clock on the first call of the process and the same
// ever after. The device id is the nanoseconds since 1970 in 32 lower-case hex digits; the session
// id its first 16 digits (sixteen "0" before the year 2554).
std::pair<std::string, std::string> session_ids();
// The pair for a given clock reading in nanoseconds since 1970 (1 when the clock is earlier).
std::pair<std::string, std::string> session_ids_from_nanos(std::uint64_t nanos);

// A UUID-shaped transaction id (8-4-4-4-12 lower-case hex, version digit 4) from the clock.
std::string generate_uuid();
// The same for a given clock reading in nanoseconds (12345678 stands for a clock before 1970).
std::string uuid_from_nanos(std::uint64_t nanos);

// A lenient signed 64-bit reader: a JSON integer that fits, or a text of an optional sign and
// digits that fits; 0 for everything else, including a missing member (nullptr).
std::int64_t json_i64(const nlohmann::json* value);
inline std::int64_t json_i64(const nlohmann::json& value) { return json_i64(&value); }
// The member `key` of `object` read the same way (0 when `object` is not an object).
std::int64_t json_i64(const nlohmann::json& object, std::string_view key);

// The failure a GraphQL answer reports: a non-empty "errors" array gives `Message` with the first
// entry's "message" text, or "gql error" when it has none; any other answer gives nothing.
std::optional<Error> answer_error(const nlohmann::json& answer);

// The status-failure body of either post: its first 200 bytes when it is longer and the cut
// falls between two characters, otherwise all of it.
std::string cut_body_200(std::string_view body);

}  // namespace qel_core::gql
