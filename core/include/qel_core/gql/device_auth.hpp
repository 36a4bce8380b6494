// Sign-in by device code (the OAuth device-authorisation grant): ask the service's OAuth host
// for a device code and a short user code, then ask its token endpoint, again and again, for
// the access token the viewer grants by entering the user code on the activation page.
//
// Both calls present the TV client identifier and use the HTTP client handed to them (the
// worker's shared client). The schedule of the polling belongs to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qel_core/endpoints.hpp"
#include "qel_core/error.hpp"
#include "qel_core/http/client.hpp"

namespace qel_core::gql {

// The scopes asked for, separated by single blanks.
inline constexpr std::string_view kDeviceScopes =
    "channel_read chat:read chat:edit user_blocks_edit user_blocks_read user_follows_edit user_read "
    "user:read:follows user:read:emotes";
inline constexpr std::string_view kDeviceGrantType = "urn:ietf:params:oauth:grant-type:device_code";

// Bounds of the polling interval the service may ask for, in seconds. A service asking for
// more than the upper bound would otherwise hold the worker (which awaits the sign-in) for as
// long as it likes.
inline constexpr std::int64_t kDefaultPollInterval = 5;
inline constexpr std::int64_t kMinPollInterval = 2;
inline constexpr std::int64_t kMaxPollInterval = 30;
inline constexpr std::int64_t kDefaultDeviceExpiry = 1800;

// Each of the two requests, whole: the worker's shared client's own limit. A host that takes the
// connection and then says nothing is given up at this, so the gate never waits on it for good.
// `time_limit` below exists for tests; the program uses this.
inline constexpr std::chrono::milliseconds kDeviceAuthTimeLimit = http::kSharedClientTimeLimit;

struct DeviceCode {
  std::string device_code;  // sent back with every token request
  std::string user_code;    // shown to the viewer
  std::int64_t interval = kDefaultPollInterval;  // seconds between token requests
  std::int64_t expires_in = kDefaultDeviceExpiry;
};

// "<OAuth host>/oauth2/device" and "<OAuth host>/oauth2/token".
std::string device_url(const Endpoints& endpoints);
std::string token_url(const Endpoints& endpoints);

// Reads a device answer body: "user_code" and "device_code" as texts (both required, non-empty:
// otherwise `Message` "device code response missing fields"); "interval" a whole number kept
// within [kMinPollInterval, kMaxPollInterval], 5 when missing or not a whole number;
// "expires_in" 1800 when missing or not a whole number. Not JSON: a `Json` error.
Result<DeviceCode> parse_device_code(std::string_view body);

// POST /oauth2/device with "client_id" and "scopes".
// - no answer or unreadable body, or no whole answer within `time_limit`: `Http` error;
// - status outside 200..299: `Message` "device <status> <reason>: <whole body>";
// - otherwise as `parse_device_code`.
boost::asio::awaitable<Result<DeviceCode>> request_device_code(
    const Endpoints& endpoints, const http::HttpClient& http,
    std::chrono::milliseconds time_limit = kDeviceAuthTimeLimit);

// The refusals that end a device code for good (RFC 8628): the viewer said no, or the code
// outlived its lifetime. Their texts are `poll_device_token`'s errors.
enum class TokenEnd : std::uint8_t { None, Denied, Expired };
inline constexpr const char* kDeviceDenied = "Authorization denied";
inline constexpr const char* kDeviceExpired = "Authorization code expired; request a new one";

// One answer of the token endpoint: a token (possibly empty), "not yet" (with the service's
// request to ask less often, "slow_down", told apart), or the end of the code.
struct TokenPoll {
  std::optional<std::string> token;
  bool slow_down = false;
  TokenEnd end = TokenEnd::None;
  // A refusal that is none of the grant's own (a server error, a proxy's page, an error code the
  // grant does not define): its status. Still "not yet"; the caller may say the host misbehaves.
  int odd_status = 0;
};

// As `poll_device_token`, keeping the refusals apart. A non-2xx answer whose body is JSON with
// "error": "slow_down" sets `slow_down`, "access_denied" and "expired_token" set `end`;
// "authorization_pending" is a plain "not yet", and so is every other refusal, with `odd_status`.
boost::asio::awaitable<Result<TokenPoll>> poll_device_token_answer(
    const Endpoints& endpoints, const http::HttpClient& http, std::string device_code,
    std::chrono::milliseconds time_limit = kDeviceAuthTimeLimit);

// POST /oauth2/token with "client_id", "device_code" and "grant_type".
// - no answer or unreadable body, or no whole answer within `time_limit`: `Http` error;
// - status outside 200..299 with the error "access_denied" or "expired_token": `Message`
//   kDeviceDenied or kDeviceExpired (the code can never be granted);
// - any other status outside 200..299 (pending, slow down, anything else): nothing, meaning
//   "ask again later";
// - 2xx whose body is not JSON: `Http` error (a decoding error);
// - 2xx with a text "access_token": that text, even when empty; without one: nothing.
boost::asio::awaitable<Result<std::optional<std::string>>> poll_device_token(
    const Endpoints& endpoints, const http::HttpClient& http, std::string device_code,
    std::chrono::milliseconds time_limit = kDeviceAuthTimeLimit);

}  // namespace qel_core::gql
