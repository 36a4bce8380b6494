// The followed-channels push and the chatters fetch against the fake service, with the page
// events captured as the window would receive them and the boot log read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "qel_app/page/presenters.hpp"
#include "qel_app/tasks/chatters.hpp"
#include "qel_app/tasks/follows_push.hpp"
#include "qel_core/helix/client.hpp"
#include "worker_harness.hpp"

namespace {

using namespace qel_app;
using namespace std::chrono_literals;
using nlohmann::json;

// Display name and login differ in case, so the log line "me ok: Viewer" shows which of the two is
// used.
const json kMe = {{"data", {{{"id", "11"}, {"login", "viewer"}, {"display_name", "Viewer"},
                             {"profile_image_url", "https://img.test/viewer.png"}}}}};
// An empty pagination object has no cursor, which in Helix means there is no further page to
// fetch.
const json kFollowed = {{"data",
                         {{{"broadcaster_id", "21"}, {"broadcaster_login", "alpha"}, {"broadcaster_name", "Alpha"}},
                          {{"broadcaster_id", "22"}, {"broadcaster_login", "beta"}, {"broadcaster_name", "Beta"}}}},
                        {"pagination", json::object()}};
// Helix lists only live channels here, so beta being absent is what makes it offline. The
// thumbnail is a template whose size placeholders have to be filled in before the page gets it.
const json kAlphaLive = {{"data",
                          {{{"user_id", "21"}, {"title", "Speedrun"}, {"game_name", "Game"}, {"viewer_count", 12},
                            {"thumbnail_url", "https://img.test/alpha-{width}x{height}.jpg"},
                            {"started_at", "2026-12-15T10:00:00Z"}}}}};

// Both helpers run their task to the end and then return the page events that ui_ has collected,
// not just those of the call. The checks for exactly one event therefore rely on one call per
// test.
class FollowsAndChatters : public qel_test::WorkerTaskTest {
protected:
  std::shared_ptr<qel_core::helix::Helix> helix(const qel_core::AppConfig& cfg) {
    return qel_core::helix::Helix::create(cfg, runtime_.executor(), fake_->endpoints()).value();
  }

  // Runs one push to its end and gives its page events.
  std::vector<qel_test::PageEvent> push(const qel_core::AppConfig& cfg, std::chrono::milliseconds step = 10ms) {
    // The step is the unit of the pauses between attempts. The short default keeps retrying tests
    // quick; a test that measures the pauses passes a longer one.
    run(push_follows(helix(cfg), UiProxy(ui_), step));
    return ui_->page_events();
  }

  std::vector<qel_test::PageEvent> chatters(const qel_core::AppConfig& cfg, const std::string& channel) {
    run(fetch_and_push_chatters(UiProxy(ui_), fake_->endpoints(), cfg, channel));
    return ui_->page_events();
  }

  // Filled by position within the first nested struct, so adding or reordering its members would
  // silently shift these values. The default config that the signed-out test uses has none of
  // them.
  qel_core::AppConfig signed_in_{{"", "", "viewer", "tv-tok"}};
};

TEST_F(FollowsAndChatters, SignedInViewerGetsTheListWithItsUser) {
  // The one-shot answer is used up by the viewer lookup; later requests to the same path get the
  // standing empty list below.
  fake_->once("GET", "/helix/users", {{"json", kMe}});
  fake_->route("GET", "/helix/users", {{"json", {{"data", json::array()}}}});  // the enrichment's pictures
  fake_->route("GET", "/helix/channels/followed", {{"json", kFollowed}});
  fake_->route("GET", "/helix/streams", {{"json", kAlphaLive}});
  const auto evs = push(signed_in_);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].name, "follows");
  const json& p = evs[0].payload;
  EXPECT_EQ(p["count"], 2);
  EXPECT_EQ(p["user"], (json{{"displayName", "Viewer"}, {"profileImageUrl", "https://img.test/viewer.png"}}));
  ASSERT_EQ(p["channels"].size(), 2u);
  EXPECT_EQ(p["channels"][0]["login"], "alpha");
  EXPECT_EQ(p["channels"][0]["isLive"], true);
  EXPECT_EQ(p["channels"][0]["viewerCount"], 12);
  // The placeholders of the template in kAlphaLive, filled with 160 and 90.
  EXPECT_EQ(p["channels"][0]["thumbnailUrl"], "https://img.test/alpha-160x90.jpg");
  EXPECT_EQ(p["channels"][1]["login"], "beta");
  EXPECT_EQ(p["channels"][1]["isLive"], false);
  // Each item is the presenter's shape of the channel.
  qel_core::FollowedChannel beta;
  beta.id = "22";
  beta.login = "beta";
  beta.display_name = "Beta";
  // Compares the whole object, so it also covers the fields of an offline channel that the checks
  // above leave out.
  EXPECT_EQ(p["channels"][1], follow_json(beta));
  // The id 11 comes from the users answer, so the viewer must be known before the list can be
  // asked for.
  EXPECT_EQ(fake_->requests(std::string_view("/helix/channels/followed")).at(0).query, "user_id=11&first=100");

  const std::string l = log();
  // Searched as one string, which proves that the three lines stand next to each other and in this
  // order.
  EXPECT_NE(l.find("push_follows started\npush_follows me ok: Viewer\npush_follows followed ok: 2 channels\n"),
            std::string::npos)
      << l;
  // Attempt lines are written for failures only, so a push that succeeds at once has none.
  EXPECT_TRUE(boot_.lines_starting("push_follows attempt").empty()) << l;
}

TEST_F(FollowsAndChatters, AViewerWhoFollowsNobodyWithoutADisplayNameStillSucceeds) {
  // Has neither display name nor picture; both must reach the page as empty strings, without the
  // login filling in for the name.
  fake_->route("GET", "/helix/users", {{"json", {{"data", {{{"id", "11"}, {"login", "viewer"}}}}}}});
  fake_->route("GET", "/helix/channels/followed", {{"json", {{"data", json::array()}}}});
  // An empty REST list is asked of GraphQL too; it has nobody either.
  fake_->route("POST", "/gql",
              {{"json", {{"data", {{"currentUser", {{"id", "11"}, {"follows", {{"edges", json::array()}}}}}}}}}});
  const auto evs = push(signed_in_);
  ASSERT_EQ(evs.size(), 1u);
  // An empty list that succeeded has a user object and no "error" key. The failure payloads below
  // have a null user and an error, which is how the two can be told apart.
  EXPECT_EQ(evs[0].payload, (json{{"channels", json::array()},
                                  {"count", 0},
                                  {"user", {{"displayName", ""}, {"profileImageUrl", ""}}}}));
}

TEST_F(FollowsAndChatters, SignedOutFailsThreeTimesWithGrowingPausesThenSendsTheEmptyList) {
  const auto step = 150ms;
  // The empty braces are a default config, without a token. The step is long enough to show in the
  // request times.
  const auto evs = push({}, step);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].name, "follows");
  EXPECT_EQ(evs[0].payload, (json{{"channels", json::array()},
                                  {"count", 0},
                                  {"error", "me err: no GQL/OAuth token"},
                                  {"user", nullptr}}));
  const auto attempts = boot_.lines_starting("push_follows attempt");
  ASSERT_EQ(attempts.size(), 3u) << log();
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(attempts[n - 1], "push_follows attempt " + std::to_string(n) + " me err: no GQL/OAuth token");
  }
  // Every attempt starts at the user; the pauses between them grow: one step, then two.
  const auto reqs = fake_->requests(std::string_view("/helix/users"));
  ASSERT_EQ(reqs.size(), 3u);
  // Only lower bounds, at least 150 ms and then at least 300 ms: a slow machine can lengthen the
  // pauses but not shorten them.
  EXPECT_GE(reqs[1].time_ms - reqs[0].time_ms, step.count());
  EXPECT_GE(reqs[2].time_ms - reqs[1].time_ms, 2 * step.count());
  EXPECT_TRUE(fake_->requests(std::string_view("/gql")).empty()) << "no token: GraphQL is not asked";
}

TEST_F(FollowsAndChatters, FollowedFailingTwiceIsRetriedFromTheUserAndTheThirdAttemptWins) {
  fake_->route("GET", "/helix/users", {{"json", kMe}});
  // A failed attempt needs two failures, since GraphQL is asked when the REST list fails. Two
  // rounds of the pair use up the one-shot answers, and the third attempt meets the working route
  // set below.
  for (int i = 0; i < 2; ++i) {
    fake_->once("GET", "/helix/channels/followed", {{"status", 500}, {"body", "rest down"}});
    fake_->once("POST", "/gql", {{"status", 502}, {"body", "gql down"}});
  }
  fake_->route("GET", "/helix/channels/followed", {{"json", kFollowed}});
  fake_->route("GET", "/helix/streams", {{"json", {{"data", json::array()}}}});
  const auto evs = push(signed_in_);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].payload["count"], 2);
  // Earlier failures stay in the log and do not reach the page once an attempt has succeeded.
  EXPECT_FALSE(evs[0].payload.contains("error"));
  const auto attempts = boot_.lines_starting("push_follows attempt");
  ASSERT_EQ(attempts.size(), 2u) << log();
  for (int n = 1; n <= 2; ++n) {
    // The text is GraphQL's 502 and not the REST 500, as the fallback was the last to fail.
    EXPECT_EQ(attempts[n - 1], "push_follows attempt " + std::to_string(n) + " followed err: gql 502 Bad Gateway: gql down");
  }
  // One line for each of the three attempts: the viewer is fetched again every time and not kept
  // from the first.
  EXPECT_EQ(boot_.lines_starting("push_follows me ok: Viewer").size(), 3u);
}

TEST_F(FollowsAndChatters, ThreeFailedListsSendTheLastFailureOnly) {
  fake_->route("GET", "/helix/users", {{"json", kMe}});
  fake_->route("GET", "/helix/channels/followed", {{"status", 500}, {"body", "rest down"}});
  // Each attempt gets a different body, so the payload shows which failure was reported. The last
  // answer is a standing route, and the expected error is its 503 "third".
  fake_->once("POST", "/gql", {{"status", 502}, {"body", "first"}});
  fake_->once("POST", "/gql", {{"status", 502}, {"body", "second"}});
  fake_->route("POST", "/gql", {{"status", 503}, {"body", "third"}});
  const auto evs = push(signed_in_);
  ASSERT_EQ(evs.size(), 1u);
  // The user is null although the viewer lookup succeeded in every attempt: a failed list drops
  // it.
  EXPECT_EQ(evs[0].payload, (json{{"channels", json::array()},
                                  {"count", 0},
                                  {"error", "followed err: gql 503 Service Unavailable: third"},
                                  {"user", nullptr}}));
}

TEST_F(FollowsAndChatters, ChattersEventKeepsThePageTextAndAsksForTheLogin) {
  fake_->route("POST", "/gql",
              {{"json",
                {{"data",
                  {{"user",
                    {{"channel",
                      {{"chatters",
                        {{"count", 5},
                         {"broadcasters", {{{"login", "foo"}}}},
                         {"moderators", {{{"login", "m1"}}, {{"login", "m2"}}}},
                         {"vips", {{{"login", "v"}}}},
                         {"viewers", {{{"login", "x"}}}}}}}}}}}}}}});
  // The name is kept as "#Foo" in the event and the log, but the query must ask for "foo", without
  // the sign and in lower case.
  const auto evs = chatters(signed_in_, "#Foo");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].name, "chatters");
  // The login objects are flattened to plain names. The count of 5 agrees with the names listed:
  // foo, m1, m2, v and x.
  EXPECT_EQ(evs[0].payload, (json{{"broadcasters", {"foo"}},
                                  {"channel", "#Foo"},
                                  {"count", 5},
                                  {"moderators", {"m1", "m2"}},
                                  {"viewers", {"x"}},
                                  {"vips", {"v"}}}));
  const auto reqs = fake_->requests(std::string_view("/gql"));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(json::parse(reqs[0].body)["variables"]["login"], "foo");
  EXPECT_EQ(log(), "chatters ok for #Foo: total 5\n");
}

TEST_F(FollowsAndChatters, AnEmptyChannelGivesAnEmptyListWithoutARequest) {
  // Nothing is left once the signs are stripped, so the empty list is made locally. It still
  // counts as a success and is logged as one.
  const auto evs = chatters(signed_in_, "##");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].payload, (json{{"broadcasters", json::array()}, {"channel", "##"}, {"count", 0},
                                  {"moderators", json::array()}, {"viewers", json::array()},
                                  {"vips", json::array()}}));
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_EQ(log(), "chatters ok for ##: total 0\n");
}

// The page must not wait for a list that will not come: it gets the reason under the channel
// it asked for.
TEST_F(FollowsAndChatters, ChattersFailingTwiceLeaveOneLogLineAndTellThePageWhy) {
  // The two answers differ so that the reported reason can be traced: the 401 of the first request
  // is replaced by the 500 of the second, and no third request follows.
  fake_->once("POST", "/gql", {{"status", 401}, {"body", "expired"}});
  fake_->route("POST", "/gql", {{"status", 500}, {"body", "down"}});
  const auto evs = chatters(signed_in_, "#Foo");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].name, "chatters");
  EXPECT_EQ(evs[0].payload, (json{{"channel", "#Foo"}, {"error", "gql 500 Internal Server Error: down"}}));
  EXPECT_EQ(fake_->requests(std::string_view("/gql")).size(), 2u);
  EXPECT_EQ(log(), "chatters err for #Foo: gql 500 Internal Server Error: down\n");
}

TEST_F(FollowsAndChatters, TheKickWaitsBeforeItsFetch) {
  // A null user is a successful answer with nobody in it, so the event has count 0 and no error.
  fake_->route("POST", "/gql", {{"json", {{"data", {{"user", nullptr}}}}}});
  // Taken before the spawn, so the measured time includes the whole delay. The 30 s further down
  // is only a cap that keeps a stuck task from hanging the run.
  const auto started = std::chrono::steady_clock::now();
  ChannelContext ctx;
  ctx.channel = "foo";
  ctx.proxy = UiProxy(ui_);
  ctx.settings = signed_in_;
  ctx.endpoints = fake_->endpoints();
  ctx.times.chatters_delay = 200ms;
  auto done = spawn(chatters_kick(std::move(ctx)));
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  const auto evs = ui_->page_events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].payload["channel"], "foo");
  EXPECT_EQ(evs[0].payload["count"], 0);
}

// The kick is a channel task: a channel left while its fetch is under way gets nothing of it,
// and neither does the channel opened after it (the page cannot tell one channel's list from
// another's by the time it arrives).
TEST_F(FollowsAndChatters, TheKickOfAChannelLeftMeanwhilePostsNothing) {
  // The delay holds the answer back long enough for the generation to change while the request is
  // still open.
  fake_->route("POST", "/gql", {{"delay_ms", 300}, {"json", {{"data", {{"user", nullptr}}}}}});
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(3);
  ChannelContext ctx;
  ctx.channel = "foo";
  // Remembers the current generation, 3. The fetch_add below makes it 4, and from then on the
  // check no longer matches.
  ctx.still_open = GenerationCheck{generation, generation->load()};
  ctx.proxy = UiProxy(ui_);
  ctx.settings = signed_in_;
  ctx.endpoints = fake_->endpoints();
  ctx.times.chatters_delay = 10ms;
  // Passed as a copy, because the second half of the test uses ctx again.
  auto done = spawn(chatters_kick(ctx));
  // The generation may change only once the request has arrived. Any earlier and the kick could
  // stop before its fetch, which is the other case, tested below.
  ASSERT_EQ(fake_->wait_for_requests("/gql", 1).size(), 1u);
  generation->fetch_add(1);  // the viewer went back while the list was on its way
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(ui_->page_events().empty());
  // The fetch itself ended well and is logged so; the list is dropped afterwards, just before it
  // would have been posted.
  EXPECT_EQ(log(), "chatters ok for foo: total 0\nchatters of foo dropped: the channel was left\n");

  // Left before the kick's pause ended: nothing is asked at all.
  fake_->clear_requests();
  // Long enough for the fetch_add right after the spawn to fall within the pause.
  ctx.times.chatters_delay = 200ms;
  // Renewed at generation 4, since the old check is already stale. With the old one the kick would
  // count as left from the start, and leaving during the pause would not be tested.
  ctx.still_open = GenerationCheck{generation, generation->load()};
  auto early = spawn(chatters_kick(ctx));
  generation->fetch_add(1);
  ASSERT_EQ(early.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(fake_->requests(std::string_view("/gql")).empty());
  EXPECT_TRUE(ui_->page_events().empty());
}

}  // namespace
