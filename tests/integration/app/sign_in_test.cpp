// The device-code sign-in run as the worker runs it, against the fake OAuth, REST and GraphQL
// hosts: the page events of every outcome, what is stored (sealed) and what is not, the REST
// client that replaces the old one, the polling schedule taken from the device answer, and the
// OAuth host's faults on each of its two requests.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>

#include "qel_app/tasks/sign_in.hpp"
#include "qel_core/gql/transport.hpp"
#include "qel_core/helix/client.hpp"
#include "relay.hpp"
#include "worker_harness.hpp"

namespace {

using qel_test::read_file;

using namespace qel_app;
using namespace std::chrono_literals;
using nlohmann::json;
using qel_test::PageEvent;

constexpr const char* kProxyBase = "http://127.0.0.1:4321";

class SignIn : public qel_test::WorkerTaskTest {
protected:
  void SetUp() override {
    endpoints_ = fake_->endpoints();
    qel_core::http::ClientOptions o;
    o.user_agent = "PlivonChat/0.1";
    o.ca_file = endpoints_.ca_file;
    http_ = std::make_shared<qel_core::http::HttpClient>(
        qel_core::http::HttpClient::create(runtime_.executor(), o).value());
  }
  // Runs one sign-in to its end (the follow-up fetch of the followed channels may still run).
  void sign_in(SignInTimes times = {10ms, 10ms}) {
    helix_ = qel_core::helix::Helix::create(cfg_, runtime_.executor(), endpoints_).value();
    old_helix_ = helix_;
    run(start_auth(http_, {cfg_, helix_, settings_path_, UiProxy(ui_), kProxyBase, endpoints_, times}));
  }

  // The viewer the new token belongs to, with one followed channel.
  static void viewer_with_a_follow() {
    fake_->route("GET", "/helix/users",
                 {{"json", {{"data", {{{"id", "11"}, {"login", "newviewer"}, {"display_name", "NewViewer"}}}}}}});
    fake_->route("GET", "/helix/channels/followed",
                 {{"json", {{"data", {{{"broadcaster_id", "21"}, {"broadcaster_login", "alpha"},
                                       {"broadcaster_name", "Alpha"}}}}}}});
    fake_->route("GET", "/helix/streams", {{"json", {{"data", json::array()}}}});
  }

  void expect_nothing_stored(const qel_core::AppConfig& before) {
    EXPECT_EQ(cfg_, before);
    EXPECT_EQ(helix_, old_helix_);
    EXPECT_FALSE(std::filesystem::exists(settings_path_));
  }

  qel_core::Endpoints endpoints_;
  std::shared_ptr<qel_core::http::HttpClient> http_;
  qel_core::AppConfig cfg_;
  std::shared_ptr<qel_core::helix::Helix> helix_;
  std::shared_ptr<qel_core::helix::Helix> old_helix_;
  std::filesystem::path settings_path_ = boot_.dir() / "settings" / "config.json";
};

// "Not yet" and "slow down" keep the flow going: the grant on the fifth poll signs in.
TEST_F(SignIn, TokenOnTheFifthAttemptSignsInSavesSealedAndLoadsTheFollows) {
  viewer_with_a_follow();
  fake_->control("POST", "oauth/device", {{"user_code", "QWERTYUI"},
                                          {"interval", 3},
                                          {"plan", {"pending", "slow_down", "pending", "pending", "success"}},
                                          {"token", "granted0token"}});
  sign_in({20ms, 10ms});

  ASSERT_TRUE(ui_->wait_for([](const auto& t) { return t.size() >= 4; }));
  const auto evs = ui_->page_events();
  ASSERT_EQ(names(evs), (std::vector<std::string>{"auth", "auth", "config", "follows"}));
  EXPECT_EQ(evs[0].payload, (json{{"phase", "code"}, {"userCode", "QWERTYUI"}}));
  EXPECT_EQ(evs[1].payload, (json{{"phase", "done"}}));
  EXPECT_EQ(evs[2].payload,
            (json{{"authed", true}, {"hasTvToken", true}, {"proxyBase", kProxyBase}, {"username", "newviewer"}}));
  EXPECT_EQ(evs[3].payload["count"], 1);
  EXPECT_EQ(evs[3].payload["channels"][0]["login"], "alpha");

  // Five polls, each after the three "seconds" the device answer asked for.
  const auto polls = fake_->requests("/oauth2/token");
  ASSERT_EQ(polls.size(), 5u);
  for (std::size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i].time_ms - polls[i - 1].time_ms, 60) << i;

  // In memory: the token, the TV client and the login; the REST client is a new one that
  // presents them.
  EXPECT_EQ(cfg_.twitch.tv_token, "granted0token");
  EXPECT_EQ(cfg_.twitch.client_id, qel_core::gql::TV_CLIENT_ID);
  EXPECT_EQ(cfg_.twitch.username, "newviewer");
  EXPECT_EQ(cfg_.twitch.oauth_token, "");
  ASSERT_NE(helix_, old_helix_);
  EXPECT_EQ(helix_->token(), "granted0token");
  const auto users = fake_->requests("/helix/users");
  ASSERT_FALSE(users.empty());
  EXPECT_EQ(users[0].header("Authorization"), "Bearer granted0token");
  EXPECT_EQ(users[0].header("Client-Id"), std::string(qel_core::gql::TV_CLIENT_ID));

  // On disk: the token sealed, never in the clear; read back whole.
  const std::string raw = read_file(settings_path_);
  EXPECT_EQ(raw.find("granted0token"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\"tvToken\": \"qelp1:"), std::string::npos) << raw;
  EXPECT_NE(raw.find(std::string("\"clientId\": \"") + std::string(qel_core::gql::TV_CLIENT_ID) + "\""),
            std::string::npos)
      << raw;
  auto saved = qel_core::config::load_from(settings_path_);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, cfg_);

  // The log tells the story without the token or the code.
  const std::string l = log();
  EXPECT_NE(l.find("auth done"), std::string::npos) << l;
  EXPECT_EQ(l.find("granted0token"), std::string::npos) << l;
  EXPECT_EQ(l.find("QWERTYUI"), std::string::npos) << l;
}

TEST_F(SignIn, ViewerWhoNeverConfirmsTimesOutWhenTheCodeExpires) {
  const qel_core::AppConfig before = cfg_;
  // A code that lives 40 "seconds", asked for every 2: the last request falls before its end.
  fake_->control("POST", "oauth/device", {{"interval", 2}, {"expires_in", 40}});
  sign_in({5ms, 10ms});
  const auto evs = ui_->page_events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].payload["phase"], "code");
  EXPECT_EQ(evs[1].payload, (json{{"error", "Authorization timed out"}, {"phase", "error"}}));
  const auto polls = fake_->requests("/oauth2/token");
  EXPECT_GE(polls.size(), 1u);
  EXPECT_LE(polls.size(), 19u);
  expect_nothing_stored(before);
}

// A refused or expired code can never be granted: the sign-in ends at the answer that says so,
// instead of asking about a dead code until its lifetime is over.
TEST_F(SignIn, DeniedOrExpiredCodeEndsTheSignInAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> plan;
    const char* error;
  };
  const Case cases[] = {
      {"denied", {"pending", "denied"}, "Вход отклонён"},
      {"expired", {"pending", "slow_down", "expired"}, "Срок действия кода истёк; запросите новый"},
      {"denied at once", {"denied"}, "Вход отклонён"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->clear_requests();
    const std::size_t from = ui_->page_events().size();
    const qel_core::AppConfig before = cfg_;
    // Were the refusal taken for "not yet", the code would be asked about for 200 "seconds".
    fake_->control("POST", "oauth/device", {{"interval", 2}, {"expires_in", 200}, {"plan", c.plan}});
    sign_in({5ms, 10ms});
    const auto all = ui_->page_events();
    const std::vector<PageEvent> evs(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].payload["phase"], "code");
    EXPECT_EQ(evs[1].payload, (json{{"error", c.error}, {"phase", "error"}}));
    EXPECT_EQ(fake_->requests("/oauth2/token").size(), c.plan.size());
    expect_nothing_stored(before);
  }
}

TEST_F(SignIn, SlowDownLengthensThePauseBeforeTheNextRequest) {
  viewer_with_a_follow();
  fake_->control("POST", "oauth/device", {{"interval", 2}, {"plan", {"pending", "slow_down", "pending", "success"}},
                                          {"token", "slowtoken"}});
  sign_in({20ms, 10ms});
  const auto polls = fake_->requests("/oauth2/token");
  ASSERT_EQ(polls.size(), 4u);
  // 2 "seconds" of 20 ms at first, 7 after the service asked to slow down, and 7 from then on.
  EXPECT_GE(polls[1].time_ms - polls[0].time_ms, 40);
  EXPECT_GE(polls[2].time_ms - polls[1].time_ms, 140);
  EXPECT_GE(polls[3].time_ms - polls[2].time_ms, 140);
  EXPECT_EQ(cfg_.twitch.tv_token, "slowtoken");
}

TEST_F(SignIn, UnreachableServiceGivesOneErrorAndNoPolling) {
  const qel_core::AppConfig before = cfg_;
  endpoints_.oauth_base = "https://127.0.0.1:" + std::to_string(qel_test::free_loopback_port());
  sign_in();
  const auto evs = ui_->page_events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].name, "auth");
  EXPECT_EQ(evs[0].payload["phase"], "error");
  EXPECT_EQ(evs[0].payload["error"].get<std::string>().rfind("Не удалось получить код для входа: http: ", 0), 0u)
      << evs[0].payload;
  expect_nothing_stored(before);
}

TEST_F(SignIn, RefusedDeviceRequestShowsTheServicesAnswer) {
  fake_->route("POST", "/oauth2/device", {{"json", {{"user_code", ""}, {"device_code", "d"}}}});
  sign_in();
  const auto evs = ui_->page_events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].payload,
            (json{{"error", "Не удалось получить код для входа: device code response missing fields"}, {"phase", "error"}}));
  EXPECT_TRUE(fake_->requests("/oauth2/token").empty());
}

TEST_F(SignIn, NoAnswerOnTheThirdAttemptEndsTheSignInAtOnce) {
  const qel_core::AppConfig before = cfg_;
  fake_->control("POST", "oauth/device", {{"interval", 2}});
  // The refusals close their connections: libcurl would quietly retry a request whose reused
  // connection was reset, and the reset must reach the sign-in.
  const json pending = {{"status", 400},
                        {"headers", {{"Connection", "close"}}},
                        {"json", {{"error", "authorization_pending"}}}};
  fake_->once("POST", "/oauth2/token", pending);
  fake_->once("POST", "/oauth2/token", pending);
  fake_->once("POST", "/oauth2/token", {{"reset", true}});
  fake_->route("POST", "/oauth2/token", {{"json", {{"access_token", "too-late"}}}});
  sign_in();
  const auto evs = ui_->page_events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].payload["phase"], "error");
  EXPECT_EQ(evs[1].payload["error"].get<std::string>().rfind("Не удалось проверить, подтверждён ли код: http: ", 0), 0u)
      << evs[1].payload;
  EXPECT_EQ(fake_->requests("/oauth2/token").size(), 3u);
  expect_nothing_stored(before);
}

// A 2xx answer with an empty token would otherwise "sign in" nobody: the page would hear
// "done" and stay at the gate for good.
TEST_F(SignIn, EmptyTokenIsAFailureAndNothingIsStored) {
  const qel_core::AppConfig before = cfg_;
  fake_->control("POST", "oauth/device", {{"interval", 2}});
  fake_->route("POST", "/oauth2/token", {{"json", {{"access_token", ""}}}});
  sign_in();
  const auto evs = ui_->page_events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].payload, (json{{"error", "Сервис выдал пустой токен доступа"}, {"phase", "error"}}));
  EXPECT_EQ(fake_->requests("/oauth2/token").size(), 1u);
  expect_nothing_stored(before);
}

TEST_F(SignIn, FailedIdentityLookupStillSignsInAndKeepsTheOldName) {
  cfg_.twitch.username = "earlier";
  fake_->control("POST", "oauth/device", {{"interval", 2}, {"plan", {"success"}}, {"token", "tok2"}});
  fake_->route("GET", "/helix/users", {{"status", 500}, {"body", "down"}});
  fake_->answer_gql("CurrentUser", {{"status", 500}, {"body", "down"}});
  sign_in();
  ASSERT_TRUE(ui_->wait_for([](const auto& t) { return t.size() >= 4; }));
  const auto evs = ui_->page_events();
  ASSERT_EQ(names(evs), (std::vector<std::string>{"auth", "auth", "config", "follows"}));
  EXPECT_EQ(evs[1].payload, (json{{"phase", "done"}}));
  EXPECT_EQ(evs[2].payload["username"], "earlier");
  EXPECT_EQ(evs[2].payload["authed"], true);
  // The follow-up fetch cannot find the viewer either, and says so.
  EXPECT_EQ(evs[3].payload["user"], nullptr);
  auto saved = qel_core::config::load_from(settings_path_);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->twitch.tv_token, "tok2");
  EXPECT_EQ(saved->twitch.username, "earlier");
}

// A sign-in whose tokens cannot be stored would be gone at the next start: the viewer hears why
// and what to do, and nothing of it is put to use.
TEST_F(SignIn, TokensThatCannotBeStoredEndTheSignInWithAnError) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string file;  // the file the error names
    const char* advice;
  };
  const std::filesystem::path key_file = boot_.dir() / "settings" / "qel-token.key";
  const Case cases[] = {
      // A key file of 10 bytes: the tokens cannot be sealed, and a new key must not replace
      // it (whatever was sealed under it would be lost).
      {"damaged key file",
       [&] {
         std::filesystem::create_directories(key_file.parent_path());
         std::ofstream(key_file, std::ios::binary) << "0123456789";
       },
       key_file.string(), "remove it and sign in again"},
      // The tokens can be sealed, but the settings file cannot be put in place: a folder
      // that is not empty stands where it goes.
      {"settings file that cannot be written",
       [&] {
         std::filesystem::remove(key_file);
         std::filesystem::create_directories(settings_path_ / "occupied");
       },
       settings_path_.string(),
       "не удалось записать (Is a directory); проверьте, что его папка существует и доступна для записи"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    viewer_with_a_follow();
    c.damage();
    const std::size_t from = ui_->page_events().size();
    const qel_core::AppConfig before = cfg_;
    fake_->control("POST", "oauth/device", {{"interval", 2}, {"plan", {"success"}}, {"token", "tok3"}});
    sign_in();
    const auto all = ui_->page_events();
    const std::vector<PageEvent> evs(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].payload["phase"], "code");
    EXPECT_EQ(evs[1].payload["phase"], "error");
    const std::string error = evs[1].payload.value("error", "");
    EXPECT_EQ(error.rfind("Не удалось сохранить вход: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.file), std::string::npos) << error;
    EXPECT_NE(error.find(c.advice), std::string::npos) << error;
    EXPECT_EQ(cfg_, before);
    EXPECT_EQ(helix_, old_helix_);
    EXPECT_FALSE(std::filesystem::is_regular_file(settings_path_));
    EXPECT_EQ(log().find("tok3"), std::string::npos);
    if (c.file == key_file.string()) {
      EXPECT_EQ(read_file(key_file), "0123456789") << "left as it was";
    }
  }
}

// The OAuth host's faults, each on the device-code request and on a token request: refused,
// taking the request and then saying nothing past the request limit, an error status, a body
// that is not JSON. The gate always ends in one error it can show (in the program's own words,
// then the reason), never waits for good, nothing is stored, and the boot log names it.
struct AuthFaultScene {
  qel_test::FakeService& fake;
  qel_core::Endpoints& endpoints;
  SignInTimes& times;
  std::unique_ptr<qel_test::Relay>& relay;  // in front of the OAuth host, for a host that goes away
};

struct AuthFault {
  const char* name;
  std::function<void(AuthFaultScene&)> inject;
  bool at_device;           // the device-code request fails: the gate never shows a code
  std::string error_start;  // the gate's error text: this ...
  std::string reason_has;   // ... then a reason that holds this
  std::size_t token_requests;  // that reached the host; SIZE_MAX: at least two
  std::vector<std::string> more_log;  // lines the boot log holds beside "auth err: <the error>"
};

void PrintTo(const AuthFault& row, std::ostream* os) { *os << row.name; }

const json kSilentAnswer = {{"delay_ms", 20'000}, {"json", json::object()}};
const json kStatusAnswer = {{"status", 503}, {"body", "busy"}};
const json kNotJsonAnswer = {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"body", "<html>busy"}};
constexpr auto kShortLimit = 300ms;

const AuthFault kAuthFaults[] = {
    {"Device_Refused",
     [](AuthFaultScene& s) { s.endpoints.oauth_base = "https://127.0.0.1:" + std::to_string(qel_test::free_loopback_port()); },
     true, "Не удалось получить код для входа: http: ", "Couldn't connect to server", 0, {}},
    {"Device_Silent",
     [](AuthFaultScene& s) {
       s.fake.route("POST", "/oauth2/device", kSilentAnswer);
       s.times.auth_request_limit = kShortLimit;
     },
     true, "Не удалось получить код для входа: http: ", "Operation timed out after", 0, {}},
    {"Device_Status", [](AuthFaultScene& s) { s.fake.route("POST", "/oauth2/device", kStatusAnswer); }, true,
     "Не удалось получить код для входа: device 503 Service Unavailable: busy", "", 0, {}},
    {"Device_NotJson", [](AuthFaultScene& s) { s.fake.route("POST", "/oauth2/device", kNotJsonAnswer); }, true,
     "Не удалось получить код для входа: json: ", "", 0, {}},
    // The code comes through a relay that refuses every connection after that one; the answer
    // closes its connection, so the token request needs a new one.
    {"Token_Refused",
     [](AuthFaultScene& s) {
       s.relay = std::make_unique<qel_test::Relay>(static_cast<std::uint16_t>(s.fake.https_port()));
       s.relay->refuse_after(1);
       s.endpoints.oauth_base = "https://127.0.0.1:" + std::to_string(s.relay->port());
       s.fake.route("POST", "/oauth2/device",
                    {{"headers", {{"Connection", "close"}}},
                     {"json", {{"device_code", "dev-1"}, {"user_code", "CODE1"}, {"interval", 2}}}});
     },
     false, "Не удалось проверить, подтверждён ли код: http: ", "Couldn't connect to server", 0, {}},
    {"Token_Silent",
     [](AuthFaultScene& s) {
       s.fake.control("POST", "oauth/device", {{"interval", 2}});
       s.fake.route("POST", "/oauth2/token", kSilentAnswer);
       s.times.auth_request_limit = kShortLimit;
     },
     false, "Не удалось проверить, подтверждён ли код: http: ", "Operation timed out after", 1, {}},
    // A refusal that is none of the grant's own is "not yet": asked again until the code's
    // lifetime (20 "seconds" here) is over, and named once in the log.
    {"Token_Status",
     [](AuthFaultScene& s) {
       s.fake.control("POST", "oauth/device", {{"interval", 2}, {"expires_in", 20}});
       s.fake.route("POST", "/oauth2/token", kStatusAnswer);
     },
     false, "Authorization timed out", "", SIZE_MAX,
     {"auth: the token request was answered 503 Service Unavailable; asking again until the code expires"}},
    {"Token_NotJson",
     [](AuthFaultScene& s) {
       s.fake.control("POST", "oauth/device", {{"interval", 2}});
       s.fake.route("POST", "/oauth2/token", kNotJsonAnswer);
     },
     false, "Не удалось проверить, подтверждён ли код: http: error decoding response body: the token answer is not JSON",
     "", 1, {}},
};

class SignInFaults : public SignIn, public ::testing::WithParamInterface<AuthFault> {};

TEST_P(SignInFaults, EndTheSignInWithOneErrorTheGateCanShowAndNameItInTheLog) {
  const AuthFault& row = GetParam();
  const qel_core::AppConfig before = cfg_;
  SignInTimes times{10ms, 10ms};
  std::unique_ptr<qel_test::Relay> relay;
  AuthFaultScene scene{*fake_, endpoints_, times, relay};
  row.inject(scene);
  sign_in(times);  // fails the test when the sign-in has not ended

  const auto evs = ui_->page_events();
  ASSERT_EQ(names(evs), std::vector<std::string>(row.at_device ? 1 : 2, "auth"));
  if (!row.at_device) {
    EXPECT_EQ(evs[0].payload["phase"], "code");
  }
  const json& last = evs.back().payload;
  EXPECT_EQ(last["phase"], "error") << last;
  const std::string error = last.value("error", "");
  EXPECT_EQ(error.rfind(row.error_start, 0), 0u) << error;
  EXPECT_NE(error.find(row.reason_has, row.error_start.size()), std::string::npos) << error;
  if (row.token_requests == SIZE_MAX) {
    EXPECT_GE(fake_->requests("/oauth2/token").size(), 2u);
  } else {
    EXPECT_EQ(fake_->requests("/oauth2/token").size(), row.token_requests);
  }
  expect_nothing_stored(before);

  EXPECT_EQ(boot_.count("auth err: " + error + "\n"), 1u) << log();
  EXPECT_EQ(boot_.lines_starting("auth err: ").size(), 1u) << log();
  for (const auto& line : row.more_log) EXPECT_EQ(boot_.count(line + "\n"), 1u) << line << "\n" << log();
}

INSTANTIATE_TEST_SUITE_P(OAuthHost, SignInFaults, ::testing::ValuesIn(kAuthFaults),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
