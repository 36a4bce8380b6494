// Watch-time reports: "minute-watched" events posted to the service's telemetry endpoint.
//
// The endpoint's address is not built in. The channel's web page names a settings script on one
// of two hosts of the service, and that script names the endpoint as "spade_url". Both
// operations build their own HTTP client for the one call (desktop-browser user agent, no token,
// no client id), keep nothing between calls and report failures as Errors without logging them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qel_core/endpoints.hpp"
#include "qel_core/error.hpp"

namespace qel_core::gql {

inline constexpr std::chrono::milliseconds kSpadeLookupTimeLimit{20000};
inline constexpr std::chrono::milliseconds kMinuteWatchedTimeLimit{15000};

// Finds the telemetry URL: the channel page (website root + "/" + login), the settings script
// it names (static-content host first, then the assets host), and its "spade_url" value with the
// JSON escape of "&" undone.
// - a request that fails, times out or has an unreadable body, or a URL that cannot be used:
//   `Http` error;
// - no settings script in the page: `Message` "spade: no settings url";
// - no "spade_url" in the script, or an empty one: `Message` "spade: no spade_url".
// Status codes are not looked at: an error page is searched like any other.
boost::asio::awaitable<Result<std::string>> fetch_spade_url(
    const Endpoints& endpoints, std::string login, std::chrono::milliseconds time_limit = kSpadeLookupTimeLimit);

// Posts one minute-watched event to `url` as the form body "data=<Base64 of the JSON array>".
// A status outside 200..299 fails with `Message` "spade <status> <reason>"; the answer body is
// not read.
boost::asio::awaitable<Result<void>> send_minute_watched(
    const Endpoints& endpoints, std::string url, std::string user_id, std::string channel_id, std::string login,
    std::string broadcast_id, std::chrono::milliseconds time_limit = kMinuteWatchedTimeLimit);

// The report: a one-element array holding the minute-watched event.
nlohmann::json minute_watched_json(const std::string& user_id, const std::string& channel_id,
                                   const std::string& login, const std::string& broadcast_id);

// The channel page's URL. A valid login is left as it is; anything else is percent-encoded, so
// a name typed into the page cannot reach another path of the website.
std::string channel_page_url(const Endpoints& endpoints, std::string_view login);

// The settings script's URL in a channel page: from the static-content prefix up to the next
// double quote, else the same for the assets prefix.
std::optional<std::string> settings_url_in_page(const Endpoints& endpoints, std::string_view page);

// The "spade_url" value of a settings script, with every "\u0026" turned into "&" and no other
// unescaping.
std::optional<std::string> spade_url_in_settings(std::string_view settings);

// The text between the end of the first `needle` and the next `end` after it.
std::optional<std::string> extract_after(std::string_view text, std::string_view needle, char end);
// The text from the start of the first `needle` up to (not including) the next `end`, searched
// from the start of the needle.
std::optional<std::string> extract_until(std::string_view text, std::string_view needle, char end);

// Standard Base64 (RFC 4648) with "=" padding and no line breaks.
std::string b64(std::string_view bytes);

}  // namespace qel_core::gql
