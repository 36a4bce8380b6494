// The per-channel emote and badge load and the worker's cache prefetch against the fake
// service: REST badges, emotes and users, the GraphQL emote sets and follow status, and the
// BTTV and 7TV hosts, with the shared state and the published picker read back afterwards.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "async_runner.hpp"
#include "qel_app/page/picker.hpp"
#include "qel_app/tasks/emote_load.hpp"
#include "qel_core/helix/client.hpp"
#include "worker_harness.hpp"

namespace asio = boost::asio;
using namespace qel_app;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Shape of a Helix users answer holding one user. The innermost braces make the object and the
// pair around them the one-element "data" array. The login doubles as display name, and an image
// left out becomes an empty string rather than a missing key.
json user(const std::string& id, const std::string& login, const std::string& image = "") {
  return {{"data", {{{"id", id}, {"login", login}, {"display_name", login}, {"profile_image_url", image}}}}};
}

// The ids tie the fixtures together: 100 is also the currentUser of kUserEmotes, and 4242 is the
// room_id that load() passes as well as the owner of "streamerHi". Changing one alone breaks the
// owner and broadcaster matching.
const json kViewer = user("100", "viewer");
const json kStreamer = user("4242", "streamer", "https://img.test/streamer.png");

// Each entry serves a different check. Owner 500 brings its own picture and becomes the "Other"
// category. The entry owned by 4242 has no picture, so that avatar has to come from the users
// lookup. Kappa shares its code with a global emote, to show which of the two wins.
const json kUserEmotes = json::parse(R"({"data":{"currentUser":{"id":"100","login":"viewer","emoteSets":[{"id":"s1",
  "emotes":[
    {"id":"u1","token":"otherHi","assetType":"STATIC","owner":{"id":"500","login":"other","displayName":"Other","profileImageURL":"https://img.test/other.png"}},
    {"id":"emotesv2_aa","token":"streamerHi","owner":{"id":"4242","login":"streamer","displayName":"Streamer"}},
    {"id":"k2","token":"Kappa","owner":{"id":"0"}}]}]}}})");

// An absent relation is an explicit null and not a missing key. The outer "json" key is the
// wrapper of a canned answer, so the result goes to answer_gql as it is, while kUserEmotes has to
// be wrapped by its caller.
json follow_status(bool follower, bool subscriber) {
  json self = {{"follower", follower ? json{{"followedAt", "2026-01-01T00:00:00Z"}} : json(nullptr)},
               {"subscriptionBenefit", subscriber ? json{{"tier", "1000"}} : json(nullptr)}};
  return {{"json", {{"data", {{"user", {{"id", "4242"}, {"self", self}}}}}}}};
}

class EmoteLoad : public qel_test::WorkerTaskTest {
protected:
  // Defaults for the tests: a viewer who follows but does not subscribe. A test that needs
  // something else answers the same operation again before its load. No answer for /helix/users is
  // set here, because its order depends on what the test has already cached.
  void SetUp() override {
    cfg_.twitch.oauth_token = "oauth:viewer-token";
    cfg_.twitch.username = "viewer";
    fake_->answer_gql("CurrentUserEmotesFull", {{"json", kUserEmotes}});
    fake_->answer_gql("UserFollowStatus", follow_status(true, false));
  }

  // One-shot answers, given in list order, so the list must follow the order of the requests: the
  // viewer first, unless cached, then the channel's user. An entry with a "status" key is taken as
  // a complete answer; a bare body is wrapped first.
  void users(const std::vector<json>& answers) {
    for (const auto& a : answers) fake_->once("GET", "/helix/users", a.contains("status") ? a : json{{"json", a}});
  }

  // Switches single paths of the fake's own emote and badge data to errors until "emotes/reset" is
  // posted. Paths answered by a canned route, such as /helix/users, are failed through route()
  // instead.
  void broken(const std::vector<std::string>& paths) {
    for (const auto& p : paths) fake_->control("POST", "emotes/mode", {{"path", p}, {"mode", "error"}});
  }

  // Runs one whole load. The clients are built anew on each call, while the indexes, gates,
  // published page and cache belong to the fixture, so a second call within a test meets a warm
  // cache. The default still_open lets the load apply its results.
  void load(const std::string& channel = "streamer", GenerationCheck still_open = {}) {
    auto ep = fake_->endpoints();
    auto helix = qel_core::helix::Helix::create(cfg_, rt_.executor(), ep).value();
    qel_core::http::ClientOptions opts;
    opts.ca_file = fake_->ca_file();
    auto http = std::make_shared<qel_core::http::HttpClient>(
        qel_core::http::HttpClient::create(rt_.executor(), opts).value());
    // The lambda captures the locals by reference, so run() must not return before the load has
    // ended. The tests depend on that too, as they read the shared state straight after load().
    rt_.run([&]() -> asio::awaitable<void> {
      // Named first: GCC 12 mishandles temporaries built inside a co_await operand.
      auto run = load_emotes({.ctx = {.channel = channel,
                                      .still_open = still_open,
                                      .proxy = UiProxy(ui_),
                                      .settings = cfg_,
                                      .endpoints = ep,
                                      .http = http,
                                      .helix = helix,
                                      .emotes = emotes_,
                                      .badges = badges_,
                                      .times = {}},
                              .extra = extra_,
                              .picker = picker_,
                              .cache = cache_,
                              .room_id = "4242"});
      // An asio awaitable can only be moved, so the named one must be given up explicitly here.
      co_await std::move(run);
    });
  }

  // The task is handed the cache and nothing else of the fixture's state, so indexes, gates and
  // picker stay as they were until a load() follows.
  void prefetch() {
    auto helix = qel_core::helix::Helix::create(cfg_, rt_.executor(), fake_->endpoints()).value();
    rt_.run([&]() -> asio::awaitable<void> { co_await prefetch_caches_task(helix, cache_); });
  }

  // The path is matched whole and without its query. After two loads "/helix/chat/badges" counts 2
  // although "/helix/chat/badges/global" was asked as well, and "/helix/users" includes the
  // requests with "?id=4242".
  std::size_t count(std::string_view path) const { return fake_->requests(path).size(); }
  std::size_t gql_count(const std::string& op) const { return fake_->gql_requests(op).size(); }

  // Gives a null json when nothing has been published, so a test should assert on the document
  // before it indexes into it.
  json document() const {
    auto page = extra_->get("/qel/emotes.json");
    return page ? json::parse(page->body) : json();
  }

  qel_test::AsyncRunner rt_;
  qel_core::AppConfig cfg_;
  SharedEmoteIndex emotes_ = std::make_shared<Locked<qel_core::emotes::EmoteIndex>>();
  SharedBadgeIndex badges_ = std::make_shared<Locked<qel_core::helix::BadgeIndex>>();
  std::shared_ptr<proxy::ExtraPages> extra_ = std::make_shared<proxy::ExtraPages>();
  std::shared_ptr<PickerGate> picker_ = std::make_shared<PickerGate>();
  // Holds the values that outlive a channel: global badges, global emotes, the viewer and the
  // viewer's emote sets. Tests that loop over several viewers replace it for each case, or the
  // first viewer would be reused.
  std::shared_ptr<SharedEmoteCache> cache_ = std::make_shared<SharedEmoteCache>();
};

}  // namespace

TEST_F(EmoteLoad, FillsTheIndexesGatesAndPickerAndFetchesRunWideValuesOnce) {
  // Enough for both loads of this test: the first takes the viewer and the streamer, the second
  // only the streamer, since the viewer is cached by then.
  users({kViewer, kStreamer, kStreamer});
  load();

  // Channel badges win over global ones; global sets the channel lacks stay.
  auto b = badges_->get();
  EXPECT_EQ(b.lookup("subscriber", "0"), "https://img.test/badges/v1/chan-sub-0/2");
  EXPECT_EQ(b.lookup("subscriber", "12"), "https://img.test/badges/v1/chan-sub-12/2");
  EXPECT_EQ(b.lookup("moderator", "1"), "https://img.test/badges/v1/mod/2");

  // Later lists win on a shared code: the viewer's own Kappa over the global one.
  auto idx = emotes_->get();
  EXPECT_EQ(idx.twitch.at("Kappa").id, "k2");
  EXPECT_TRUE(idx.twitch.at("Kappa").owned);
  EXPECT_EQ(idx.twitch.at("LUL").id, "425618");
  EXPECT_EQ(idx.twitch.at("streamerBits").kind, "bitstier");
  // Owned because the code is in the viewer's own sets, see kUserEmotes.
  EXPECT_TRUE(idx.twitch.at("streamerHi").owned);
  EXPECT_EQ(idx.bttv.size(), 7u);
  EXPECT_EQ(idx.bttv.at("FeelsBadMan").id, "chan-ff");
  EXPECT_EQ(idx.seventv.size(), 4u);

  // Follows from the default status of SetUp: follower true, subscriber false.
  EXPECT_TRUE(flag(picker_->following));
  EXPECT_FALSE(flag(picker_->subscribed));

  const json doc = document();
  ASSERT_TRUE(doc.is_object());
  std::vector<std::string> cats;
  for (const auto& c : doc["twitch"]) cats.push_back(c["category"]);
  // The order is part of the expectation, and the checks below address the categories by these
  // positions.
  EXPECT_EQ(cats, (std::vector<std::string>{"Follower", "Other", "Bits", "Global"}));
  EXPECT_EQ(doc["twitch"][0]["avatarUrl"], "https://img.test/streamer.png");
  EXPECT_EQ(doc["twitch"][1]["avatarUrl"], "https://img.test/other.png");
  EXPECT_EQ(doc["twitch"][2]["emotes"][0]["locked"], true);  // bits, not owned
  for (const auto& e : doc["twitch"][0]["emotes"]) EXPECT_EQ(e["locked"], false) << e.dump();
  EXPECT_EQ(picker_->categories.get().size(), 4u);
  // The page fetches the index, then hears that the load has ended.
  ASSERT_EQ(ui_->texts().size(), 2u);
  EXPECT_EQ(ui_->texts()[0], emotes_fetch_script());
  ASSERT_EQ(ui_->page_events().size(), 1u);
  EXPECT_EQ(ui_->page_events()[0].name, "emotes.done");
  // Comparing the whole payload also shows that a successful load carries no "error" key.
  EXPECT_EQ(ui_->page_events()[0].payload, (json{{"channel", "streamer"}}));
  EXPECT_TRUE(std::regex_search(log(), std::regex(R"(^emotes loaded in \d+ms \(cats=4, bttv=7, 7tv=4\)\n$)")))
      << log();

  // These are assertions and not expectations because the lines after them dereference the cached
  // values.
  ASSERT_TRUE(cache_->global_badges.get());
  ASSERT_TRUE(cache_->global_emotes.get());
  ASSERT_TRUE(cache_->me.get());
  EXPECT_EQ(cache_->me.get()->id, "100");
  ASSERT_TRUE(cache_->user_emotes.get());
  EXPECT_FALSE(cache_->user_emotes.get()->owners.empty());

  // The REST lookup of the channel user carried the room id.
  auto user_reqs = fake_->requests(std::string_view("/helix/users"));
  ASSERT_EQ(user_reqs.size(), 2u);
  // Without an id, Helix answers with the user the token belongs to; that is how the viewer is
  // found.
  EXPECT_EQ(user_reqs[0].target, "/helix/users");
  EXPECT_EQ(user_reqs[1].target, "/helix/users?id=4242");

  // Warm cache: only the channel's own requests.
  load();
  // From here the counts are totals over both loads, so 1 means the second load took the value
  // from the cache and 2 means each load asked.
  EXPECT_EQ(count("/helix/chat/badges/global"), 1u);
  EXPECT_EQ(count("/helix/chat/emotes/global"), 1u);
  EXPECT_EQ(gql_count("CurrentUserEmotesFull"), 1u);
  // One viewer lookup plus one channel lookup in each of the two loads.
  EXPECT_EQ(count("/helix/users"), 3u);
  EXPECT_EQ(count("/helix/chat/badges"), 2u);
  EXPECT_EQ(count("/helix/chat/emotes"), 2u);
  EXPECT_EQ(gql_count("UserFollowStatus"), 2u);
  // Two texts per load, the fetch script and the end event.
  EXPECT_EQ(ui_->texts().size(), 4u);
}

TEST_F(EmoteLoad, FailedFetchesBecomeEmptyValues) {
  // Two paths are left working on purpose: the global Twitch emotes, which give the single
  // category expected below, and the channel badges, which must still reach the index.
  broken({"/helix/chat/badges/global", "/helix/chat/emotes", "/3/cached/emotes/global", "/3/cached/users/twitch/4242",
          "/v3/emote-sets/global", "/v3/users/twitch/4242"});
  // A standing route and not a one-shot answer, so the viewer lookup and the channel lookup both
  // fail, in this load and in the next.
  fake_->route("GET", "/helix/users", {{"status", 500}, {"body", "down"}});
  fake_->answer_gql("CurrentUserEmotesFull", {{"status", 500}, {"body", "down"}});
  fake_->answer_gql("UserFollowStatus", {{"status", 500}, {"body", "down"}});
  // Both gates start raised, otherwise "left alone" could not be told from "set to false".
  picker_->following.set(true);
  picker_->subscribed.set(true);
  load();

  // The global badges failed: only the channel's remain, and the empty global index is cached.
  auto b = badges_->get();
  EXPECT_EQ(b.lookup("subscriber", "0"), "https://img.test/badges/v1/chan-sub-0/2");
  EXPECT_FALSE(b.lookup("moderator", "1"));
  // A load stores a present but empty index for the failed badges, while the failed viewer and
  // emote sets stay unset. That difference decides what the second load below asks for. The
  // prefetch differs: it stores nothing for failed badges.
  ASSERT_TRUE(cache_->global_badges.get());
  EXPECT_TRUE(cache_->global_badges.get()->empty());
  EXPECT_FALSE(cache_->me.get());
  EXPECT_FALSE(cache_->user_emotes.get());

  // A failed follow status leaves the gates as they were.
  EXPECT_TRUE(flag(picker_->following));
  EXPECT_TRUE(flag(picker_->subscribed));

  const json doc = document();
  ASSERT_EQ(doc["twitch"].size(), 1u);
  EXPECT_EQ(doc["twitch"][0]["category"], "Global");
  EXPECT_TRUE(doc["bttv"].empty());
  EXPECT_TRUE(doc["sevenTv"].empty());
  EXPECT_TRUE(std::regex_search(log(), std::regex(R"(emotes loaded in \d+ms \(cats=1, bttv=0, 7tv=0\))"))) << log();
  // Some emotes came: the failures stay out of the page.
  EXPECT_EQ(ui_->events_named("emotes.done").at(0).payload, (json{{"channel", "streamer"}}));

  // The next load does not ask for the global badges again, but asks for the viewer again.
  const auto users_before = count("/helix/users");
  load();
  EXPECT_EQ(count("/helix/chat/badges/global"), 1u);
  EXPECT_EQ(count("/helix/users"), users_before + 2);
  EXPECT_EQ(gql_count("CurrentUserEmotesFull"), 2u);
}

// Nothing to show because nothing could be fetched is not "no emotes": the page is told why.
TEST_F(EmoteLoad, EveryEmoteSourceFailingEndsTheLoadWithTheReason) {
  // All six emote paths fail here, and the viewer's sets fail just below. The badges and user
  // lookups still work, so the reported reason can only come from an emote source.
  broken({"/helix/chat/emotes/global", "/helix/chat/emotes", "/3/cached/emotes/global", "/3/cached/users/twitch/4242",
          "/v3/emote-sets/global", "/v3/users/twitch/4242"});
  fake_->answer_gql("CurrentUserEmotesFull", {{"status", 500}, {"body", "down"}});
  users({kViewer, kStreamer});
  load();
  const json doc = document();
  EXPECT_TRUE(doc["twitch"].empty()) << doc.dump();
  EXPECT_TRUE(doc["bttv"].empty());
  EXPECT_TRUE(doc["sevenTv"].empty());
  const auto done = ui_->events_named("emotes.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload["channel"], "streamer");
  // The default turns a missing "error" key into an empty string, so the prefix check below fails
  // with the payload printed instead of throwing.
  const std::string error = done[0].payload.value("error", "");
  // rfind with position 0 is a starts-with test. Several sources failed, and the message must open
  // with the global emotes.
  EXPECT_EQ(error.rfind("global emotes: ", 0), 0u) << done[0].payload.dump();
  // The reason has to carry the status of the answer, not just the name of the source.
  EXPECT_NE(error.find("500"), std::string::npos) << error;
}

TEST_F(EmoteLoad, TheBroadcasterHasBothGatesWithoutAsking) {
  struct Case {
    const char* what;
    json me;
  };
  // Each case satisfies one rule only. The first viewer has id 100, which is not the room's 4242,
  // but a login equal to "streamer" when case is ignored. The second has the room's id under an
  // unrelated login.
  const std::vector<Case> cases = {{"login differs only in case", user("100", "StreAmer")},
                                   {"id is the room id", user("4242", "renamed")}};
  for (const auto& c : cases) {
    // A cached viewer from the previous case would be used again and the new one never fetched.
    // The gates and the request record are shared between cases too, so they are reset as well.
    cache_ = std::make_shared<SharedEmoteCache>();
    picker_->following.set(false);
    picker_->subscribed.set(false);
    fake_->clear_requests();
    users({c.me, kStreamer});
    load("streamer");
    EXPECT_TRUE(flag(picker_->following)) << c.what;
    EXPECT_TRUE(flag(picker_->subscribed)) << c.what;
    // Had the status been asked, the default answer would have said "not subscribed", so the
    // raised gates come from the identity alone.
    EXPECT_EQ(gql_count("UserFollowStatus"), 0u) << c.what;
  }
}

TEST_F(EmoteLoad, FollowStatusSetsFollowingAndOnlyRaisesSubscribed) {
  struct Case {
    bool follower, subscriber, subscribed_before;
    bool following_after, subscribed_after;
  };
  // In order: a subscription raises a lowered gate; its absence does not lower a raised one; its
  // absence does not raise a lowered one. The following gate takes the answer in both directions.
  const std::vector<Case> cases = {
      {false, true, false, false, true},
      {false, false, true, false, true},
      {true, false, false, true, false},
  };
  for (const auto& c : cases) {
    cache_ = std::make_shared<SharedEmoteCache>();
    // Starts at the opposite of the expected value, so the check passes only if the load really
    // wrote the gate.
    picker_->following.set(!c.following_after);
    picker_->subscribed.set(c.subscribed_before);
    fake_->answer_gql("UserFollowStatus", follow_status(c.follower, c.subscriber));
    users({kViewer, kStreamer});
    load();
    EXPECT_EQ(flag(picker_->following), c.following_after) << c.follower << c.subscriber << c.subscribed_before;
    EXPECT_EQ(flag(picker_->subscribed), c.subscribed_after) << c.follower << c.subscriber << c.subscribed_before;
  }
}

TEST_F(EmoteLoad, ALoadForAChannelNoLongerOpenChangesNothing) {
  users({kViewer, kStreamer});
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(3);
  // A seeded entry makes a replaced or cleared index visible; an index that started empty could
  // not show it.
  emotes_->with_mut([](qel_core::emotes::EmoteIndex& i) { i.bttv["keep"] = {"k", "keep", "u", "", "", false, false}; });
  // The counter stands at 3 and the load carries 2, so its channel counts as left before the load
  // begins.
  load("streamer", GenerationCheck{counter, 2});
  EXPECT_EQ(emotes_->get().bttv.size(), 1u);
  EXPECT_TRUE(badges_->get().empty());
  EXPECT_FALSE(flag(picker_->following));
  EXPECT_FALSE(extra_->get("/qel/emotes.json"));
  EXPECT_TRUE(ui_->texts().empty());
  // The timing line is logged even though the results were dropped.
  EXPECT_NE(log().find("emotes loaded in "), std::string::npos);
  // The run-wide values it fetched are still good for the next channel.
  EXPECT_TRUE(cache_->me.get());
}

TEST_F(EmoteLoad, PrefetchStoresWhatSucceeded) {
  users({kViewer});
  broken({"/helix/chat/badges/global"});
  prefetch();
  // A failed prefetch leaves the value unset, so the next load tries it again.
  EXPECT_FALSE(cache_->global_badges.get());
  ASSERT_TRUE(cache_->global_emotes.get());
  EXPECT_EQ(cache_->global_emotes.get()->size(), 2u);
  ASSERT_TRUE(cache_->me.get());
  EXPECT_EQ(cache_->me.get()->login, "viewer");
  ASSERT_TRUE(cache_->user_emotes.get());
  // The three entries of kUserEmotes.
  EXPECT_EQ(cache_->user_emotes.get()->emotes.size(), 3u);

  // The load then fetches only the global badges of the run-wide values.
  fake_->control("POST", "emotes/reset");
  // Only the channel's user is queued, as the prefetch has already cached the viewer.
  users({kStreamer});
  load();
  EXPECT_EQ(count("/helix/chat/badges/global"), 2u);
  EXPECT_EQ(count("/helix/chat/emotes/global"), 1u);
  EXPECT_EQ(count("/helix/users"), 2u);
  EXPECT_EQ(gql_count("CurrentUserEmotesFull"), 1u);
  EXPECT_EQ(badges_->get().lookup("moderator", "1"), "https://img.test/badges/v1/mod/2");
}

TEST_F(EmoteLoad, PrefetchWithEveryFetchFailingLeavesTheCacheEmpty) {
  broken({"/helix/chat/badges/global", "/helix/chat/emotes/global"});
  // A standing answer, so a repeated request would fail as well.
  fake_->route("GET", "/helix/users", {{"status", 401}, {"body", "expired"}});
  fake_->answer_gql("CurrentUserEmotesFull", {{"status", 401}, {"body", "expired"}});
  prefetch();
  EXPECT_FALSE(cache_->global_badges.get());
  EXPECT_FALSE(cache_->global_emotes.get());
  EXPECT_FALSE(cache_->me.get());
  EXPECT_FALSE(cache_->user_emotes.get());
  EXPECT_TRUE(ui_->texts().empty());
}
