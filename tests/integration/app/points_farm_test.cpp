// The channel-points task against the fake service: the context and claims over GraphQL, the
// viewer and the stream over REST, the channel page, settings script and telemetry endpoint,
// with the page events captured as the window would receive them and the boot log read back.
#include <boost/beast/core/detail/base64.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "qel_app/tasks/points_farm.hpp"
#include "qel_core/helix/client.hpp"
#include "relay.hpp"
#include "worker_harness.hpp"

namespace {

using qel_test::count_of;

using namespace qel_app;
using namespace std::chrono_literals;
using nlohmann::json;

std::string b64_decode(const std::string& in) {
  std::string out(boost::beast::detail::base64::decoded_size(in.size()), '\0');
  out.resize(boost::beast::detail::base64::decode(out.data(), in.data(), in.size()).first);
  return out;
}

json context(const std::string& channel_id, std::int64_t balance, std::optional<std::string> claim) {
  return {{"json",
           {{"data",
             {{"user",
               {{"id", "42"},
                {"subscriptionProducts", {{{"tier", "1000"}, {"emotes", {{{"id", "e1"}, {"token", "fooHi"}}}}}}},
                {"channel",
                 {{"id", channel_id},
                  {"self",
                   {{"communityPoints",
                     {{"balance", balance}, {"availableClaim", claim ? json{{"id", *claim}} : json(nullptr)}}}}},
                  {"communityPointsSettings",
                   {{"customRewards", {{{"id", "r1"}, {"title", "Hydrate"}, {"cost", 100}}}},
                    {"automaticRewards", json::array()}}}}}}}}}}}};
}

json claim_answer(std::int64_t current, std::int64_t earned) {
  return {{"json",
           {{"data", {{"claimCommunityPoints", {{"currentPoints", current}, {"claim", {{"pointsEarnedTotal", earned}}}}}}}}}};
}

const json kMe = {{"data", {{{"id", "11"}, {"login", "viewer"}, {"display_name", "Viewer"}}}}};
const json kLive = {{"data", {{{"id", "s1"}, {"user_id", "42"}, {"user_login", "foo"}, {"user_name", "Foo"}}}}};
const json kOffline = {{"data", json::array()}};

class PointsFarmTest : public qel_test::WorkerTaskTest {
protected:
  void SetUp() override {
    fake_->route("GET", "/helix/users", {{"json", kMe}});
    fake_->route("GET", "/helix/streams", {{"json", kOffline}});
    cfg_.twitch.oauth_token = "oauth:viewer-token";
    ep_ = fake_->endpoints();
  }
  void TearDown() override {
    counter_->fetch_add(1);
    WorkerTaskTest::TearDown();
  }

  // Shortened pauses: by default the first cycle reports at once and then every 400 ms.
  void start(ChannelTaskTimes times = {}) {
    auto helix = qel_core::helix::Helix::create(cfg_, runtime_.executor(), ep_).value();
    ChannelContext ctx;
    ctx.channel = "foo";
    ctx.still_open = GenerationCheck{counter_, counter_->load()};
    ctx.proxy = UiProxy(ui_);
    ctx.settings = cfg_;
    ctx.endpoints = ep_;
    ctx.helix = helix;
    ctx.times = times;
    done_ = spawn(run_points_farm(std::move(ctx)));
  }

  static ChannelTaskTimes fast(std::chrono::milliseconds cycle = 100ms, std::chrono::milliseconds every = 400ms,
                               std::optional<std::chrono::milliseconds> head_start = std::nullopt) {
    ChannelTaskTimes t;
    t.points_cycle = cycle;
    t.watch_every = every;
    t.watch_head_start = head_start.value_or(every);
    return t;
  }

  // The task ends once the generation has moved, at its next cycle.
  bool ends_after_generation_moves() {
    counter_->fetch_add(1);
    return done_.wait_for(10s) == std::future_status::ready;
  }

  void settings_pages(const std::string& spade_url) {
    fake_->answer("GET", "/foo", 200, "<script src=\"" + ep_.static_content_base + "/config/settings.ab.js\"></script>");
    fake_->answer("GET", "/config/settings.ab.js", 200, R"({"spade_url":")" + spade_url + R"("})");
  }

  qel_core::AppConfig cfg_;
  qel_core::Endpoints ep_;  // what the task is started with
  std::shared_ptr<std::atomic<std::uint64_t>> counter_ = std::make_shared<std::atomic<std::uint64_t>>(3);
  std::future<void> done_;
};

}  // namespace

TEST_F(PointsFarmTest, ClaimsTheOfferedBonusOnceAndKeepsThePageCurrent) {
  fake_->answer_gql("ChannelPointsContext", context("42", 1000, "claim-1"));
  fake_->answer_gql("ClaimCommunityPoints", claim_answer(0, 0));
  start(fast(100ms, 60s));
  ASSERT_TRUE(wait_count("rewards", 3));

  const auto points = events_named("points");
  ASSERT_GE(points.size(), 3u);
  // A claim that reports no numbers counts as the usual 50; the same claim is not sent again.
  EXPECT_EQ(points[0].payload, (json{{"balance", 1050}, {"claimed", 50}}));
  EXPECT_EQ(points[1].payload, (json{{"balance", 1000}, {"claimed", 0}}));
  EXPECT_EQ(points[2].payload, (json{{"balance", 1000}, {"claimed", 0}}));
  const auto claims = fake_->gql_requests("ClaimCommunityPoints");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(json::parse(claims[0].body), qel_core::gql::claim_body("42", "claim-1"));

  // Each "points" is followed by its "rewards", with the cycle's balance.
  const auto all = ui_->page_events();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].name, "points");
  EXPECT_EQ(all[1].name, "rewards");
  const json& rewards = all[1].payload;
  EXPECT_EQ(rewards["balance"], 1050);
  EXPECT_EQ(rewards["channelId"], "42");
  ASSERT_EQ(rewards["rewards"].size(), 1u);
  EXPECT_EQ(rewards["rewards"][0]["title"], "Hydrate");
  EXPECT_EQ(rewards["rewards"][0]["prompt"], nullptr);
  EXPECT_EQ(rewards["subEmotes"], (json::array({{{"assetType", "STATIC"}, {"id", "e1"}, {"tier", "1000"}, {"token", "fooHi"}}})));

  // A new claim later on is claimed; the service's balance wins.
  fake_->answer_gql("ChannelPointsContext", context("42", 1000, "claim-2"));
  fake_->answer_gql("ClaimCommunityPoints", claim_answer(1500, 0));
  ASSERT_TRUE(ui_->wait_for([&](const std::vector<std::string>& texts) {
    for (const auto& t : texts) {
      auto ev = qel_test::parse_dispatch(t);
      if (ev && ev->name == "points" && ev->payload == json{{"balance", 1500}, {"claimed", 50}}) return true;
    }
    return false;
  }));

  ASSERT_TRUE(ends_after_generation_moves());
  const std::string text = log();
  EXPECT_EQ(count_of(text, "points farm start foo\n"), 1u) << text;
  EXPECT_EQ(count_of(text, "points farm balance=1000 rewards=1 channel=foo\n"), 1u) << text;
  EXPECT_EQ(count_of(text, "points claimed +50 balance=1050 foo\n"), 1u) << text;
  EXPECT_EQ(count_of(text, "points claimed +50 balance=1500 foo\n"), 1u) << text;
}

TEST_F(PointsFarmTest, AFailedClaimIsTriedAgainAndNoChannelIdClaimsNothing) {
  fake_->answer_gql("ChannelPointsContext", context("42", 1000, "claim-1"));
  fake_->once_gql("ClaimCommunityPoints", {{"status", 500}, {"body", "later"}});
  fake_->answer_gql("ClaimCommunityPoints", claim_answer(0, 75));
  start(fast(100ms, 60s));
  ASSERT_TRUE(wait_count("points", 2));
  const auto points = events_named("points");
  EXPECT_EQ(points[0].payload, (json{{"balance", 1000}, {"claimed", 0}}));
  EXPECT_EQ(points[1].payload, (json{{"balance", 1075}, {"claimed", 75}}));
  EXPECT_EQ(events_named("rewards").at(0).payload["balance"], 1000) << "rewards are sent after a failed claim too";
  EXPECT_TRUE(wait_log("points claim: gql 500 Internal Server Error: later\n"));
  ASSERT_TRUE(ends_after_generation_moves());

  // A context that offers a claim but names no channel: nothing is claimed.
  fake_->clear_requests();
  ui_ = std::make_shared<qel_test::UiRecorder>();
  fake_->answer_gql("ChannelPointsContext", context("", 300, "claim-3"));
  start(fast(100ms, 60s));
  ASSERT_TRUE(wait_count("points", 2));
  for (const auto& ev : events_named("points")) EXPECT_EQ(ev.payload, (json{{"balance", 300}, {"claimed", 0}}));
  EXPECT_TRUE(fake_->gql_requests("ClaimCommunityPoints").empty());
}

// The balance's place on the page ends its wait with the reason at every failed cycle (a later
// good one replaces it); the boot log has it once.
TEST_F(PointsFarmTest, AFailingContextIsLoggedOnceAndTellsThePageWhy) {
  fake_->answer_gql("ChannelPointsContext", {{"status", 401}, {"body", "bad token"}});
  start(fast(50ms));
  // Three cycles, two queries each (the full one and the persisted one).
  EXPECT_GE(fake_->wait_for_requests("/gql", 6).size(), 6u);
  ASSERT_TRUE(wait_count("points", 2));
  for (const auto& ev : ui_->page_events()) {
    EXPECT_EQ(ev.name, "points");
    EXPECT_EQ(ev.payload, (json{{"error", "gql 401 Unauthorized: bad token"}}));
  }
  EXPECT_EQ(count_of(log(), "points farm: gql 401 Unauthorized: bad token\n"), 1u) << log();
  EXPECT_TRUE(fake_->requests(std::string_view("/helix/streams")).empty()) << "no watch step without a context";
  ASSERT_TRUE(ends_after_generation_moves());
}

// A good cycle ends a run of failures: the next failure starts a run of its own and is named
// again, once for that run.
TEST_F(PointsFarmTest, AGoodCycleEndsARunOfFailuresAndTheNextFailureIsLoggedAgain) {
  const json unauthorized = {{"status", 401}, {"body", "bad token"}};
  const std::string line = "points farm: gql 401 Unauthorized: bad token\n";
  const auto failed = [](const json& p) { return p.contains("error"); };
  fake_->answer_gql("ChannelPointsContext", unauthorized);
  start(fast(50ms, 60s, 0ms));
  std::size_t at = ui_->wait_event("points", 0, failed);
  at = ui_->wait_event("points", at + 1, failed);
  EXPECT_EQ(count_of(log(), line), 1u) << log();

  fake_->answer_gql("ChannelPointsContext", context("42", 1000, std::nullopt));
  at = ui_->wait_event("points", at + 1, [](const json& p) { return p.contains("balance"); });
  EXPECT_EQ(count_of(log(), line), 1u) << log();

  fake_->answer_gql("ChannelPointsContext", unauthorized);
  at = ui_->wait_event("points", at + 1, failed);
  at = ui_->wait_event("points", at + 1, failed);
  // Each line is written before its cycle tells the page.
  EXPECT_EQ(count_of(log(), line), 2u) << log();
  ASSERT_TRUE(ends_after_generation_moves());
}

TEST_F(PointsFarmTest, WhileLiveAWatchedMinuteIsReportedAboutEveryInterval) {
  fake_->answer_gql("ChannelPointsContext", context("42", 1000, std::nullopt));
  settings_pages(fake_->https_base() + "/spade?a=1\\u0026b=2");
  fake_->answer("POST", "/spade", 204, "");
  fake_->route("GET", "/helix/streams", {{"json", kLive}});
  // The task starts as if its last report was 1 s ago: the first cycle does not report, the
  // second one (0.5 s later) does, and then every 1.5 s.
  start(fast(500ms, 1500ms, 1000ms));
  const auto reports = fake_->wait_for_requests("/spade", 2, 15s);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].query, "a=1&b=2");
  EXPECT_GE(reports[1].time_ms - reports[0].time_ms, 1400) << "reports keep their interval";
  const std::string& body = reports[0].body;
  ASSERT_TRUE(body.starts_with("data="));
  const json event = json::parse(b64_decode(body.substr(5)));
  EXPECT_EQ(event[0]["properties"], (json{{"broadcast_id", "s1"},
                                          {"channel", "foo"},
                                          {"channel_id", "42"},
                                          {"live", true},
                                          {"player", "site"},
                                          {"user_id", "11"}}));

  // The first watch step came in the second cycle.
  const auto contexts = fake_->gql_requests("ChannelPointsContext");
  const auto streams = fake_->requests(std::string_view("/helix/streams"));
  ASSERT_GE(contexts.size(), 2u);
  ASSERT_GE(streams.size(), 1u);
  EXPECT_GE(streams[0].time_ms, contexts[1].time_ms) << "the first cycle made no watch step";

  // The address and the viewer are looked up once; the stream at every watch step.
  EXPECT_EQ(fake_->requests(std::string_view("/foo")).size(), 1u);
  EXPECT_EQ(fake_->requests(std::string_view("/config/settings.ab.js")).size(), 1u);
  EXPECT_EQ(fake_->requests(std::string_view("/helix/users")).size(), 1u);
  EXPECT_GE(streams.size(), 2u);
  ASSERT_TRUE(ends_after_generation_moves());
}

TEST_F(PointsFarmTest, OfflineNoReportAndAMissingAddressIsLookedForAtEveryWatchStep) {
  fake_->answer_gql("ChannelPointsContext", context("42", 1000, std::nullopt));
  fake_->answer("GET", "/foo", 200, "<html>no settings here</html>");
  start(fast(100ms, 200ms));
  EXPECT_TRUE(wait_log("points spade: spade: no settings url\n")) << log();
  EXPECT_GE(fake_->wait_for_requests("/helix/streams", 2).size(), 2u);
  EXPECT_GE(fake_->requests(std::string_view("/foo")).size(), 2u);
  EXPECT_EQ(count_of(log(), "points spade: "), 1u) << "once for the run of failed lookups: " << log();

  // The address is found later; still offline, so nothing is reported.
  settings_pages(fake_->https_base() + "/spade");
  fake_->answer("POST", "/spade", 204, "");
  ASSERT_FALSE(fake_->wait_for_requests("/config/settings.ab.js", 1).empty());
  const std::size_t streams_then = fake_->requests(std::string_view("/helix/streams")).size();
  EXPECT_GE(fake_->wait_for_requests("/helix/streams", streams_then + 2).size(), streams_then + 2);
  EXPECT_TRUE(fake_->requests(std::string_view("/spade")).empty());
  EXPECT_EQ(fake_->requests(std::string_view("/helix/users")).size(), 1u) << "the viewer is kept once known";
  ASSERT_TRUE(ends_after_generation_moves());
}

TEST_F(PointsFarmTest, ACycleThatFindsTheChannelChangedSendsNothing) {
  // The context answers only after the channel has been left.
  fake_->answer_gql("ChannelPointsContext", {{"delay_ms", 600}, {"json", context("42", 1000, "claim-1")["json"]}});
  fake_->answer_gql("ClaimCommunityPoints", claim_answer(0, 0));
  start(fast(100ms, 60s));
  ASSERT_FALSE(fake_->wait_for_requests("/gql", 1).empty());
  counter_->fetch_add(1);
  ASSERT_EQ(done_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ui_->page_events().empty());
  EXPECT_EQ(fake_->gql_requests("ChannelPointsContext").size(), 1u);
}

namespace {

// The watch-time report's three requests: the channel page, the settings script it names, and
// the report itself.
enum class WatchAt { page, settings, report };

struct WatchFault {
  std::string name;
  WatchAt at;
  // The failing request's scripted answer; none: its host refuses the connection.
  std::optional<json> answer;
  std::string line;  // how the run's one boot-log line begins
};

// A failing row names itself, not its bytes.
void PrintTo(const WatchFault& row, std::ostream* os) { *os << row.name; }

std::vector<WatchFault> watch_faults() {
  return {
      {"page_refused", WatchAt::page, std::nullopt, "points spade: http: "},
      // The status is not read: an error page is searched like any other, and names no script.
      {"page_error_status", WatchAt::page, json{{"status", 503}, {"body", "<h1>Service Unavailable</h1>"}},
       "points spade: spade: no settings url"},
      {"settings_refused", WatchAt::settings, std::nullopt, "points spade: http: "},
      {"settings_error_status", WatchAt::settings, json{{"status", 404}, {"body", "<h1>Not Found</h1>"}},
       "points spade: spade: no spade_url"},
      {"settings_with_an_empty_address", WatchAt::settings, json{{"status", 200}, {"body", R"({"spade_url":""})"}},
       "points spade: spade: no spade_url"},
      {"report_refused", WatchAt::report, std::nullopt, "points watch: http: "},
      {"report_error_status", WatchAt::report, json{{"status", 500}, {"body", "later"}},
       "points watch: spade 500 Internal Server Error"},
  };
}

class WatchTimeFaults : public PointsFarmTest, public ::testing::WithParamInterface<WatchFault> {};

}  // namespace

// A live channel whose watch-time report fails at one of its requests: nothing of it reaches the
// page (the balance and the rewards go on at every cycle), one boot-log line names the failure
// for its whole run of failed watch steps, and the next step tries again, so the report goes
// out once the fault is over. A failed report after a good one is named again.
TEST_P(WatchTimeFaults, TheViewerSeesNothingOneLineNamesTheRunAndTheNextStepTriesAgain) {
  const WatchFault& row = GetParam();
  const bool refused = !row.answer;
  qel_test::Relay relay(static_cast<std::uint16_t>(fake_->https_port()), qel_test::Relay::Mode::Refuse);
  const std::string refusing = "https://127.0.0.1:" + std::to_string(relay.port());
  if (refused && row.at == WatchAt::page) ep_.website_base = refusing;
  if (refused && row.at == WatchAt::settings) ep_.static_content_base = refusing;
  const std::string spade = (refused && row.at == WatchAt::report ? refusing : fake_->https_base()) + "/spade";
  const auto healthy = [&] {
    settings_pages(spade);
    fake_->answer("POST", "/spade", 204, "");
  };
  healthy();
  const std::string method = row.at == WatchAt::report ? "POST" : "GET";
  const std::string path = row.at == WatchAt::page       ? "/foo"
                           : row.at == WatchAt::settings ? "/config/settings.ab.js"
                                                         : "/spade";
  if (row.answer) fake_->route(method, path, *row.answer);
  fake_->answer_gql("ChannelPointsContext", context("42", 1000, std::nullopt));
  fake_->route("GET", "/helix/streams", {{"json", kLive}});
  start(fast(50ms, 150ms));

  // Each watch step asks for the stream after the address and before the report: with three
  // asked, two steps at least have failed where the row says.
  ASSERT_GE(fake_->wait_for_requests("/helix/streams", 3).size(), 3u);
  const std::string prefix = row.at == WatchAt::report ? "points watch: " : "points spade: ";
  const auto lines = boot_.lines_starting(prefix);
  ASSERT_EQ(lines.size(), 1u) << log();
  EXPECT_TRUE(lines[0].starts_with(row.line)) << lines[0];

  const std::size_t reports_before = fake_->requests(std::string_view("/spade")).size();
  if (refused) {
    relay.set_mode(qel_test::Relay::Mode::Pass);
  } else {
    healthy();
  }
  // Two more: a report already under way may still have met the fault.
  ASSERT_GE(fake_->wait_for_requests("/spade", reports_before + 2).size(), reports_before + 2) << log();
  EXPECT_EQ(boot_.lines_starting(prefix).size(), 1u) << log();

  const auto events = ui_->page_events();
  EXPECT_GE(events_named("points").size(), 3u);
  for (const auto& ev : events) {
    EXPECT_TRUE(ev.name == "points" || ev.name == "rewards") << ev.name;
    EXPECT_FALSE(ev.payload.contains("error")) << ev.payload.dump();
  }

  if (row.at == WatchAt::report) {
    if (refused) {
      relay.set_mode(qel_test::Relay::Mode::Refuse);
    } else {
      fake_->route(method, path, *row.answer);
    }
    EXPECT_TRUE(wait_log(row.line, 2)) << log();
  }
  ASSERT_TRUE(ends_after_generation_moves());
}

INSTANTIATE_TEST_SUITE_P(EachRequest, WatchTimeFaults, ::testing::ValuesIn(watch_faults()),
                         [](const ::testing::TestParamInfo<WatchFault>& p) { return p.param.name; });
