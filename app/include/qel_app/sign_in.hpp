// The device-code sign-in as the worker runs it for the page's "authStart": the user code goes
// to the page, the token endpoint is asked on the service's schedule, and a granted token is
// stored, saved, and put to use by a new REST client.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qel_app/ui_event.hpp"
#include "qel_core/config.hpp"
#include "qel_core/endpoints.hpp"
#include "qel_core/helix.hpp"
#include "qel_core/http.hpp"

namespace qel_app {

inline constexpr int kAuthAttempts = 40;
inline constexpr const char* kAuthTimedOut = "Authorization timed out";
// A granted but empty token cannot sign anybody in.
inline constexpr const char* kAuthEmptyToken = "empty access token";

// The waits of a sign-in; only tests shorten them.
struct SignInTimes {
  // What one second of the service's polling interval lasts.
  std::chrono::milliseconds interval_unit{1000};
  // Passed on to the followed-channels fetch that follows a sign-in.
  std::chrono::milliseconds follows_pause_step{600};
};

// The "auth" payloads.
nlohmann::json auth_code_json(const std::string& user_code);
nlohmann::json auth_error_json(const std::string& error);
nlohmann::json auth_done_json();

// The whole sign-in; every outcome reaches the page as one final "auth" event ("done" or
// "error"), nothing is returned. Awaited by the worker's loop, which lends its own settings and
// REST client slot for the call:
// - device code request fails: "auth" error with its text, nothing polled;
// - then "auth" code, and up to 40 token requests, each after the interval the service asked
//   for (every refusal counts as "not yet"); a failed request ends the sign-in with its error,
//   40 refusals with "Authorization timed out", an empty token with "empty access token";
//   nothing of a failed sign-in is stored;
// - a token: `tv_token` and `client_id` (the TV client) are set, a new REST client replaces the
//   one in `helix` (a failed build keeps the old), `username` becomes the login `Helix::me`
//   finds (kept as it was when the lookup fails), the settings are saved (a failure leaves them
//   in memory only), then "auth" done, "config", and a followed-channels fetch of its own.
// The token is never logged. `cfg` and `helix` are the caller's own and must outlive the call
// (the worker's loop awaits it); everything else is taken by value.
boost::asio::awaitable<void> start_auth(std::shared_ptr<qel_core::http::HttpClient> http, UiProxy proxy,
                                        qel_core::AppConfig& cfg,
                                        std::shared_ptr<qel_core::helix::Helix>& helix,
                                        std::filesystem::path settings_path, std::string proxy_base,
                                        qel_core::Endpoints endpoints, SignInTimes times = {});

}  // namespace qel_app
