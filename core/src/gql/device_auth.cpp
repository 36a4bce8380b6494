// The two requests of the device-code sign-in.

#include "qel_core/gql/device_auth.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel_core/gql/transport.hpp"
#include "qel_core/json_read.hpp"

namespace qel_core::gql {

namespace {

using nlohmann::json;

// A wait in seconds: a whole number, where one beyond the signed range is the longest wait rather
// than none (the callers clamp it to their own limits).
std::optional<std::int64_t> seconds_member(const json& j, std::string_view key) {
  const json* m = json_read::member(j, key);
  // nlohmann stores a non-negative integer as unsigned, so 9223372036854775808, one above
  // INT64_MAX, is a number as_int cannot return. It becomes INT64_MAX here and not a missing
  // value.
  if (m != nullptr && m->is_number_unsigned() && !json_read::as_int(m)) return INT64_MAX;
  return json_read::as_int(m);
}

}  // namespace

// The paths bring their own leading slash, so oauth_base is expected without a trailing one.
std::string device_url(const Endpoints& endpoints) { return endpoints.oauth_base + "/oauth2/device"; }
std::string token_url(const Endpoints& endpoints) { return endpoints.oauth_base + "/oauth2/token"; }

Result<DeviceCode> parse_device_code(std::string_view body) {
  auto answer = json_read::parse_json(body);
  if (!answer) return std::move(answer).error();
  DeviceCode code;
  code.user_code = json_read::string_member(*answer, "user_code");
  code.device_code = json_read::string_member(*answer, "device_code");
  // Both codes are required; device_code is what poll_device_token_answer later sends to ask for
  // the token.
  if (code.user_code.empty() || code.device_code.empty()) return Error::msg("device code response missing fields");
  // The default goes through the clamp as well, so interval ends up between kMinPollInterval and
  // kMaxPollInterval whatever the answer held.
  code.interval = std::clamp(seconds_member(*answer, "interval").value_or(kDefaultPollInterval), kMinPollInterval,
                             kMaxPollInterval);
  // Not clamped here, so it can be as large as INT64_MAX; a caller that adds it to a time must
  // bound it first.
  code.expires_in = seconds_member(*answer, "expires_in").value_or(kDefaultDeviceExpiry);
  return code;
}

boost::asio::awaitable<Result<DeviceCode>> request_device_code(const Endpoints& endpoints,
                                                               const http::HttpClient& http,
                                                               std::chrono::milliseconds time_limit) {
  const std::vector<std::pair<std::string, std::string>> fields{
      {"client_id", std::string(TV_CLIENT_ID)},
      {"scopes", std::string(kDeviceScopes)},
  };
  // The handle is cheap to copy and shares the pool; a copy lets this stay a const operation.
  http::HttpClient client = http;
  auto res = co_await client.post_form(device_url(endpoints), {}, fields, time_limit);
  if (!res) co_return std::move(res).error();
  const std::string text = res->text();
  if (!res->is_success()) co_return Error::msg("device " + http::status_text(res->status) + ": " + text);
  co_return parse_device_code(text);
}

// An error from here means the request failed or a success reply was not JSON. Refusals come back
// as values in TokenPoll, so the caller has to look at end and slow_down before it asks again.
boost::asio::awaitable<Result<TokenPoll>> poll_device_token_answer(const Endpoints& endpoints,
                                                                  const http::HttpClient& http,
                                                                  std::string device_code,
                                                                  std::chrono::milliseconds time_limit) {
  const std::vector<std::pair<std::string, std::string>> fields{
      {"client_id", std::string(TV_CLIENT_ID)},
      {"device_code", std::move(device_code)},
      {"grant_type", std::string(kDeviceGrantType)},
  };
  http::HttpClient client = http;
  auto res = co_await client.post_form(token_url(endpoints), {}, fields, time_limit);
  if (!res) co_return std::move(res).error();
  // Parsed without exceptions: a broken body becomes a discarded value. That is an error only for
  // a success reply, checked below; a refusal is handled first and needs no valid JSON.
  const json answer = json::parse(res->body, nullptr, false);
  if (!res->is_success()) {
    // "Pending", "slow down" and refusals we do not know mean "not yet"; "slow down" also
    // lengthens the wait. A denied or expired code is final: asking again cannot change it.
    const std::string code = json_read::string_member(answer, "error");
    TokenPoll refused;
    refused.slow_down = code == "slow_down";
    if (code == "access_denied") refused.end = TokenEnd::Denied;
    if (code == "expired_token") refused.end = TokenEnd::Expired;
    // Records the status of a refusal outside the known codes: a 500 with the code server_error
    // sets odd_status to 500 and leaves end at None, so polling may go on.
    if (!refused.slow_down && refused.end == TokenEnd::None && code != "authorization_pending") {
      refused.odd_status = res->status;
    }
    co_return refused;
  }
  if (answer.is_discarded()) {
    co_return Error::http(error::HttpError("error decoding response body: the token answer is not JSON"));
  }
  TokenPoll out;
  // A JSON reply without a string access_token leaves token empty and is not an error.
  out.token = json_read::as_string(json_read::member(answer, "access_token"));
  co_return out;
}

// A simpler form of the poll: denied and expired become errors, and an empty optional means no
// token yet. slow_down and odd_status are not passed on, so a caller that adjusts its wait needs
// poll_device_token_answer.
boost::asio::awaitable<Result<std::optional<std::string>>> poll_device_token(const Endpoints& endpoints,
                                                                             const http::HttpClient& http,
                                                                             std::string device_code,
                                                                             std::chrono::milliseconds time_limit) {
  auto polled = co_await poll_device_token_answer(endpoints, http, std::move(device_code), time_limit);
  if (!polled) co_return std::move(polled).error();
  if (polled->end == TokenEnd::Denied) co_return Error::msg(kDeviceDenied);
  if (polled->end == TokenEnd::Expired) co_return Error::msg(kDeviceExpired);
  co_return std::move(polled->token);
}

}  // namespace qel_core::gql
