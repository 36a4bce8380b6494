// The channel-points operations against the fake GraphQL host: which flavour and body each
// request carries, the persisted-query fallback of the context, and the failure texts.
#include <gtest/gtest.h>

#include "async_runner.hpp"
#include "fake_service.hpp"
#include "shared_fake.hpp"
#include "qel_core/gql/points.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using qel_core::Result;
using qel_core::config::AppConfig;
namespace gql = qel_core::gql;

namespace {

// Drives the context, claim and follow-status calls through run(), which turns a coroutine into a
// blocking call, and then reads back what the fake recorded. The operations share the one path
// /gql, so answers are scripted by operation name and requests are told apart by client id and
// body. SetUp signs cfg_ in before each test; the signed-out test brings its own empty config
// instead.
class PointsOps : public qel_test::SharedFakeTest {
protected:
  void SetUp() override {
    // The prefix is there to be removed: the header is expected to read "OAuth viewer-token".
    cfg_.twitch.oauth_token = "oauth:viewer-token";
  }


  // T cannot be deduced from f, so each caller names it. The 30 s given to the runner lies well
  // above the 5 s the operations get, which leaves their own limit to act first.
  template <class T, class F>
  Result<T> run(F f) {
    return rt_.run([&]() -> asio::awaitable<Result<T>> { co_return co_await f(); }, 30s);
  }

  Result<gql::ChannelPoints> context(const AppConfig& cfg) {
    // A local copy that the lambda refers to; it has to live until run() returns.
    auto ep = fake_->endpoints();
    return run<gql::ChannelPoints>([&] { return gql::channel_points(ep, cfg, "foo", 5s); });
  }

  std::vector<json> gql_bodies() const {
    std::vector<json> out;
    for (const auto& r : fake_->requests(std::string_view("/gql"))) out.push_back(json::parse(r.body));
    return out;
  }

  qel_test::AsyncRunner rt_;
  AppConfig cfg_;
};

// One answer with everything the context is read from: a balance, a claim waiting to be taken and
// a single custom reward. It serves as the reply to the full query and to the persisted one alike.
const json kContext = json::parse(R"({"data":{"user":{"id":"42","channel":{"id":"42",
  "self":{"communityPoints":{"balance":1200,"availableClaim":{"id":"claim-9"}}},
  "communityPointsSettings":{"customRewards":[{"id":"r1","title":"Hydrate","cost":100}],"automaticRewards":[]}}}}})");
// The user is found but the channel is null. That is a valid answer without errors, so a fallback
// it causes comes from its contents and not from a failed request.
const json kNoChannel = json::parse(R"({"data":{"user":{"id":"42","channel":null}}})");

}  // namespace

TEST_F(PointsOps, ContextFromTheFullQuery) {
  fake_->answer_gql("ChannelPointsContext", {{"json", kContext}});
  auto cp = context(cfg_);
  ASSERT_TRUE(cp) << cp.error();
  EXPECT_EQ(cp->channel_id, "42");
  EXPECT_EQ(cp->balance, 1200);
  EXPECT_EQ(cp->available_claim, "claim-9");
  ASSERT_EQ(cp->rewards.size(), 1u);
  EXPECT_EQ(cp->rewards[0].title, "Hydrate");

  auto reqs = fake_->requests(std::string_view("/gql"));
  // One request only: a usable first answer must not set off the persisted query.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Client-Id"), std::string(gql::MOBILE_CLIENT_ID));
  EXPECT_EQ(reqs[0].header("Authorization"), "OAuth viewer-token");
  // The sent body is held against the library's own builder, as parsed JSON, so the order of
  // members plays no part.
  EXPECT_EQ(json::parse(reqs[0].body), gql::channel_points_full_body("foo"));
}

TEST_F(PointsOps, ContextFallsBackToThePersistedQuery) {
  // first answers the full query and second the persisted one that follows it.
  struct Case {
    const char* what;
    json first;
    json second;
    std::string error;  // empty: success
  };
  // When both attempts fail, the second decides the text: an empty data object followed by a 503
  // gives the 503's message, not one about the empty context. Two answers without a channel give
  // the context's own error. The first attempt may fail by status or by contents, and both lead on
  // to the second.
  const std::vector<Case> cases = {
      {"full answer without a channel", {{"json", kNoChannel}}, {{"json", kContext}}, ""},
      {"full query refused", {{"status", 500}, {"body", "down"}}, {{"json", kContext}}, ""},
      {"both without a channel", {{"json", kNoChannel}}, {{"json", kNoChannel}}, "channel points: empty context"},
      {"persisted query refused", {{"json", {{"data", json::object()}}}}, {{"status", 503}, {"body", "busy"}},
       "gql 503 Service Unavailable: busy"},
  };
  for (const auto& c : cases) {
    // Old records and old answers go before new ones are queued. Otherwise the count of two below
    // would take in the previous case's requests.
    fake_->clear_requests();
    fake_->control("POST", "gql/reset");
    // Both attempts carry the same operation name, so only the order of these two lines decides
    // which attempt gets which answer.
    fake_->once_gql("ChannelPointsContext", c.first);
    fake_->once_gql("ChannelPointsContext", c.second);
    auto cp = context(cfg_);
    if (c.error.empty()) {
      ASSERT_TRUE(cp) << c.what << ": " << cp.error();
      EXPECT_EQ(cp->channel_id, "42") << c.what;
    } else {
      ASSERT_FALSE(cp) << c.what;
      EXPECT_EQ(cp.error().to_string(), c.error) << c.what;
    }
    auto reqs = fake_->requests(std::string_view("/gql"));
    ASSERT_EQ(reqs.size(), 2u) << c.what;
    // The fallback changes its client id along with its body: the full query goes out as mobile,
    // the persisted one as TV.
    EXPECT_EQ(reqs[1].header("Client-Id"), std::string(gql::TV_CLIENT_ID)) << c.what;
    EXPECT_EQ(json::parse(reqs[1].body), gql::channel_points_persisted_body("foo")) << c.what;
  }
}

TEST_F(PointsOps, SignedOutSendsNothing) {
  auto ep = fake_->endpoints();
  // A default config holds no token. It goes to all three operations, and the single check at the
  // end covers them together.
  const AppConfig none;
  auto cp = context(none);
  ASSERT_FALSE(cp);
  EXPECT_EQ(cp.error().to_string(), "no GQL/OAuth token");
  auto claim = run<gql::ClaimResult>([&] { return gql::claim_community_points(ep, none, "42", "c", 5s); });
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().to_string(), "no GQL/OAuth token");
  auto rel = run<std::pair<bool, bool>>([&] { return gql::check_user_channel_relationship(ep, none, "42", 5s); });
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().to_string(), "no GQL/OAuth token");
  EXPECT_TRUE(fake_->requests(std::string_view("/gql")).empty());
}

TEST_F(PointsOps, ClaimSendsThePersistedMutation) {
  auto ep = fake_->endpoints();
  fake_->answer_gql("ClaimCommunityPoints",
         {{"json", {{"data", {{"claimCommunityPoints", {{"currentPoints", 1250}, {"claim", {{"pointsEarnedTotal", 50}}}}}}}}}});
  auto claim = run<gql::ClaimResult>([&] { return gql::claim_community_points(ep, cfg_, "42", "claim-9", 5s); });
  ASSERT_TRUE(claim) << claim.error();
  // The new balance comes from currentPoints, and the gain from pointsEarnedTotal inside the
  // nested claim: 1250 and 50 here.
  EXPECT_EQ(claim->current_points, 1250);
  EXPECT_EQ(claim->points_earned, 50);
  auto reqs = fake_->requests(std::string_view("/gql"));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Client-Id"), std::string(gql::TV_CLIENT_ID));
  EXPECT_EQ(json::parse(reqs[0].body), gql::claim_body("42", "claim-9"));

  // A GraphQL error is a failure; an answer without the members is not.
  fake_->once_gql("ClaimCommunityPoints", {{"json", {{"errors", {{{"message", "claim expired"}}}}}}});
  auto refused = run<gql::ClaimResult>([&] { return gql::claim_community_points(ep, cfg_, "42", "old", 5s); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "claim expired");
  // With data null there is nothing to read, yet the claim counts as done and both numbers stay 0.
  // A caller therefore cannot take 0 as the real balance.
  fake_->once_gql("ClaimCommunityPoints", {{"json", {{"data", nullptr}}}});
  auto empty = run<gql::ClaimResult>([&] { return gql::claim_community_points(ep, cfg_, "42", "x", 5s); });
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->current_points, 0);
  EXPECT_EQ(empty->points_earned, 0);
}

TEST_F(PointsOps, FollowStatus) {
  auto ep = fake_->endpoints();
  fake_->answer_gql("UserFollowStatus",
         {{"json", json::parse(R"({"data":{"user":{"id":"42","self":{"follower":{"followedAt":"2026-01-01T00:00:00Z"},"subscriptionBenefit":null}}}})")}});
  auto rel = run<std::pair<bool, bool>>([&] { return gql::check_user_channel_relationship(ep, cfg_, "42", 5s); });
  ASSERT_TRUE(rel) << rel.error();
  // The first flag is set because follower is an object, the second is clear because
  // subscriptionBenefit is null. The outer parentheses keep the comma in the braces from splitting
  // the macro's arguments.
  EXPECT_EQ(*rel, (std::pair{true, false}));
  auto reqs = fake_->requests(std::string_view("/gql"));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Client-Id"), std::string(gql::MOBILE_CLIENT_ID));
  EXPECT_EQ(json::parse(reqs[0].body), gql::follow_status_body("42"));

  // Takes the place of the standing answer above, so the same call now meets a refusal.
  fake_->answer_gql("UserFollowStatus", {{"status", 401}, {"body", "unauthorized"}});
  auto failed = run<std::pair<bool, bool>>([&] { return gql::check_user_channel_relationship(ep, cfg_, "42", 5s); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "gql 401 Unauthorized: unauthorized");
}
