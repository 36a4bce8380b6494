/*
 * Runs a device-code sign-in as one coroutine and reports each stage to the page as an "auth"
 * message. It requests a code, shows it, then polls until a token is granted or the attempt ends.
 * Only a non-empty token changes the shared config and the API client, which the caller passes by
 * reference and must keep alive until the coroutine finishes. The settings are then saved, and the
 * page gets "done", the new config and, from a separate task, the follows.
 */
#include "qel_app/sign_in.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel_app/boot_log.hpp"
#include "qel_app/bridge.hpp"
#include "qel_app/follows_push.hpp"
#include "qel_app/presenters.hpp"
#include "qel_core/device_auth.hpp"
#include "qel_core/gql.hpp"

namespace qel_app {

namespace asio = boost::asio;
using nlohmann::json;

json auth_code_json(const std::string& user_code) { return {{"phase", "code"}, {"userCode", user_code}}; }
json auth_error_json(const std::string& error) { return {{"error", error}, {"phase", "error"}}; }
json auth_done_json() { return {{"phase", "done"}}; }

namespace {

// The result of the send is dropped on purpose: the sign-in goes on whether or not the message was
// taken.
void post_auth(const UiProxy& proxy, const json& payload) { (void)proxy.send(dispatch_js("auth", payload)); }

void fail(const UiProxy& proxy, const std::string& error) {
  boot_log("auth err: " + error);
  post_auth(proxy, auth_error_json(error));
}

// Asks the token endpoint until it grants a token, refuses 40 times or fails. Nothing means
// the sign-in has already ended (its error is posted).
asio::awaitable<std::optional<std::string>> wait_for_token(const qel_core::Endpoints& endpoints,
                                                           const qel_core::http::HttpClient& http,
                                                           const UiProxy& proxy,
                                                           const qel_core::gql::DeviceCode& code,
                                                           std::chrono::milliseconds interval_unit) {
  // With a unit of 1000 ms and an interval of 5, each pause is 5 s; it stays the same after a
  // refusal.
  const auto pause = interval_unit * code.interval;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int attempt = 1; attempt <= kAuthAttempts; ++attempt) {
    timer.expires_after(pause);
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const std::exception&) {
      co_return std::nullopt;  // the runtime is shutting down; nobody is left to tell
    }
    // Two layers: a failed result ends the sign-in at once, while a good result holding no token
    // means another round.
    auto polled = co_await qel_core::gql::poll_device_token(endpoints, http, code.device_code);
    if (!polled) {
      fail(proxy, polled.error().to_string());
      co_return std::nullopt;
    }
    if (*polled) co_return std::move(**polled);
  }
  fail(proxy, kAuthTimedOut);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> start_auth(std::shared_ptr<qel_core::http::HttpClient> http, UiProxy proxy,
                                 qel_core::AppConfig& cfg, std::shared_ptr<qel_core::helix::Helix>& helix,
                                 std::filesystem::path settings_path, std::string proxy_base,
                                 qel_core::Endpoints endpoints, SignInTimes times) {
  boot_log("auth started");
  auto code = co_await qel_core::gql::request_device_code(endpoints, *http);
  if (!code) {
    fail(proxy, code.error().to_string());
    co_return;
  }
  post_auth(proxy, auth_code_json(code->user_code));

  auto token = co_await wait_for_token(endpoints, *http, proxy, *code, times.interval_unit);
  if (!token) co_return;
  // An empty string still counts as a granted token in the loop above, so it is caught here,
  // before the config is touched.
  if (token->empty()) {
    fail(proxy, kAuthEmptyToken);
    co_return;
  }

  cfg.twitch.tv_token = std::move(*token);
  cfg.twitch.client_id = std::string(qel_core::gql::TV_CLIENT_ID);

  auto ex = co_await asio::this_coro::executor;
  // The client is built from the config, so the token and client id must be set first. If creation
  // fails, the caller's previous client stays in place.
  if (auto fresh = qel_core::helix::Helix::create(cfg, ex, endpoints)) helix = std::move(fresh).value();

  // A failed lookup doesn't undo the sign-in; the config keeps the username it had.
  if (auto me = co_await helix->me()) {
    cfg.twitch.username = me->login;
  } else {
    boot_log("auth: who signed in is unknown: " + me.error().to_string());
  }

  // Saved after the lookup so that the token and username go out together. A failed save is only
  // logged, and the token still holds in memory.
  if (auto saved = qel_core::config::save(settings_path, cfg); !saved) {
    boot_log("auth: settings not saved: " + saved.error().to_string());
  }
  boot_log("auth done");
  post_auth(proxy, auth_done_json());
  push_config(proxy, cfg, proxy_base);
  // Detached, so the sign-in ends without waiting for the follows.
  asio::co_spawn(ex, push_follows(helix, proxy, times.follows_pause_step), asio::detached);
}

}  // namespace qel_app
