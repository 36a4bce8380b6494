// Badges, emotes, users by id and the viewer's own emote sets against the fake service.
#include <gtest/gtest.h>

#include "async_runner.hpp"
#include "fake_service.hpp"
#include "shared_fake.hpp"
#include "qel_core/account/viewer.hpp"
#include "qel_core/gql/transport.hpp"
#include "qel_core/helix/client.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qel_core::Result;
using qel_core::helix::BadgeIndex;
using qel_core::helix::Helix;

namespace {

// Drives one Helix client per test against the shared fake and checks both sides of each call: the
// values handed back and the requests as they were sent. SetUp builds the client from a fixed
// client id and token, which the header checks later look for. A test scripts the fake first,
// passes a coroutine to run(), and reads the fake's log afterwards.
class HelixChat : public qel_test::SharedFakeTest {
protected:
  // An exception here makes GoogleTest fail the test and skip its body, so no test runs with a
  // null helix_.
  void SetUp() override {
    qel_core::config::AppConfig cfg;
    cfg.twitch.client_id = "cid";
    cfg.twitch.tv_token = "tok";
    auto h = Helix::create(cfg, rt_.executor(), fake_->endpoints());
    if (!h) throw std::runtime_error(h.error().to_string());
    helix_ = *h;
  }

  // The coroutines capture the test's locals by reference, which works because run() hands back
  // the finished result.
  template <class F>
  auto run(F f) {
    return rt_.run(std::move(f), 30s);
  }

  // Declared before helix_ and so destroyed after it: the client is let go while the executor it
  // was created on still exists.
  qel_test::AsyncRunner rt_;
  std::shared_ptr<Helix> helix_;
};

}  // namespace

TEST_F(HelixChat, GlobalAndChannelBadgesMerge) {
  auto global = run([&]() -> asio::awaitable<Result<BadgeIndex>> { co_return co_await helix_->global_badges(); });
  auto channel = run([&]() -> asio::awaitable<Result<BadgeIndex>> { co_return co_await helix_->channel_badges("4242"); });
  ASSERT_TRUE(global) << global.error();
  ASSERT_TRUE(channel) << channel.error();
  BadgeIndex idx = *global;
  // The order matters, as the merged-in list wins: version 0 of the subscriber badge now comes
  // from the channel, while version 3 is still the global one.
  idx.merge(*channel);
  EXPECT_EQ(idx.lookup("subscriber", "0"), "https://img.test/badges/v1/chan-sub-0/2");
  EXPECT_EQ(idx.lookup("subscriber", "3"), "https://img.test/badges/v1/global-sub-3/2");
  EXPECT_EQ(idx.lookup("moderator", "9"), "https://img.test/badges/v1/mod/2");
  auto reqs = fake_->requests(std::string_view("/helix/chat/badges"));
  // Two calls were made but only the channel's is counted, so the global list is asked for under
  // another path.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/helix/chat/badges?broadcaster_id=4242");
  EXPECT_EQ(reqs[0].header("Client-Id"), "cid");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
}

TEST_F(HelixChat, ChannelEmotesCarryTypeOwnerAndAnimation) {
  using List = std::vector<qel_core::emotes::CachedEmote>;
  auto list = run([&]() -> asio::awaitable<Result<List>> { co_return co_await helix_->channel_emotes("4242"); });
  ASSERT_TRUE(list) << list.error();
  // Stops the test before the elements are indexed.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].code, "streamerHi");
  EXPECT_EQ((*list)[0].kind, "subscriptions");
  EXPECT_TRUE((*list)[0].animated);
  EXPECT_EQ((*list)[0].owner, "4242");
  // The picture address starts at the fake's base, so a picture fetched from it stays within the
  // test.
  EXPECT_EQ((*list)[0].url, fake_->https_base() + "/emoticons/v2/emotesv2_aa/default/dark/2.0");
  auto global = run([&]() -> asio::awaitable<Result<List>> { co_return co_await helix_->global_emotes(); });
  ASSERT_TRUE(global);
  EXPECT_EQ(global->size(), 2u);
}

TEST_F(HelixChat, ChannelIdIsPercentEncodedAndFailuresPassThrough) {
  fake_->control("POST", "emotes/mode", {{"path", "/helix/chat/emotes"}, {"mode", "error"}});
  using List = std::vector<qel_core::emotes::CachedEmote>;
  // Sent raw, this id would end at the ampersand and add a parameter x. Encoded as 1%26x%3D2 it
  // stays one value.
  auto list = run([&]() -> asio::awaitable<Result<List>> { co_return co_await helix_->channel_emotes("1&x=2"); });
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().to_string().starts_with("helix 500 Internal Server Error: ")) << list.error();
  auto reqs = fake_->requests(std::string_view("/helix/chat/emotes"));
  // One request although the answer was a 500, so a failed status is not tried again.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/helix/chat/emotes?broadcaster_id=1%26x%3D2");
}

TEST_F(HelixChat, UsersByIdsInRunsOfAHundred) {
  // Every answer from this route holds two entries, and the one without an id is dropped.
  fake_->route("GET", "/helix/users",
               {{"json", {{"data", {{{"id", "1"}, {"login", "one"}, {"display_name", "One"}}, {{"login", "noid"}}}}}}});
  std::vector<std::string> ids;
  for (int i = 0; i < 150; ++i) ids.push_back(std::to_string(i));
  // The blank shows that each id is encoded on its own, while the separators between the ids stay
  // raw.
  ids[0] = "a b";
  using Users = std::vector<qel_core::helix::User>;
  auto users = run([&]() -> asio::awaitable<Result<Users>> { co_return co_await helix_->users_by_ids(ids); });
  ASSERT_TRUE(users) << users.error();
  // Both answers name the same user "1", so the 2 also shows that the runs are appended without
  // removing duplicates.
  EXPECT_EQ(users->size(), 2u);  // one user with an id per answer, two answers
  auto reqs = fake_->requests(std::string_view("/helix/users"));
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].query.starts_with("id=a%20b&id=1&"));
  // A hundred id parameters are joined by 99 separators, and the remaining fifty by 49.
  EXPECT_EQ(std::count(reqs[0].query.begin(), reqs[0].query.end(), '&'), 99);
  EXPECT_EQ(std::count(reqs[1].query.begin(), reqs[1].query.end(), '&'), 49);

  // An empty list is a success that sends nothing: the count of requests below is still 2.
  auto none = run([&]() -> asio::awaitable<Result<Users>> { co_return co_await helix_->users_by_ids({}); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(fake_->requests(std::string_view("/helix/users")).size(), 2u);

  // One-time answers are used in order and before the standing route. The first run succeeds and
  // the second fails, and the whole call then fails instead of returning a part of the users.
  fake_->once("GET", "/helix/users", {{"status", 200}, {"json", {{"data", nlohmann::json::array()}}}});
  fake_->once("GET", "/helix/users", {{"status", 503}, {"body", "busy"}});
  auto failed = run([&]() -> asio::awaitable<Result<Users>> { co_return co_await helix_->users_by_ids(ids); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "helix 503 Service Unavailable: busy");
}

TEST_F(HelixChat, ViewerEmoteSetsOverGraphQl) {
  fake_->route("POST", "/gql",
               {{"json",
                 {{"data",
                   {{"currentUser",
                     {{"id", "viewer"},
                      {"emoteSets",
                       {{{"id", "s"},
                         {"emotes",
                          {{{"id", "e1"}, {"token", "Hey"}, {"assetType", "STATIC"},
                            {"owner", {{"id", "o1"}, {"login", "own"}, {"profileImageURL", "https://a/o1"}}}},
                           {{"id", "e2"}, {"token", "Mine"}}}}}}}}}}}}}});
  using Out = std::pair<std::vector<qel_core::emotes::CachedEmote>, qel_core::helix::OwnerMap>;
  auto r = run([&]() -> asio::awaitable<Result<Out>> { co_return co_await qel_core::account::user_emotes_with_owners(*helix_); });
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->first.size(), 2u);
  EXPECT_TRUE(r->first[0].owned);
  // The second emote has no owner in the answer and is put down to the current user, whose id is
  // "viewer".
  EXPECT_EQ(r->first[1].owner, "viewer");
  // The owner map is keyed by the owner's id, and the first half of its value is the login.
  EXPECT_EQ(r->second.at("o1").first, "own");
  auto reqs = fake_->requests(std::string_view("/gql"));
  ASSERT_EQ(reqs.size(), 1u);
  // The built-in mobile id is sent and not the "cid" of the settings, and the token goes out with
  // "OAuth" where the REST calls use "Bearer".
  EXPECT_EQ(reqs[0].header("Client-Id"), std::string(qel_core::gql::MOBILE_CLIENT_ID));
  EXPECT_EQ(reqs[0].header("Authorization"), "OAuth tok");
  // Compared as parsed JSON, so the order of keys and the spacing do not matter.
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body), qel_core::helix::user_emotes_request());
}
