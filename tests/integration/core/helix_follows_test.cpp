// Users, streams and followed channels against the fake service: the REST requests as sent,
// the GraphQL fallbacks, paging and enrichment.
#include <gtest/gtest.h>

#include "async_runner.hpp"
#include "fake_service.hpp"
#include "shared_fake.hpp"
#include "qel_core/account/viewer.hpp"
#include "qel_core/gql/transport.hpp"
#include "qel_core/helix/client.hpp"

namespace asio = boost::asio;
using nlohmann::json;
using qel_core::FollowedChannel;
using qel_core::Result;
namespace helix = qel_core::helix;
namespace account = qel_core::account;

namespace {

// Follows the account and Helix calls through their REST requests and, where REST gives nothing
// usable, on to GraphQL. Each test queues answers in the fake, runs a call on rt_, and checks both
// the result and the queries sent. Answers given with once() are used up in the order they were
// queued, and those given with answer() stand for all later requests, so the order of the set-up
// lines decides which page or run gets which answer.
class Follows : public qel_test::SharedFakeTest {
protected:
  // Only the token is set, so the client id is left to the library's default.
  void SetUp() override {
    qel_core::AppConfig cfg;
    cfg.twitch.tv_token = "tok";
    client_ = helix::Helix::create(cfg, rt_.executor(), fake_->endpoints()).value();
  }

  template <class F>
  auto run(F f) {
    return rt_.run(std::move(f));
  }

  // Builds one page of the followed-channels answer. The display name is the login with an N in
  // front, so a test can tell which of the two fields was read. An empty cursor leaves
  // "pagination" as an empty object, which marks the last page.
  static json page(const std::vector<std::pair<std::string, std::string>>& chans, std::string cursor) {
    json data = json::array();
    for (const auto& [id, login] : chans) {
      data.push_back({{"broadcaster_id", id}, {"broadcaster_login", login}, {"broadcaster_name", "N" + login}});
    }
    json j = {{"data", data}, {"pagination", json::object()}};
    if (!cursor.empty()) j["pagination"]["cursor"] = cursor;
    return j;
  }

  // Must stay above client_: members are destroyed in reverse order, so the client goes before the
  // runner whose executor it was given.
  qel_test::AsyncRunner rt_;
  std::shared_ptr<helix::Helix> client_;
};

TEST_F(Follows, UserByLoginEncodesTheLoginAndTellsMissingFromUnknown) {
  // Three answers for three calls: a user with an id, an empty list, and a user whose id is blank.
  // The last two are separate errors, "helix: no data" and "not found".
  fake_->once("GET", "/helix/users", {{"json", {{"data", {{{"id", "7"}, {"login", "a b"}}}}}}});
  fake_->once("GET", "/helix/users", {{"json", {{"data", json::array()}}}});
  fake_->once("GET", "/helix/users", {{"json", {{"data", {{{"id", ""}, {"login", "x"}}}}}}});
  // The lambdas copy this shared pointer, so each one keeps the client alive by itself.
  auto c = client_;
  auto found = run([c]() -> asio::awaitable<Result<helix::User>> { co_return co_await c->user_by_login("a b#"); });
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->id, "7");
  // A raw # would start a fragment and cut the login short, so it has to go out as %23.
  EXPECT_EQ(fake_->requests("/helix/users").at(0).query, "login=a%20b%23");
  auto none = run([c]() -> asio::awaitable<Result<helix::User>> { co_return co_await c->user_by_login("x"); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "helix: no data");
  auto no_id = run([c]() -> asio::awaitable<Result<helix::User>> { co_return co_await c->user_by_login("x"); });
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().to_string(), "not found");
}

TEST_F(Follows, StreamByLoginOfflineIsNotAnError) {
  fake_->once("GET", "/helix/streams", {{"json", {{"data", json::array()}}}});
  fake_->once("GET", "/helix/streams",
              {{"json", {{"data", {{{"user_name", "Foo"}, {"user_id", "1"}, {"id", "s"}, {"title", "T"},
                                    {"game_name", "G"}, {"viewer_count", 4294967297LL}, {"started_at", "2024"}}}}}}});
  auto c = client_;
  using R = Result<std::optional<qel_core::StreamInfo>>;
  auto off = run([c]() -> asio::awaitable<R> { co_return co_await c->stream_by_login("foo"); });
  // Two layers are checked: the outer result says whether the request worked, the inner optional
  // whether there is a stream. Offline is a success with an empty optional.
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->has_value());
  auto live = run([c]() -> asio::awaitable<R> { co_return co_await c->stream_by_login("foo"); });
  ASSERT_TRUE(live && live->has_value());
  EXPECT_EQ((*live)->user_name, "Foo");
  EXPECT_EQ((*live)->viewer_count, 1);  // 2^32 + 1 cut to 32 bits
  EXPECT_EQ(fake_->requests("/helix/streams").at(0).query, "user_login=foo");
}

TEST_F(Follows, MeFallsBackToGraphQlWithTheMobileClient) {
  // A 200 whose user has a blank id counts as no answer, which sends me() on to GraphQL. It is a
  // standing answer because the loop below calls me() three more times.
  fake_->answer("GET", "/helix/users", 200, R"({"data":[{"id":"","login":"x"}]})");
  fake_->answer("POST", "/gql", 200,
                R"({"data":{"currentUser":{"id":"9","login":"viewer","displayName":"","profileImageURL":"p"}}})");
  auto c = client_;
  auto me = run([c]() -> asio::awaitable<Result<helix::User>> { co_return co_await account::me(*c); });
  ASSERT_TRUE(me) << me.error();
  // The display name is blank in the answer, so the login takes its place: "viewer" appears twice.
  EXPECT_EQ(*me, (helix::User{"9", "viewer", "viewer", "p"}));
  auto gql = fake_->requests("/gql").at(0);
  EXPECT_EQ(gql.header("Client-Id"), std::string(qel_core::gql::MOBILE_CLIENT_ID));
  EXPECT_EQ(gql.header("Authorization"), "OAuth tok");
  EXPECT_EQ(json::parse(gql.body)["operationName"], "CurrentUser");

  struct Case {
    const char* body;
    const char* error;
  };
  // An absent user, a null user and a user with a field of the wrong type each have their own
  // message. In the last case the login is a number, which is not converted to text.
  const Case cases[] = {
      {R"({"data":{}})", "no current user in GQL"},
      {R"({"data":{"currentUser":null}})", "current user is null in GQL"},
      {R"({"data":{"currentUser":{"id":"9","login":5}}})", "current user: missing fields"},
  };
  for (const auto& k : cases) {
    // Replaces the standing answer of the round before.
    fake_->answer("POST", "/gql", 200, k.body);
    auto r = run([c]() -> asio::awaitable<Result<helix::User>> { co_return co_await account::me(*c); });
    ASSERT_FALSE(r) << k.body;
    EXPECT_EQ(r.error().to_string(), k.error);
  }
}

TEST_F(Follows, RestPagesThenEnrichmentInRunsOfAHundred) {
  std::vector<std::vector<std::pair<std::string, std::string>>> pages(3);
  // Dividing by 100 puts channels 0 to 99 on the first page, 100 to 199 on the second and 200 to
  // 249 on the third, in the order the final list must keep.
  for (int i = 0; i < 250; ++i) pages[static_cast<std::size_t>(i / 100)].push_back({std::to_string(i), "c" + std::to_string(i)});
  fake_->once("GET", "/helix/channels/followed", {{"json", page(pages[0], "cur1")}});
  fake_->once("GET", "/helix/channels/followed", {{"json", page(pages[1], "cur2")}});
  // No cursor on this page, so paging ends after three requests.
  fake_->once("GET", "/helix/channels/followed", {{"json", page(pages[2], "")}});
  // Channel 5 is live (named twice: the later values win); channel 0 gets its picture.
  fake_->once("GET", "/helix/streams",
              {{"json", {{"data", {{{"user_id", "5"}, {"title", "old"}},
                                   {{"user_id", "5"}, {"title", "Live!"}, {"game_name", "G"}, {"viewer_count", 12},
                                    {"thumbnail_url", "https://t/{width}x{height}.jpg"},
                                    {"started_at", "2024-01-15T10:00:00Z"}}}}}}});
  fake_->once("GET", "/helix/users", {{"json", {{"data", {{{"id", "0"}, {"profile_image_url", "https://p/0"}}}}}}});
  // The one-time answers above serve the first run of a hundred channels. The second and third
  // runs get these two, so most channels stay without a stream or a picture.
  fake_->answer("GET", "/helix/streams", 200, R"({"data":[]})");
  fake_->answer("GET", "/helix/users", 500, "nope");  // a failed enrichment is not an error
  auto c = client_;
  using R = Result<std::vector<FollowedChannel>>;
  auto list = run([c]() -> asio::awaitable<R> { co_return co_await account::followed(*c, "42"); });
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 250u);
  EXPECT_EQ((*list)[0].profile_image_url, "https://p/0");
  EXPECT_EQ((*list)[0].display_name, "Nc0");
  const FollowedChannel& live = (*list)[5];
  EXPECT_TRUE(live.live);
  EXPECT_EQ(live.title, "Live!");
  EXPECT_EQ(live.viewer_count, 12);
  // The placeholders in the address are filled in with 160 and 90.
  EXPECT_EQ(live.thumbnail_url, "https://t/160x90.jpg");
  // The duration counts from the start time to now, so its text changes with the clock and only
  // its presence can be checked.
  EXPECT_FALSE(live.duration.empty());
  EXPECT_FALSE((*list)[6].live);

  auto pages_sent = fake_->requests("/helix/channels/followed");
  ASSERT_EQ(pages_sent.size(), 3u);
  EXPECT_EQ(pages_sent[0].query, "user_id=42&first=100");
  // The cursor of one answer becomes the "after" of the next request. The first request has none.
  EXPECT_EQ(pages_sent[1].query, "user_id=42&first=100&after=cur1");
  EXPECT_EQ(pages_sent[2].query, "user_id=42&first=100&after=cur2");
  auto streams = fake_->requests("/helix/streams");
  ASSERT_EQ(streams.size(), 3u);
  // With position 0, rfind succeeds only at the very start, so this is a test for a prefix: the
  // third run begins with channel 200.
  EXPECT_EQ(streams[2].query.rfind("user_id=200&user_id=201&", 0), 0u);
  EXPECT_EQ(fake_->requests("/helix/users").size(), 3u);
  // The failed picture requests do not count as a failed REST list, so GraphQL is not asked.
  EXPECT_TRUE(fake_->requests("/gql").empty());
}

TEST_F(Follows, RepeatedCursorEndsPaging) {
  // This answer comes back for every page with the same cursor. The first request has no cursor,
  // the second sends "same" and gets "same" again, and paging stops there. Without that check the
  // loop would never end.
  fake_->answer("GET", "/helix/channels/followed", 200, page({{"1", "a"}}, "same").dump());
  fake_->answer("GET", "/helix/streams", 200, R"({"data":[]})");
  fake_->answer("GET", "/helix/users", 200, R"({"data":[]})");
  auto c = client_;
  using R = Result<std::vector<FollowedChannel>>;
  auto list = run([c]() -> asio::awaitable<R> { co_return co_await account::followed(*c, "42"); });
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(fake_->requests("/helix/channels/followed").size(), 2u);
}

TEST_F(Follows, FailedRestGoesToGraphQlPages) {
  // The refused REST list is what moves the call over to GraphQL.
  fake_->answer("GET", "/helix/channels/followed", 401, "no");
  // The second edge has a blank id and is left out of the list, but its cursor still counts: the
  // next page is asked for after c2, not c1.
  const json page1 = json::parse(R"({"data":{"currentUser":{"follows":{"pageInfo":{"hasNextPage":true},"edges":[
    {"cursor":"c1","node":{"id":"1","login":"one","displayName":"","stream":{"title":"T","viewersCount":3,
      "createdAt":"2024-01-15T10:00:00Z","game":{"name":"G"}}}},
    {"cursor":"c2","node":{"id":"","login":"skipped"}}]}}}})");
  // This page claims that more follows but gives no cursor to go on from.
  const json page2 = json::parse(R"({"data":{"currentUser":{"follows":{"pageInfo":{"hasNextPage":true},"edges":[
    {"node":{"id":"2","login":"two","displayName":"Two","stream":null}}]}}}})");
  fake_->once("POST", "/gql", {{"json", page1}});
  fake_->once("POST", "/gql", {{"json", page2}});
  auto c = client_;
  using R = Result<std::vector<FollowedChannel>>;
  auto list = run([c]() -> asio::awaitable<R> { co_return co_await account::followed(*c, "42"); });
  ASSERT_TRUE(list) << list.error();
  // Three edges came in over the two pages, and the one with the blank id is gone.
  ASSERT_EQ(list->size(), 2u);
  const FollowedChannel& one = (*list)[0];
  EXPECT_EQ(one.display_name, "one");
  EXPECT_TRUE(one.live);
  EXPECT_EQ(one.game_name, "G");
  EXPECT_EQ(one.viewer_count, 3);
  // The GraphQL answer has no picture address, so one is built from the login on the configured
  // image base.
  EXPECT_EQ(one.thumbnail_url, fake_->endpoints().static_image_base + "/previews-ttv/live_user_one-160x90.jpg");
  const FollowedChannel& two = (*list)[1];
  // A null stream means offline, and the picture address and the duration then stay empty.
  EXPECT_FALSE(two.live);
  EXPECT_EQ(two.thumbnail_url, "");
  EXPECT_EQ(two.duration, "");
  // The second page had no cursor, so no third page is asked for.
  auto sent = fake_->requests("/gql");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(json::parse(sent[0].body)["variables"]["cursor"].is_null());
  EXPECT_EQ(json::parse(sent[1].body)["variables"]["cursor"], "c2");
}

}  // namespace
