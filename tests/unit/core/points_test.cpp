// Reading channel-points answers: the context, single rewards, claims and the follow status.
#include <gtest/gtest.h>

#include "qel_core/gql/points.hpp"

using nlohmann::json;
using namespace qel_core::gql;

namespace {

// Wraps a channel the way an answer nests it, under data and user. The second argument supplies
// members that sit beside the channel, such as the user's id or the subscription products.
json with_channel(json channel, json root_extra = json::object()) {
  json user = root_extra;
  user["channel"] = std::move(channel);
  return {{"data", {{"user", std::move(user)}}}};
}

// An answer whose channel has a single automatic reward and nothing else of interest.
json automatic(json fields) {
  return with_channel({{"id", "c1"}, {"communityPointsSettings", {{"automaticRewards", json::array({fields})}}}});
}

// Returns the one reward an answer should contain. The checks are non-fatal because the function
// returns a value, so the last line guards against an empty result and gives a default reward
// instead of reading past the end.
CustomReward only_reward(const json& answer) {
  auto cp = parse_channel_points(answer);
  EXPECT_TRUE(cp);
  EXPECT_EQ(cp ? cp->rewards.size() : 0u, 1u);
  return cp && !cp->rewards.empty() ? cp->rewards[0] : CustomReward{};
}

}  // namespace

TEST(ParseChannelPoints, ChannelWithOnlyAnId) {
  // The user also has an id, but the channel's own id comes first.
  auto cp = parse_channel_points(with_channel({{"id", "c1"}}, {{"id", "root"}}));
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->channel_id, "c1");
  EXPECT_EQ(cp->balance, 0);
  EXPECT_FALSE(cp->available_claim);
  EXPECT_TRUE(cp->rewards.empty());
  EXPECT_TRUE(cp->subscriber_emotes.empty());
}

TEST(ParseChannelPoints, NoChannelGivesNoContext) {
  // A null, a missing step or an answer that is not even an object ends in no result. The first
  // case has a user with an id, which is not enough without a channel.
  for (const char* text : {R"({"data":{"user":{"id":"1","channel":null}}})", R"({"data":{}})", R"({})",
                           R"({"data":null})", R"([1])"}) {
    EXPECT_FALSE(parse_channel_points(json::parse(text))) << text;
  }
}

TEST(ParseChannelPoints, ChannelIdFallsBackToTheRootOnlyWhenMissing) {
  EXPECT_EQ(parse_channel_points(with_channel({{"self", nullptr}}, {{"id", "root"}}))->channel_id, "root");
  // An id of the wrong type still counts as present. It reads as an empty text and does not fall
  // back to the user's id.
  EXPECT_EQ(parse_channel_points(with_channel({{"id", 5}}, {{"id", "root"}}))->channel_id, "");
  // A top-level channel and a community root win over the user.
  json top = {{"data", {{"community", {{"id", "comm"}}}, {"channel", {{"self", nullptr}}}, {"user", {{"id", "u"}}}}}};
  // The top-level channel is found but has no id, so the id comes from the root, and there the
  // community is preferred to the user.
  EXPECT_EQ(parse_channel_points(top)->channel_id, "comm");
}

TEST(ParseChannelPoints, BalanceAndClaim) {
  const auto claim_of = [](json claim) {
    // The balance is given as text here and must still be read as a number.
    json ch = {{"id", "c"}, {"self", {{"communityPoints", {{"balance", "1234"}, {"availableClaim", claim}}}}}};
    return parse_channel_points(with_channel(ch));
  };
  auto cp = claim_of({{"id", "claim-1"}});
  EXPECT_EQ(cp->balance, 1234);
  EXPECT_EQ(cp->available_claim, "claim-1");
  // A claim needs an id that is a non-empty text. An empty one, a null claim and a numeric id all
  // mean there is nothing to claim.
  EXPECT_FALSE(claim_of({{"id", ""}})->available_claim);
  EXPECT_FALSE(claim_of(nullptr)->available_claim);
  EXPECT_FALSE(claim_of({{"id", 7}})->available_claim);
}

TEST(ParseChannelPoints, SubscriberEmotes) {
  json products = json::parse(R"([
    {"emotes":[{"id":"e1","token":"subHi"},{"id":"e2"},{"id":"e3","token":""}]},
    {"tier":"","emotes":[{"id":"e4","token":"subBye","assetType":"ANIMATED"}]},
    {"tier":"3000","emotes":[{"id":"e1","token":"subHi","assetType":5}]}])");
  // Products belong to the user and not to the channel, so they go in as the second argument.
  auto cp = parse_channel_points(with_channel({{"id", "c"}}, {{"subscriptionProducts", products}}));
  ASSERT_TRUE(cp);
  // Emotes e2 and e3 are dropped for a missing and an empty token. A missing tier becomes 1000 but
  // an empty one stays empty, and an asset type that is missing or not text becomes STATIC. The
  // emote e1 stays twice because its two products are not merged.
  const std::vector<SubEmote> expected = {
      {"e1", "subHi", "1000", "STATIC"}, {"e4", "subBye", "", "ANIMATED"}, {"e1", "subHi", "3000", "STATIC"}};
  EXPECT_EQ(cp->subscriber_emotes, expected);
  EXPECT_EQ(sub_emote_json(expected[1]).dump(), R"({"assetType":"ANIMATED","id":"e4","tier":"","token":"subBye"})");
}

TEST(ParseChannelPoints, AutomaticRewards) {
  json settings = {{"automaticRewards", json::parse(R"([
      {"id":"a1","type":"SEND_HIGHLIGHTED_MESSAGE","cost":0,"defaultCost":200,"backgroundColor":"#123456"},
      {"id":"a2","type":"SEND_HIGHLIGHTED_MESSAGE","cost":150,"defaultCost":999},
      {"id":"a3","type":"NEW_THING","isEnabled":true,"defaultImage":{"url1x":"https://img.test/new.png"}},
      {"id":"a4","type":"CELEBRATION","isEnabled":false},
      {"id":5,"type":"CELEBRATION"},
      {"id":"","cost":"-5"}])")}};
  auto cp = parse_channel_points(with_channel({{"id", "c"}, {"communityPointsSettings", settings}}));
  ASSERT_TRUE(cp);
  // Six entries go in and four come out: a4 is disabled and the fifth has a numeric id.
  ASSERT_EQ(cp->rewards.size(), 4u);
  const auto& hl = cp->rewards[0];
  // Title and prompt are not in the answer; for a known type they come from built-in texts.
  EXPECT_EQ(hl.title, "Выделить мое сообщение");
  EXPECT_EQ(hl.prompt, "Отправьте сообщение, выделенное цветом в чате");
  // A cost of 0 counts as not set, so the default cost of 200 is used. The second reward has a
  // cost of 150 and keeps it, although its default is 999.
  EXPECT_EQ(hl.cost, 200);
  EXPECT_TRUE(hl.require_user_input);
  EXPECT_EQ(hl.background_color, "#123456");
  EXPECT_TRUE(hl.is_automatic);
  EXPECT_EQ(hl.automatic_type, "SEND_HIGHLIGHTED_MESSAGE");
  EXPECT_EQ(cp->rewards[1].cost, 150);
  // No colour was sent, so the one belonging to the type is used; the first reward shows that a
  // sent colour wins.
  EXPECT_EQ(cp->rewards[1].background_color, "#FFBD94");
  const auto& other = cp->rewards[2];
  // An unknown type is kept, with its type name as the title, no prompt and a general colour, so a
  // new kind of reward still shows up.
  EXPECT_EQ(other.title, "NEW_THING");
  EXPECT_FALSE(other.prompt);
  EXPECT_EQ(other.background_color, "#9146FF");
  EXPECT_FALSE(other.require_user_input);
  EXPECT_EQ(other.image_url, "https://img.test/new.png");
  // An empty id and an empty type are accepted; the cost falls back to a missing default: 0.
  EXPECT_EQ(cp->rewards[3].id, "");
  EXPECT_EQ(cp->rewards[3].title, "");
  EXPECT_EQ(cp->rewards[3].cost, 0);
}

TEST(ParseChannelPoints, FirstRewardWithAnIdWins) {
  json channel = {{"id", "c"},
                  {"self", {{"communityPoints", {{"availableCustomRewards", json::parse(R"([{"id":"x","title":"offered"}])")}}}}},
                  {"communityPointsSettings",
                   {{"automaticRewards", json::parse(R"([{"id":"dup","type":"CELEBRATION","cost":10}])")},
                    {"customRewards", json::parse(R"([{"id":"dup","title":"custom"},{"id":"x","title":"again"},
                                                      {"id":"y","title":"first"},{"id":"y","title":"second"}])")}}}};
  // Rewards are collected from the automatic list, then the ones on offer, then the custom list,
  // and an id already seen is skipped. So dup keeps its automatic entry, x the offered one, and y
  // the first of its two custom entries.
  auto cp = parse_channel_points(with_channel(channel));
  ASSERT_TRUE(cp);
  std::vector<std::string> titles;
  for (const auto& r : cp->rewards) titles.push_back(r.id + ":" + r.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"dup:Празднование", "x:offered", "y:first"}));
}

TEST(ParseSingleReward, Members) {
  // One object packs in many odd members: numbers as text, wrong types, nulls and a switched-off
  // limit. Each must fall back on its own without spoiling the others.
  auto r = parse_single_reward(json::parse(R"({"id":"r1","title":"Hydrate","prompt":"","cost":"500",
      "isPaused":true,"isInStock":"no","isUserInputRequired":null,"requireUserInput":true,
      "backgroundColor":"","cooldownExpiresAt":7,"redemptionsRedeemedCurrentStream":null,
      "maxPerStream":{"isEnabled":false,"maxPerStream":5},
      "maxPerUserPerStream":{"isEnabled":true,"maxPerUserPerStream":"2"},
      "globalCooldown":{"isEnabled":true,"globalCooldownSeconds":60},
      "image":{"url2x":null,"url1x":"https://img.test/1x.png"},"defaultImage":{"url2x":"https://img.test/d.png"}})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "r1");
  EXPECT_EQ(r->title, "Hydrate");
  EXPECT_FALSE(r->prompt);
  EXPECT_EQ(r->cost, 500);
  EXPECT_TRUE(r->is_paused);
  // The text no is not a boolean, so the default of being in stock applies.
  EXPECT_TRUE(r->is_in_stock);
  EXPECT_FALSE(r->require_user_input);  // the first member is present, so the second is not read
  EXPECT_EQ(r->background_color, "");
  EXPECT_FALSE(r->cooldown_expires_at);
  // The count is present but null, which reads as 0. When the member is missing, as in the second
  // reward below, the value is absent instead.
  EXPECT_EQ(r->redemptions_redeemed_current_stream, 0);
  // A limit counts only while its own isEnabled is true, so the 5 inside is ignored. The per-user
  // limit is enabled, and its text 2 is read as a number.
  EXPECT_FALSE(r->max_per_stream);
  EXPECT_EQ(r->max_per_user_per_stream, 2);
  EXPECT_EQ(r->global_cooldown_seconds, 60);
  EXPECT_FALSE(r->image_url);  // url2x is there but not a text
  EXPECT_FALSE(r->is_automatic);

  auto fallback = parse_single_reward(json::parse(R"({"id":"r2","requireUserInput":true,"prompt":"Say hi",
      "maxPerStream":{"isEnabled":true,"maxPerStream":3},"defaultImage":{"url4x":"https://img.test/4x.png"}})"));
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(fallback->require_user_input);
  EXPECT_EQ(fallback->prompt, "Say hi");
  EXPECT_EQ(fallback->max_per_stream, 3);
  // Here no url2x member exists at all, so the search goes on to url4x. In the first reward a null
  // url2x ended the search before url1x was tried.
  EXPECT_EQ(fallback->image_url, "https://img.test/4x.png");
  EXPECT_FALSE(fallback->redemptions_redeemed_current_stream);

  // A disabled reward and a numeric id give nothing. An empty id passes, and an isEnabled that is
  // not a boolean counts as enabled.
  EXPECT_FALSE(parse_single_reward(json::parse(R"({"id":"r3","isEnabled":false})")));
  EXPECT_FALSE(parse_single_reward(json::parse(R"({"id":3})")));
  EXPECT_TRUE(parse_single_reward(json::parse(R"({"id":"","isEnabled":"no"})")));
}

TEST(RewardJson, AbsentMembersAreNull) {
  auto r = parse_single_reward(json::parse(R"({"id":"r1","title":"T","cost":5})"));
  ASSERT_TRUE(r);
  // Each key is written even without a value, so a reader can count on a fixed set of names. The
  // keys are in sorted order.
  EXPECT_EQ(reward_json(*r).dump(),
            R"({"automatic_type":null,"background_color":null,"cooldown_expires_at":null,"cost":5,)"
            R"("global_cooldown_seconds":null,"id":"r1","image_url":null,"is_automatic":false,"is_enabled":true,)"
            R"("is_in_stock":true,"is_paused":false,"max_per_stream":null,"max_per_user_per_stream":null,)"
            R"("prompt":null,"redemptions_redeemed_current_stream":null,"require_user_input":false,"title":"T"})");
  auto a = only_reward(automatic({{"id", "a"}, {"type", "CELEBRATION"}, {"cost", 10}}));
  EXPECT_EQ(reward_json(a)["automatic_type"], "CELEBRATION");
  EXPECT_EQ(reward_json(a)["background_color"], "#e91e63");
  EXPECT_EQ(rewards_json({a, *r}).size(), 2u);
}

TEST(ParseClaim, MissingMembersGiveZero) {
  // One number is plain and the other is text; both are read.
  auto full = parse_claim(json::parse(R"({"data":{"claimCommunityPoints":{"currentPoints":1550,"claim":{"pointsEarnedTotal":"50"}}}})"));
  EXPECT_EQ(full.current_points, 1550);
  EXPECT_EQ(full.points_earned, 50);
  auto no_claim = parse_claim(json::parse(R"({"data":{"claimCommunityPoints":{"currentPoints":10}}})"));
  EXPECT_EQ(no_claim.current_points, 10);
  EXPECT_EQ(no_claim.points_earned, 0);
  // An empty answer is no error here: the result is zero points, so zeros alone do not prove that
  // a claim went through.
  auto empty = parse_claim(json::object());
  EXPECT_EQ(empty.current_points, 0);
  EXPECT_EQ(empty.points_earned, 0);
}

TEST(ParseFollowStatus, PresentAndNotNull) {
  // The first flag is for following, the second for a subscription. Each asks only whether the
  // member exists and is not null; its contents, such as the meaningless date here, play no part.
  const std::vector<std::pair<const char*, std::pair<bool, bool>>> cases = {
      {R"({"data":{"user":{"self":{"follower":{"followedAt":"x"},"subscriptionBenefit":null}}}})", {true, false}},
      {R"({"data":{"user":{"self":{"follower":null,"subscriptionBenefit":{"tier":"1000"}}}}})", {false, true}},
      {R"({"data":{"user":{"self":null}}})", {false, false}},
      {R"({"data":{"user":null}})", {false, false}},
      {R"({})", {false, false}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_follow_status(json::parse(text)), expected) << text;
}

TEST(PointsBodies, QueriesAndHashes) {
  // The length pins the query text down, so even one added blank fails the test and the number
  // must be changed along with the query.
  EXPECT_EQ(channel_points_full_body("foo")["query"].get<std::string>().size(), 508u);
  EXPECT_EQ(follow_status_body("1")["query"].get<std::string>().size(), 133u);
  EXPECT_EQ(follow_status_body("1").dump().substr(0, 58),
            R"({"operationName":"UserFollowStatus","query":"query UserFol)");
  // The persisted form sends a hash and a version in place of the query text, so a wrong digit in
  // the hash would name a different query.
  EXPECT_EQ(channel_points_persisted_body("foo").dump(),
            R"({"extensions":{"persistedQuery":{"sha256Hash":"1530a003a7d374b0380b79db0be0534f30ff46e61cffa2bc0e2468a909fbc024",)"
            R"("version":1}},"operationName":"ChannelPointsContext","variables":{"channelLogin":"foo"}})");
  // The channel id is the first argument and the claim id the second. Both are texts, so swapped
  // arguments would compile, and this comparison is what catches them.
  EXPECT_EQ(claim_body("c1", "k1").dump(),
            R"({"extensions":{"persistedQuery":{"sha256Hash":"46aaeebe02c99afdf4fc97c7c0cba964124bf6b0af229395f1f6d1feed05b3d0",)"
            R"("version":1}},"operationName":"ClaimCommunityPoints","variables":{"input":{"channelID":"c1","claimID":"k1"}}})");
}
