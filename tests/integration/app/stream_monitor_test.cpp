// The stream monitor, the player start and the history fetch against the fake service: REST
// users and streams, the GraphQL playback token and the recent-messages service, with the
// page events captured as the window would receive them.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "qel_app/tasks/stream_monitor.hpp"
#include "qel_core/helix/client.hpp"
#include "worker_harness.hpp"

namespace {

using namespace qel_app;
using namespace std::chrono_literals;
using nlohmann::json;
using qel_test::PageEvent;

const json kUser = {{"data",
                     {{{"id", "11"},
                       {"login", "foo"},
                       {"display_name", "Foo"},
                       {"profile_image_url", "https://img.test/foo.png"}}}}};
const json kUserNoImage = {{"data", {{{"id", "11"}, {"login", "foo"}, {"display_name", "Foo"}, {"profile_image_url", ""}}}}};
const json kLive = {{"data",
                     {{{"id", "s1"},
                       {"user_id", "11"},
                       {"user_login", "foo"},
                       {"user_name", "Foo"},
                       {"game_name", "Chess"},
                       {"title", "Openings"},
                       {"viewer_count", 42},
                       {"started_at", "2026-12-15T10:00:00Z"}}}}};
const json kOffline = {{"data", json::array()}};

json token_answer(const std::string& value) {
  return {{"json", {{"data", {{"streamPlaybackAccessToken", {{"value", value}, {"signature", "sig1"}}}}}}}};
}

std::string privmsg(int i) {
  return "@badges=;color=#FF0000;display-name=U" + std::to_string(i) + ";emotes=;id=m" + std::to_string(i) +
         ";tmi-sent-ts=1700000000000;user-id=" + std::to_string(100 + i) + " :u" + std::to_string(i) + "!u" +
         std::to_string(i) + "@u.tmi.test PRIVMSG #foo :line " + std::to_string(i);
}

class StreamMonitorTest : public qel_test::WorkerTaskTest {
protected:
  void SetUp() override {
    fake_->route("GET", "/helix/users", {{"json", kUser}});
    fake_->route("GET", "/helix/streams", {{"json", kOffline}});
    fake_->route("POST", "/gql", token_answer("tok-1"));
    fake_->route("GET", "/api/v2/recent-messages/foo", {{"json", {{"messages", json::array()}}}});
    cfg_.twitch.oauth_token = "oauth:user-token";
  }

  void TearDown() override {
    counter_->fetch_add(1);
    WorkerTaskTest::TearDown();
  }

  // The context of channel "foo" as the worker would give it, open at the current generation.
  ChannelContext context(std::chrono::milliseconds cycle = 150ms) {
    auto ep = fake_->endpoints();
    auto helix = qel_core::helix::Helix::create(cfg_, runtime_.executor(), ep).value();
    return ChannelContext{.channel = "foo",
                          .still_open = GenerationCheck{counter_, counter_->load()},
                          .proxy = UiProxy(ui_),
                          .settings = cfg_,
                          .endpoints = ep,
                          .http = make_http(),
                          .helix = helix,
                          .emotes = emotes_,
                          .badges = badges_,
                          .times = ChannelTaskTimes{.monitor_cycle = cycle, .history_delay = 50ms}};
  }

  std::shared_ptr<qel_core::http::HttpClient> make_http() {
    qel_core::http::ClientOptions opts;
    opts.ca_file = fake_->ca_file();
    return std::make_shared<qel_core::http::HttpClient>(
        qel_core::http::HttpClient::create(runtime_.executor(), opts).value());
  }

  void start(ChannelContext ctx) { done_ = spawn(stream_monitor(std::move(ctx))); }

  qel_core::AppConfig cfg_;
  SharedEmoteIndex emotes_ = std::make_shared<Locked<qel_core::emotes::EmoteIndex>>();
  SharedBadgeIndex badges_ = std::make_shared<Locked<qel_core::helix::BadgeIndex>>();
  std::shared_ptr<std::atomic<std::uint64_t>> counter_ = std::make_shared<std::atomic<std::uint64_t>>(5);
  std::future<void> done_;
};

TEST_F(StreamMonitorTest, OfflineAtOpenTellsThePageAndLaterGoingLiveStartsThePlayerWithoutHistory) {
  fake_->route("GET", "/helix/users", {{"json", kUserNoImage}});
  start(context());
  ASSERT_TRUE(wait_count("player.reset", 1));
  auto evs = ui_->page_events();
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs[0].name, "channel");
  EXPECT_EQ(evs[0].payload, (json{{"gameName", ""}, {"live", false}, {"profileImageUrl", nullptr}, {"title", ""},
                                  {"userName", "foo"}}));
  EXPECT_EQ(evs[1].name, "player.reset");

  // Offline cycles after the first say "channel" only.
  ASSERT_TRUE(wait_count("channel", 3));
  fake_->route("GET", "/helix/streams", {{"json", kLive}});
  ASSERT_TRUE(wait_count("player.load", 1));
  ASSERT_TRUE(wait_count("stream", 2));  // live cycles keep the title and viewer count current

  const auto all = names();
  EXPECT_EQ(std::count(all.begin(), all.end(), "player.reset"), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "player.load"), 1) << "a live-to-live cycle starts no player";
  const auto first_stream = std::find(all.begin(), all.end(), "stream");
  ASSERT_NE(first_stream, all.end());
  EXPECT_EQ(*(first_stream + 1), "player.load");
  for (const auto& ev : ui_->page_events()) {
    if (ev.name == "stream") {
      EXPECT_EQ(ev.payload["profileImageUrl"], nullptr);
    }
  }
  EXPECT_TRUE(fake_->requests(std::string_view("/api/v2/recent-messages/foo")).empty());
  EXPECT_EQ(std::count(all.begin(), all.end(), "chat.history"), 0);
}

TEST_F(StreamMonitorTest, LiveAtOpenStartsThePlayerAndFetchesHistoryOnce) {
  fake_->route("GET", "/helix/streams", {{"json", kLive}});
  json lines = json::array();
  for (int i = 0; i < 40; ++i) {
    // 35 chat messages among 5 other lines, the oldest first.
    if (i % 8 == 3) {
      lines.push_back("@msg-id=x :tmi.test NOTICE #foo :not a chat line " + std::to_string(i));
    } else {
      lines.push_back(privmsg(i));
    }
  }
  lines.push_back(17);  // not a text: skipped
  fake_->route("GET", "/api/v2/recent-messages/foo", {{"json", {{"messages", lines}}}});

  const auto opened = std::chrono::steady_clock::now();
  start(context(5s));
  ASSERT_TRUE(wait_count("chat.history", 3));
  ASSERT_TRUE(wait_count("player.load", 1));
  auto evs = ui_->page_events();
  ASSERT_GE(evs.size(), 5u);
  EXPECT_EQ(evs[0].name, "stream");
  EXPECT_EQ(evs[0].payload, (json{{"gameName", "Chess"},
                                  {"live", true},
                                  {"profileImageUrl", "https://img.test/foo.png"},
                                  {"startedAt", "2026-12-15T10:00:00Z"},
                                  {"title", "Openings"},
                                  {"userName", "Foo"},
                                  {"viewerCount", 42}}));
  // The player's start and the history run side by side: either may reach the page first.
  const json load = events_named("player.load").at(0).payload;
  EXPECT_EQ(load["channel"], "foo");
  EXPECT_EQ(load["lowLatency"], true);
  const std::string m3u8 = load["m3u8"];
  EXPECT_TRUE(m3u8.starts_with(fake_->endpoints().hls_base + "/api/channel/hls/foo.m3u8?")) << m3u8;
  EXPECT_TRUE(m3u8.ends_with("&lowlatency=true")) << m3u8;

  // The kept messages are the newest 30 (original positions 5..39 without the other lines),
  // sent as three chunks of ten, the newest chunk first, each in its own order.
  std::vector<std::string> kept;
  for (int i = 0; i < 40; ++i) {
    if (i % 8 != 3) kept.push_back("m" + std::to_string(i));
  }
  kept.erase(kept.begin(), kept.end() - 30);
  const auto chunks = events_named("chat.history");
  ASSERT_EQ(chunks.size(), 3u);
  for (int chunk = 0; chunk < 3; ++chunk) {
    const json& items = chunks[chunk].payload;
    ASSERT_EQ(items.size(), 10u);
    for (int k = 0; k < 10; ++k) {
      EXPECT_EQ(items[k]["id"], kept[(2 - chunk) * 10 + k]) << "chunk " << chunk << " item " << k;
      EXPECT_EQ(items[k]["isHistory"], true);
    }
  }

  auto reqs = fake_->requests(std::string_view("/api/v2/recent-messages/foo"));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "limit=30");
  EXPECT_EQ(reqs[0].header("User-Agent"), "PlivonChat/0.1");
  EXPECT_EQ(fake_->requests(std::string_view("/gql")).size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 50ms);
  EXPECT_NE(log().find("history 30\n"), std::string::npos);
}

TEST_F(StreamMonitorTest, GoingOfflineResetsThePlayerOnceAndAFailedCheckSendsNothing) {
  fake_->route("GET", "/helix/streams", {{"json", kLive}});
  start(context());
  ASSERT_TRUE(wait_count("player.load", 1));
  fake_->route("GET", "/helix/streams", {{"status", 500}, {"body", "down"}});
  // Checks are made one after the other: once the second failing one is seen, everything the
  // first one caused has been posted.
  const std::size_t c0 = fake_->requests(std::string_view("/helix/streams")).size();
  fake_->wait_for_requests("/helix/streams", c0 + 2);
  const std::size_t n1 = ui_->texts().size();
  fake_->wait_for_requests("/helix/streams", c0 + 4);
  EXPECT_EQ(ui_->texts().size(), n1) << "a failed check posts nothing";

  // The live state survived the failures: the first offline answer still resets the player.
  fake_->route("GET", "/helix/streams", {{"json", kOffline}});
  ASSERT_TRUE(wait_count("channel", 3));
  const auto all = names();
  EXPECT_EQ(std::count(all.begin(), all.end(), "player.reset"), 1);
  const auto first_channel = std::find(all.begin(), all.end(), "channel");
  EXPECT_EQ(*(first_channel + 1), "player.reset");
  EXPECT_EQ(std::find(first_channel, all.end(), "stream"), all.end());
}

TEST_F(StreamMonitorTest, EndsAfterTheGenerationMovesAndSendsNothingMore) {
  start(context(100ms));
  ASSERT_TRUE(wait_count("channel", 2));
  counter_->fetch_add(1);
  ASSERT_EQ(done_.wait_for(10s), std::future_status::ready);
}

TEST_F(StreamMonitorTest, PlayerStartOfALeftChannelPostsNothing) {
  fake_->route("GET", "/helix/streams", {{"json", kLive}});
  fake_->route("POST", "/gql", {{"delay_ms", 600}, {"json", token_answer("tok-1")["json"]}});
  start(context(300ms));
  ASSERT_TRUE(wait_count("stream", 1));
  fake_->wait_for_requests("/gql", 1);
  counter_->fetch_add(1);  // the viewer opened another channel while the token was on its way
  // The monitor awaits its player start before it sleeps, so once it has ended the start is over.
  ASSERT_EQ(done_.wait_for(15s), std::future_status::ready);
  const auto all = names();
  EXPECT_EQ(std::count(all.begin(), all.end(), "player.load"), 0);
  EXPECT_EQ(std::count(all.begin(), all.end(), "player.error"), 0);
}

// The status unknown, the channel may be live: the stream line says the status could not be
// read (not "Offline"), and the player and the chat's recent lines are tried as for a live one.
TEST_F(StreamMonitorTest, FailedFirstCheckSaysSoAndStillTriesThePlayerAndTheHistory) {
  fake_->route("GET", "/helix/streams", {{"status", 503}, {"body", "busy"}});
  fake_->route("POST", "/gql", {{"status", 500}, {"body", "broken"}});
  fake_->route("GET", "/api/v2/recent-messages/foo", {{"json", {{"messages", {privmsg(1)}}}}});
  start(context(5s));
  ASSERT_TRUE(wait_count("player.error", 1));
  ASSERT_TRUE(wait_count("chat.history", 1));
  auto evs = ui_->page_events();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].name, "channel");
  EXPECT_EQ(evs[0].payload, (json{{"error", "helix 503 Service Unavailable: busy"}, {"gameName", ""}, {"live", false},
                                  {"profileImageUrl", "https://img.test/foo.png"}, {"title", ""},
                                  {"userName", "foo"}}));
  EXPECT_EQ(events_named("player.error").at(0).payload, (json{{"message", "gql 500 Internal Server Error: broken"}}));
  EXPECT_EQ(qel_test::count_of(log(), "stream status of foo: helix 503 Service Unavailable: busy\n"), 1u) << log();
  EXPECT_EQ(qel_test::count_of(log(), "player start of foo failed: gql 500 Internal Server Error: broken\n"), 1u)
      << log();
}

// A player that started on a failed first check counts as live: the next good check does not
// start a second one, and a check that finds the channel offline resets it.
TEST_F(StreamMonitorTest, APlayerStartedOnAFailedCheckIsNotStartedAgain) {
  fake_->route("GET", "/helix/streams", {{"status", 503}, {"body", "busy"}});
  start(context(150ms));
  ASSERT_TRUE(wait_count("player.load", 1));
  const std::size_t checks = fake_->requests(std::string_view("/helix/streams")).size();
  fake_->wait_for_requests("/helix/streams", checks + 2);
  fake_->route("GET", "/helix/streams", {{"json", kLive}});
  ASSERT_TRUE(wait_count("stream", 2));
  fake_->route("GET", "/helix/streams", {{"json", kOffline}});
  ASSERT_TRUE(wait_count("player.reset", 1));
  EXPECT_EQ(events_named("player.load").size(), 1u);
  EXPECT_EQ(qel_test::count_of(log(), "stream status of foo: "), 1u) << "one line for a run of failed checks\n"
                                                                     << log();
}

class PlayerStart : public StreamMonitorTest {};

TEST_F(PlayerStart, SignedOutFailsWithoutARequest) {
  cfg_ = {};
  done_ = spawn(load_player(context()));
  ASSERT_TRUE(wait_count("player.error", 1));
  EXPECT_EQ(ui_->page_events()[0].payload, (json{{"message", "no GQL/OAuth token"}}));
  EXPECT_TRUE(fake_->requests(std::string_view("/gql")).empty());
}

TEST_F(PlayerStart, TwoQuickStartsFetchTwoTokens) {
  fake_->once("POST", "/gql", token_answer("first"));
  fake_->once("POST", "/gql", token_answer("second"));
  auto a = spawn(load_player(context()));
  auto b = spawn(load_player(context()));
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  auto evs = ui_->page_events();
  ASSERT_EQ(evs.size(), 2u);
  std::set<std::string> urls;
  for (const auto& ev : evs) {
    EXPECT_EQ(ev.name, "player.load");
    urls.insert(ev.payload["m3u8"].get<std::string>());
  }
  EXPECT_EQ(urls.size(), 2u);
  EXPECT_EQ(fake_->requests(std::string_view("/gql")).size(), 2u);
}

// The history task alone, with the answers that must leave the page untouched.
class History : public StreamMonitorTest {
protected:
  void fetch(const std::string& channel = "foo") {
    ChannelContext ctx = context();
    ctx.channel = channel;
    ctx.times.history_delay = 10ms;
    done_ = spawn(load_history(std::move(ctx)));
    ASSERT_EQ(done_.wait_for(20s), std::future_status::ready);
  }
};

// An answer the page can do nothing with posts nothing and says why in one line; an answer
// that merely holds no chat lines is a quiet channel, not a failure.
TEST_F(History, UnusableAnswersPostNothingAndLeaveOneLineEach) {
  const std::vector<std::pair<json, std::string>> answers = {
      {{{"json", json::object()}}, "history err: the answer has no list of messages\n"},
      {{{"json", {{"messages", "not a list"}}}}, "history err: the answer has no list of messages\n"},
      {{{"json", json::array()}}, "history err: the answer has no list of messages\n"},
      {{{"body", "<html>not json</html>"}}, "history err: the answer is not JSON ("},
      {{{"status", 503}, {"json", {{"error", "overloaded"}}}},
       "history err: 503 Service Unavailable: the answer has no list of messages\n"},
      {{{"status", 502}, {"body", "<html>bad gateway</html>"}},
       "history err: 502 Bad Gateway: the answer is not JSON ("},
      {{{"json", {{"messages", {"PING :x", 4, nullptr}}}}}, ""},
      {{{"status", 500}, {"json", {{"messages", json::array()}}}}, ""},
  };
  for (const auto& [answer, line] : answers) {
    SCOPED_TRACE(answer.dump());
    qel_test::BootLog boot;  // a log of this answer's own
    fake_->route("GET", "/api/v2/recent-messages/foo", answer);
    fetch();
    EXPECT_TRUE(ui_->texts().empty());
    const std::string text = boot.text();
    EXPECT_TRUE(text.starts_with(line)) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), line.empty() ? 0 : 1) << text;
  }
}

TEST_F(History, StatusIsNotExaminedAndChunksAreNewestFirst) {
  json lines = json::array();
  for (int i = 0; i < 25; ++i) lines.push_back(privmsg(i));
  fake_->route("GET", "/api/v2/recent-messages/foo", {{"status", 404}, {"json", {{"messages", lines}}}});
  fetch();
  auto evs = ui_->page_events();
  ASSERT_EQ(evs.size(), 3u);
  const std::vector<std::pair<int, int>> spans = {{15, 24}, {5, 14}, {0, 4}};
  for (std::size_t c = 0; c < spans.size(); ++c) {
    const auto [from, to] = spans[c];
    ASSERT_EQ(evs[c].payload.size(), static_cast<std::size_t>(to - from + 1));
    EXPECT_EQ(evs[c].payload.front()["id"], "m" + std::to_string(from));
    EXPECT_EQ(evs[c].payload.back()["id"], "m" + std::to_string(to));
  }
}

TEST_F(History, ATransportFailureLeavesOneLogLine) {
  fake_->route("GET", "/api/v2/recent-messages/foo", {{"reset", true}});
  fetch();
  EXPECT_TRUE(ui_->texts().empty());
  const std::string log = boot_.text();
  EXPECT_TRUE(log.starts_with("history err: ")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(History, AChannelNameCannotReachAnotherPath) {
  fetch("../../x?y#z");
  auto reqs = fake_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v2/recent-messages/..%2F..%2Fx%3Fy%23z?limit=30");
}

}  // namespace
