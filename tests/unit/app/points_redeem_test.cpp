// The pure parts of the points task and the redemption task: the balance after a claim, the
// page payloads and the chat line an automatic reward leaves.
#include <gtest/gtest.h>

#include "qel_app/tasks/points_farm.hpp"
#include "qel_app/tasks/redeem.hpp"

using namespace qel_app;
using nlohmann::json;
namespace gql = qel_core::gql;

// A positive current_points replaces the old balance outright, so {1500, 250} gives 1500 and not
// 1750. Without one, the claimed amount is added to the old balance: {0, 10} on 1000 gives 1010.
// An amount of zero or less is taken as 50, which is why {-3, -7} ends at 1050.
TEST(BalanceAfterClaim, TheServiceBalanceWinsAndAnEmptyClaimCountsFifty) {
  struct Case {
    std::int64_t balance;
    gql::ClaimResult claim;
    std::int64_t want_balance;
    std::int64_t want_claimed;
  };
  const Case cases[] = {
      {1000, {0, 0}, 1050, 50},
      {1000, {0, 10}, 1010, 10},
      {1000, {1500, 0}, 1500, 50},
      {1000, {1500, 250}, 1500, 250},
      {1000, {-3, -7}, 1050, 50},  // nonsense numbers count as none
  };
  for (const auto& c : cases) {
    // The parentheses around std::pair keep the preprocessor from splitting the macro argument at
    // the comma inside the braces.
    EXPECT_EQ(balance_after_claim(c.balance, c.claim), (std::pair{c.want_balance, c.want_claimed}))
        << c.claim.current_points << "/" << c.claim.points_earned;
  }
}

TEST(RewardsPayload, BalanceChannelAndBothLists) {
  gql::ChannelPoints cp;
  cp.channel_id = "42";
  cp.balance = 7;
  gql::CustomReward r;
  r.id = "r1";
  r.title = "Hydrate";
  r.cost = 100;
  cp.rewards = {r};
  cp.subscriber_emotes = {{"e1", "fooHi", "1000", "STATIC"}};
  // The balance comes from the first argument: 1234 must appear in the payload, not the 7 set in
  // cp.
  const json p = rewards_payload(1234, cp);
  // nlohmann::json sorts object keys by default, so balance comes before channelId. The 30
  // characters end inside the id "42"; the two lists are checked on their own below.
  EXPECT_EQ(p.dump().substr(0, 30), R"({"balance":1234,"channelId":"4)");
  EXPECT_EQ(p["rewards"], gql::rewards_json(cp.rewards));
  EXPECT_EQ(p["subEmotes"], (json::array({{{"assetType", "STATIC"}, {"id", "e1"}, {"tier", "1000"}, {"token", "fooHi"}}})));
}

TEST(RedeemChatText, OneLinePerAutomaticType) {
  using O = std::optional<std::string>;
  struct Case {
    O type;
    O prompt;
    O input;
    const char* want;  // nullptr: no line
  };
  const Case cases[] = {
      {std::nullopt, O("p"), O("i"), nullptr},
      {O("CHOSEN_SUB_EMOTE_UNLOCK"), O("fooHi"), O("e1"), "разблокировал(а) смайлик fooHi (◆ 100)"},
      {O("CHOSEN_SUB_EMOTE_UNLOCK"), O(""), O("e1"), "разблокировал(а) смайлик подписчика (◆ 100)"},
      {O("CHOSEN_SUB_EMOTE_UNLOCK"), std::nullopt, std::nullopt, "разблокировал(а) смайлик подписчика (◆ 100)"},
      {O("RANDOM_SUB_EMOTE_UNLOCK"), O("x"), O("y"), "разблокировал(а) случайный смайлик (◆ 100)"},
      {O("SEND_HIGHLIGHTED_MESSAGE"), std::nullopt, O("  look <b>here</b>"), "  look <b>here</b>"},
      {O("SEND_HIGHLIGHTED_MESSAGE"), std::nullopt, O(""), "выделил(а) сообщение (◆ 100)"},
      {O("SEND_HIGHLIGHTED_MESSAGE"), std::nullopt, std::nullopt, "выделил(а) сообщение (◆ 100)"},
      {O("CELEBRATION"), std::nullopt, std::nullopt, "активировал(а) «Празднование» (◆ 100)"},
  };
  for (const auto& c : cases) {
    // Title and cost are the same for each row, yet the title appears only in the CELEBRATION
    // line.
    auto line = redeem_chat_text(c.type, c.prompt, c.input, "Празднование", 100);
    if (c.want == nullptr) {
      // The streamed *line is evaluated only when the expectation fails, and then the optional
      // holds a value.
      EXPECT_FALSE(line) << *line;
    } else {
      EXPECT_EQ(line, std::string(c.want)) << c.type.value_or("-");
    }
  }
}

TEST(RedeemedJson, SuccessAndFailure) {
  EXPECT_EQ(redeemed_json({std::nullopt, "red-1", "FULFILLED", "r1", "T", 100}).dump(),
            R"({"balance":null,"cost":100,"id":"red-1","rewardId":"r1","success":true,"title":"T"})");
  // A balance of 0 stays a number; the absent one above becomes null.
  EXPECT_EQ(redeemed_json({0, "x", "", "r", "", 0})["balance"], 0);
  EXPECT_EQ(redeem_failed_json("Недостаточно баллов", "r1").dump(),
            R"({"error":"Недостаточно баллов","rewardId":"r1","success":false})");
}
