// The device-code sign-in for the page's "authStart": the user code goes to the page, the token
// endpoint is asked on the service's schedule, and a granted token is stored, saved, and put to
// use by a new REST client. The worker runs the flow as a task of its own and applies the grant
// itself, so that it goes on serving while the viewer confirms the code.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qel_app/page/ui_event.hpp"
#include "qel_app/tasks/task_common.hpp"
#include "qel_core/config.hpp"
#include "qel_core/endpoints.hpp"
#include "qel_core/helix/fwd.hpp"
#include "qel_core/http/client.hpp"

namespace qel_app {

// What the gate shows when a request to the OAuth host fails, before the request's error: the
// device code could not be had, or a token request could not learn whether it was confirmed.
inline constexpr const char* kAuthCodeFailed = "Не удалось получить код для входа: ";
inline constexpr const char* kAuthCheckFailed = "Не удалось проверить, подтверждён ли код: ";
// The code's lifetime is over and nobody confirmed it (kept in the words the page has always
// been given for it).
inline constexpr const char* kAuthTimedOut = "Authorization timed out";
// The service says the code can never be granted: the viewer refused it, or it expired.
inline constexpr const char* kAuthDenied = "Вход отклонён";
inline constexpr const char* kAuthExpired = "Срок действия кода истёк; запросите новый";
// A granted but empty token cannot sign anybody in.
inline constexpr const char* kAuthEmptyToken = "Сервис выдал пустой токен доступа";
// What stands before the reason when the granted tokens cannot be stored (the reason names the
// file and what to do).
inline constexpr const char* kAuthNotSaved = "Не удалось сохранить вход: ";
// The longest a device code is waited for, whatever lifetime the service gives it (seconds).
inline constexpr std::int64_t kAuthMaxLifetime = 1800;
// How much a "slow_down" answer lengthens the pause between token requests, and the longest
// pause it can grow to (seconds).
inline constexpr std::int64_t kAuthSlowDownStep = 5;
inline constexpr std::int64_t kAuthMaxPause = 60;

// The waits of a sign-in; only tests shorten them.
struct SignInTimes {
  // What one second of the service's polling interval (and of the code's lifetime) lasts.
  std::chrono::milliseconds interval_unit{1000};
  // Passed on to the followed-channels fetch that follows a sign-in.
  std::chrono::milliseconds follows_pause_step = kFollowsPauseStep;
  // Each request of the REST client that the sign-in builds for the new token.
  std::chrono::milliseconds request_limit = ChannelTaskTimes{}.request_limit;
  // The device-code request and each token request.
  std::chrono::milliseconds auth_request_limit = ChannelTaskTimes{}.auth_request_limit;
};

// A sign-in's waits, taken from the worker's.
inline SignInTimes sign_in_times(const ChannelTaskTimes& t) {
  return {t.auth_interval_unit, t.follows_pause_step, t.request_limit, t.auth_request_limit};
}

// The "auth" payloads.
nlohmann::json auth_code_json(const std::string& user_code);
nlohmann::json auth_error_json(const std::string& error);
nlohmann::json auth_done_json();

// What a granted sign-in hands over: the token and, when the service could say, whose it is.
struct SignInGrant {
  std::string token;
  std::optional<std::string> login;
};

// One step a sign-in reports: an "auth" payload for the page (the code, or the final error),
// or the grant, which whoever owns the settings applies with `apply_sign_in`.
struct SignInStep {
  std::optional<nlohmann::json> auth;
  std::optional<SignInGrant> grant;
};

// Everything one sign-in needs, by value, so that it can run as a task of its own.
struct SignInJob {
  std::shared_ptr<qel_core::http::HttpClient> http;
  qel_core::Endpoints endpoints;
  qel_core::AppConfig settings;  // a copy; only used to look up who the new token belongs to
  SignInTimes times;
  // Raised by the owner to end the sign-in: nothing more is asked of the service or reported.
  std::shared_ptr<std::atomic<bool>> cancelled;
};

// The device-code flow up to the grant: the device code is asked for (a failure reports
// kAuthCodeFailed and its error), the user code is reported, then the token endpoint is asked
// after the interval the service asked for (at least 2 seconds; each "slow_down" adds 5 seconds,
// up to a minute; "authorization_pending" and unknown refusals count as "not yet", an unknown one
// logged once with its status) until it grants a token, a request fails (kAuthCheckFailed and its
// error), the service denies the code (kAuthDenied) or says it expired (kAuthExpired), or the
// device code's own lifetime (at most 30 minutes) has passed (kAuthTimedOut). Each request is
// bounded by `auth_request_limit`.
// A granted token is looked up with the REST client (`Helix::me`) and reported as the grant;
// an empty one is the error kAuthEmptyToken. Every outcome is reported exactly once as
// the last step; a cancelled sign-in reports nothing more. Never logs the token or the code.
boost::asio::awaitable<void> run_sign_in(SignInJob job, std::function<void(SignInStep)> report);

// Where a granted sign-in goes: the settings and the REST client it replaces (the caller's own,
// which must outlive every use of this), the file the settings are saved to, the page that is
// told, and what the new client and the followed-channels fetch after it need.
struct SignInOwner {
  qel_core::AppConfig& cfg;
  std::shared_ptr<qel_core::helix::Helix>& helix;
  std::filesystem::path settings_path;
  UiProxy proxy;
  std::string proxy_base;
  qel_core::Endpoints endpoints;
  SignInTimes times;
};

// Puts a grant to use: the settings with `tv_token` and `client_id` (the TV client) set and
// `username` the grant's login (when there is one) are saved first; when they cannot be saved
// the sign-in ends with "auth" error (kAuthNotSaved and the reason, which names the file and what
// to do) and the owner's settings and client stay as they were. Otherwise they
// become its settings, a new REST client replaces its client (a failed build keeps the old), then
// "auth" done, "config", and a followed-channels fetch of its own on `ex`.
void apply_sign_in(SignInGrant grant, const SignInOwner& owner, boost::asio::any_io_executor ex);

// The whole sign-in in one await, for a caller that owns the settings and may wait for it:
// `run_sign_in` with its steps posted to the owner's page, then `apply_sign_in` on a grant. Every
// outcome reaches the page as one final "auth" event ("done" or "error"); nothing of a failed
// sign-in is stored.
boost::asio::awaitable<void> start_auth(std::shared_ptr<qel_core::http::HttpClient> http, SignInOwner owner);

}  // namespace qel_app
