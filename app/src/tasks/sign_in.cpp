#include "qel_app/tasks/sign_in.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "qel_app/page/bridge.hpp"
#include "qel_app/page/presenters.hpp"
#include "qel_app/page/unsaved_settings.hpp"
#include "qel_app/tasks/follows_push.hpp"
#include "qel_app/base/boot_log.hpp"
#include "qel_core/account/viewer.hpp"
#include "qel_core/gql/device_auth.hpp"
#include "qel_core/gql/transport.hpp"
#include "qel_core/helix/client.hpp"
#include "qel_core/http/client.hpp"

namespace qel_app {

namespace asio = boost::asio;
using nlohmann::json;

json auth_code_json(const std::string& user_code) { return {{"phase", "code"}, {"userCode", user_code}}; }
json auth_error_json(const std::string& error) { return {{"error", error}, {"phase", "error"}}; }
json auth_done_json() { return {{"phase", "done"}}; }

namespace {

bool is_cancelled(const SignInJob& job) { return job.cancelled && job.cancelled->load(); }

// The final error of a sign-in, logged without the token or the code.
SignInStep failure(const std::string& error) {
  boot_log("auth err: " + error);
  return SignInStep{auth_error_json(error), std::nullopt};
}

// Asks the token endpoint until it grants a token or fails, or the code's lifetime is over.
// Nothing means the sign-in has ended: `outcome` then holds its final error, unless the
// sign-in was cancelled.
asio::awaitable<std::optional<std::string>> wait_for_token(const SignInJob& job, const qel_core::gql::DeviceCode& code,
                                                           std::optional<SignInStep>& outcome) {
  using clock = std::chrono::steady_clock;
  const std::int64_t lifetime = std::clamp<std::int64_t>(code.expires_in, 1, kAuthMaxLifetime);
  const auto deadline = clock::now() + job.times.interval_unit * lifetime;
  std::int64_t interval = std::clamp(code.interval, qel_core::gql::kMinPollInterval, kAuthMaxPause);
  bool odd_told = false;
  for (;;) {
    // The last wait ends with the code's lifetime (rounded up, so never before it): a request
    // after it could only be refused.
    const auto to_deadline = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    const auto wait = std::min<std::chrono::milliseconds>(job.times.interval_unit * interval, to_deadline);
    co_await pause(wait);
    if (is_cancelled(job)) co_return std::nullopt;
    if (clock::now() >= deadline) {
      outcome = failure(kAuthTimedOut);
      co_return std::nullopt;
    }
    auto polled = co_await qel_core::gql::poll_device_token_answer(job.endpoints, *job.http, code.device_code,
                                                                job.times.auth_request_limit);
    if (is_cancelled(job)) co_return std::nullopt;
    if (!polled) {
      outcome = failure(kAuthCheckFailed + polled.error().to_string());
      co_return std::nullopt;
    }
    // A host that answers with errors looks to the gate like a viewer who has not confirmed yet;
    // the log says which it is, once.
    if (polled->odd_status != 0 && !std::exchange(odd_told, true)) {
      boot_log("auth: the token request was answered " + qel_core::http::status_text(polled->odd_status) +
               "; asking again until the code expires");
    }
    if (polled->end != qel_core::gql::TokenEnd::None) {
      outcome = failure(polled->end == qel_core::gql::TokenEnd::Denied ? kAuthDenied : kAuthExpired);
      co_return std::nullopt;
    }
    if (polled->token) co_return std::move(*polled->token);
    if (polled->slow_down) interval = std::min(interval + kAuthSlowDownStep, kAuthMaxPause);
  }
}

}  // namespace

asio::awaitable<void> run_sign_in(SignInJob job, std::function<void(SignInStep)> report) {
  boot_log("auth started");
  auto code = co_await qel_core::gql::request_device_code(job.endpoints, *job.http, job.times.auth_request_limit);
  if (is_cancelled(job)) co_return;
  if (!code) {
    report(failure(kAuthCodeFailed + code.error().to_string()));
    co_return;
  }
  report(SignInStep{auth_code_json(code->user_code), std::nullopt});

  std::optional<SignInStep> outcome;
  auto token = co_await wait_for_token(job, *code, outcome);
  if (!token) {
    if (outcome && !is_cancelled(job)) report(std::move(*outcome));
    co_return;
  }
  if (token->empty()) {
    report(failure(kAuthEmptyToken));
    co_return;
  }

  // Who the token belongs to, asked the way every later request will ask.
  SignInGrant grant{std::move(*token), std::nullopt};
  qel_core::AppConfig as_new = job.settings;
  as_new.twitch.tv_token = grant.token;
  as_new.twitch.client_id = std::string(qel_core::gql::TV_CLIENT_ID);
  auto ex = co_await asio::this_coro::executor;
  if (auto helix = qel_core::helix::Helix::create(as_new, ex, job.endpoints, job.times.request_limit)) {
    if (auto me = co_await qel_core::account::me(**helix)) {
      grant.login = me->login;
    } else {
      boot_log("auth: who signed in is unknown: " + me.error().to_string());
    }
  }
  if (is_cancelled(job)) co_return;
  report(SignInStep{std::nullopt, std::move(grant)});
}

void apply_sign_in(SignInGrant grant, const SignInOwner& owner, asio::any_io_executor ex) {
  qel_core::AppConfig signed_in = owner.cfg;
  signed_in.twitch.tv_token = std::move(grant.token);
  signed_in.twitch.client_id = std::string(qel_core::gql::TV_CLIENT_ID);
  if (grant.login) signed_in.twitch.username = std::move(*grant.login);
  // Tokens that cannot be stored would be gone at the next start, and the viewer would sign in
  // again and again, each time told it worked: such a sign-in fails, and nothing of it is used.
  if (auto saved = qel_core::config::save(owner.settings_path, signed_in); !saved) {
    const std::string why = unsaved_settings_reason(owner.settings_path, saved.error());
    post_event(owner.proxy, "auth", *failure(kAuthNotSaved + why).auth);
    return;
  }
  owner.cfg = std::move(signed_in);
  if (auto fresh = qel_core::helix::Helix::create(owner.cfg, ex, owner.endpoints, owner.times.request_limit)) owner.helix = std::move(fresh).value();
  boot_log("auth done");
  post_event(owner.proxy, "auth", auth_done_json());
  push_config(owner.proxy, owner.cfg, owner.proxy_base);
  start_task(ex, "followed channels", push_follows(owner.helix, owner.proxy, owner.times.follows_pause_step));
}

asio::awaitable<void> start_auth(std::shared_ptr<qel_core::http::HttpClient> http, SignInOwner owner) {
  std::optional<SignInGrant> granted;
  SignInJob job{std::move(http), owner.endpoints, owner.cfg, owner.times, nullptr};
  auto flow = run_sign_in(std::move(job), [&](SignInStep step) {
    if (step.auth) post_event(owner.proxy, "auth", *step.auth);
    if (step.grant) granted = std::move(step.grant);
  });
  co_await std::move(flow);
  if (!granted) co_return;
  apply_sign_in(std::move(*granted), owner, co_await asio::this_coro::executor);
}

}  // namespace qel_app
