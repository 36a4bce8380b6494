// Redemption bodies and answers: the members on the wire and the refusal texts.
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>

#include "qel_core/gql/redeem.hpp"

using nlohmann::json;
using namespace qel_core::gql;

namespace {

// Turns both outcomes into a string, so a test can compare the error text in one step. An
// unexpected success shows up as "(success)" in the mismatch instead of error() being called on a
// result that holds a value.
std::string error_of(const qel_core::Result<RedeemResult>& r) { return r ? "(success)" : r.error().to_string(); }

// Puts the payload where parse_redeem looks for it, under data and the mutation's name. Passing
// null gives a member that is present but null, which the tests tell apart from a missing one.
json custom_payload(json payload) { return {{"data", {{"redeemCommunityPointsCustomReward", std::move(payload)}}}}; }

// A refusal as an answer carries it: an error object with the code beside a null redemption.
qel_core::Result<RedeemResult> refused(const char* code) {
  return parse_redeem(custom_payload({{"error", {{"code", code}}}, {"redemption", nullptr}}));
}

// A text fit to show the viewer: not empty, in Cyrillic letters, with no code's underscore.
bool is_sentence(const std::string& text) {
  // 0xD0 and 0xD1 are the UTF-8 lead bytes of the common Cyrillic letters. One of them anywhere is
  // enough, so this shows that the text has such a letter, not that it has no others.
  // STREAM_NOT_LIVE fails twice: it has no such byte and it has underscores.
  const bool cyrillic = text.find('\xD0') != std::string::npos || text.find('\xD1') != std::string::npos;
  return !text.empty() && cyrillic && text.find('_') == std::string::npos;
}

}  // namespace

TEST(RedeemCustomBody, OptionalMembersOnlyWhenGiven) {
  // With both optionals empty, prompt and textInput must be absent rather than null. Comparing the
  // whole dump also catches an extra member; nlohmann::json sorts object keys, so the expected
  // text is alphabetical whatever the order of insertion.
  const json bare = redeem_custom_body({"c1", "r1", "Hydrate", 100, std::nullopt, std::nullopt}, "tx-1");
  EXPECT_EQ(bare.dump(),
            R"({"extensions":{"persistedQuery":{"sha256Hash":"d56249a7adb4978898ea3412e196688d4ac3cea1c0c2dfd65561d229ea5dcc42",)"
            R"("version":1}},"operationName":"RedeemCustomReward","variables":{"input":{"channelID":"c1","cost":100,)"
            R"("pricingType":"POINTS","rewardID":"r1","title":"Hydrate","transactionID":"tx-1"}}})");
  // The negative cost must arrive as -5: the body builder passes the number on and does not check
  // its range.
  const json full = redeem_custom_body({"c1", "r1", "Hydrate", -5, "Say it", "hello"}, "tx-2");
  EXPECT_EQ(full["variables"]["input"].dump(),
            R"({"channelID":"c1","cost":-5,"pricingType":"POINTS","prompt":"Say it","rewardID":"r1",)"
            R"("textInput":"hello","title":"Hydrate","transactionID":"tx-2"})");
}

TEST(AutomaticRedeemBody, EachOperationWithItsOwnMember) {
  // The fourth argument means something different for each type: it is dropped here, becomes
  // message for a highlight and emoteID for a chosen emote. The full comparison of input would
  // show "ignored" leaking in.
  const json random = automatic_redeem_body(kRandomSubEmoteUnlock, "c1", 500, "ignored", "tx");
  EXPECT_EQ(random["operationName"], "UnlockRandomSubscriberEmote");
  EXPECT_EQ(random["variables"]["input"], (json{{"channelID", "c1"}, {"cost", 500}, {"transactionID", "tx"}}));
  EXPECT_EQ(random["query"],
            "mutation UnlockRandomSubscriberEmote($input: UnlockRandomSubscriberEmoteInput!) { "
            "unlockRandomSubscriberEmote(input: $input) { error { code } balance } }");

  const json highlight = automatic_redeem_body(kSendHighlightedMessage, "c1", 100, "hi all", "tx");
  EXPECT_EQ(highlight["operationName"], "SendHighlightedChatMessage");
  EXPECT_EQ(highlight["variables"]["input"].dump(),
            R"({"channelID":"c1","cost":100,"message":"hi all","transactionID":"tx"})");
  EXPECT_EQ(highlight["query"],
            "mutation SendHighlightedChatMessage($input: SendHighlightedChatMessageInput!) { "
            "sendHighlightedChatMessage(input: $input) { error { code } balance } }");

  const json chosen = automatic_redeem_body(kChosenSubEmoteUnlock, "c1", 900, "emote-7", "tx");
  EXPECT_EQ(chosen["operationName"], "UnlockChosenSubscriberEmote");
  EXPECT_EQ(chosen["variables"]["input"].dump(),
            R"({"channelID":"c1","cost":900,"emoteID":"emote-7","transactionID":"tx"})");
  EXPECT_EQ(chosen["query"],
            "mutation UnlockChosenSubscriberEmote($input: UnlockChosenSubscriberEmoteInput!) { "
            "unlockChosenSubscriberEmote(input: $input) { error { code } balance } }");
  // The mutation text travels in query, so the persistedQuery hash that a custom reward's body
  // carries has no place here.
  EXPECT_FALSE(chosen.contains("extensions"));
}

TEST(ParseRedeem, RefusalCodesBecomeTheirTexts) {
  // The refusals the service gives a custom reward: each reaches the viewer as a sentence of its
  // own in the interface's language, never as the code.
  const char* const known[] = {"STREAM_NOT_LIVE",
                               "NOT_ENOUGH_POINTS",
                               "PROPERTIES_MISMATCH",
                               "USER_INPUT_REQUIRED",
                               "USER_INPUT_TOO_LONG",
                               "REDEMPTION_FULFILLED",
                               "CREATE_REDEMPTION_PAUSED",
                               "CREATE_REDEMPTION_RATE_LIMIT",
                               "CREATE_REDEMPTION_OUT_OF_STOCK",
                               "CREATE_REDEMPTION_MAX_PER_STREAM",
                               "CREATE_REDEMPTION_MAX_PER_USER_PER_STREAM"};
  // A set drops duplicates, so if two of the eleven codes shared a text it would end with ten
  // entries and the size check below would fail.
  std::set<std::string> texts;
  for (const char* code : known) {
    const std::string text = error_of(refused(code));
    // The text must be the same whether it comes through a parsed answer or straight from the
    // lookup.
    EXPECT_EQ(text, redeem_refusal_text(code)) << code;
    EXPECT_TRUE(is_sentence(text)) << code << ": " << text;
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), std::size(known)) << "two refusals read alike";
  // The one the redemption task's own tests and the page's rules meet as well.
  EXPECT_EQ(error_of(refused("NOT_ENOUGH_POINTS")), "Недостаточно баллов");

  // Any other code is shown as the service sent it; codes are compared exactly.
  for (const char* code : {"SOMETHING_NEW", "not_enough_points", "NOT_ENOUGH_POINTS ", " STREAM_NOT_LIVE"}) {
    // The lower-case code and the two with a blank at one end come back unchanged, so nothing is
    // folded or trimmed before the lookup.
    EXPECT_EQ(error_of(refused(code)), code);
    EXPECT_EQ(redeem_refusal_text(code), code);
  }
}

TEST(ParseRedeem, Results) {
  auto full = parse_redeem(custom_payload(
      {{"balance", 900},
       {"error", nullptr},
       {"redemption", {{"id", "red-1"}, {"status", "UNFULFILLED"}, {"reward", {{"id", "r1"}, {"title", "T"}, {"cost", "100"}}}}}}));
  ASSERT_TRUE(full) << full.error();
  // The cost arrives as the string "100" and must be read as the number 100. Comparing the whole
  // struct also checks that the reward's id and title are not mixed up with the redemption's own
  // id.
  EXPECT_EQ(*full, (RedeemResult{900, "red-1", "UNFULFILLED", "r1", "T", 100}));

  // An empty status stays empty; a missing one is "FULFILLED".
  auto empty_status = parse_redeem(custom_payload({{"redemption", {{"id", "x"}, {"status", ""}}}}));
  ASSERT_TRUE(empty_status);
  EXPECT_EQ(empty_status->status, "");
  auto no_status = parse_redeem(custom_payload({{"redemption", {{"id", "x"}}}}));
  ASSERT_TRUE(no_status);
  EXPECT_EQ(no_status->status, "FULFILLED");
  // A redemption without a reward is still a success; the reward's fields fall back to an empty id
  // and a cost of 0.
  EXPECT_EQ(no_status->reward_id, "");
  EXPECT_EQ(no_status->cost, 0);

  // No balance member: none; a null balance reads as 0.
  EXPECT_EQ(no_status->balance, std::nullopt);
  auto null_balance = parse_redeem(custom_payload({{"balance", nullptr}}));
  ASSERT_TRUE(null_balance);
  EXPECT_EQ(null_balance->balance, 0);

  // A null payload is present: an empty success.
  auto null_payload = parse_redeem(custom_payload(nullptr));
  ASSERT_TRUE(null_payload);
  EXPECT_EQ(*null_payload, RedeemResult{});

  // An error without a text code is no refusal.
  auto odd_error = parse_redeem(custom_payload({{"error", {{"code", 5}}}, {"redemption", {{"id", "y"}}}}));
  ASSERT_TRUE(odd_error);
  // The code is the number 5, so the error is passed over and the redemption beside it is read as
  // usual.
  EXPECT_EQ(odd_error->id, "y");

  // A missing payload is a failure, unlike the null one above, and it gives the same text whether
  // data is empty or absent.
  EXPECT_EQ(error_of(parse_redeem(json{{"data", json::object()}})), "empty redeem response");
  EXPECT_EQ(error_of(parse_redeem(json::object())), "empty redeem response");
}

TEST(ParseAutomaticRedeem, OwnCodesOnlyAndTheSentTransaction) {
  // One refusal: type selects the operation to parse, field is the member its payload sits in, and
  // text is what the viewer should read for code.
  struct Case {
    std::string_view type;
    const char* field;
    const char* code;
    const char* text;  // kAsForCustom: the same text as a custom reward's refusal
  };
  // A null pointer serves as the marker because the checks below compare pointers, not characters;
  // no row with a text of its own can equal it.
  constexpr const char* kAsForCustom = nullptr;
  // The same code can read differently by operation. EMOTE_ALREADY_UNLOCKED is a sentence for a
  // chosen emote but stays a code for a random one; CREATE_REDEMPTION_PAUSED is a sentence for a
  // highlight but stays a code for a chosen emote.
  const Case refusals[] = {
      {kRandomSubEmoteUnlock, "unlockRandomSubscriberEmote", "NOT_ENOUGH_POINTS", kAsForCustom},
      {kRandomSubEmoteUnlock, "unlockRandomSubscriberEmote", "EMOTE_ALREADY_UNLOCKED", "EMOTE_ALREADY_UNLOCKED"},
      {kRandomSubEmoteUnlock, "unlockRandomSubscriberEmote", "STREAM_NOT_LIVE", "STREAM_NOT_LIVE"},
      {kSendHighlightedMessage, "sendHighlightedChatMessage", "CREATE_REDEMPTION_PAUSED", kAsForCustom},
      {kSendHighlightedMessage, "sendHighlightedChatMessage", "NOT_ENOUGH_POINTS", kAsForCustom},
      {kChosenSubEmoteUnlock, "unlockChosenSubscriberEmote", "EMOTE_ALREADY_UNLOCKED", "Смайлик уже разблокирован"},
      {kChosenSubEmoteUnlock, "unlockChosenSubscriberEmote", "NOT_ENOUGH_POINTS", kAsForCustom},
      {kChosenSubEmoteUnlock, "unlockChosenSubscriberEmote", "CREATE_REDEMPTION_PAUSED", "CREATE_REDEMPTION_PAUSED"},
  };
  for (const auto& c : refusals) {
    const json answer = {{"data", {{c.field, {{"error", {{"code", c.code}}}}}}}};
    const std::string text = c.text != kAsForCustom ? c.text : redeem_refusal_text(c.code);
    EXPECT_EQ(error_of(parse_automatic_redeem(c.type, answer, "c1", 10, "tx")), text) << c.type << " " << c.code;
    // redeem_refusal_text returns an unknown code unchanged, so the comparison above could pass
    // with a bare code on both sides. This check makes sure that a marked row really ends in a
    // sentence.
    if (c.text == kAsForCustom) {
      EXPECT_TRUE(is_sentence(text)) << c.code;
    }
  }

  // For each operation: the type, its payload member, the error when that member is missing, and
  // the fixed title of a success.
  const std::tuple<std::string_view, const char*, const char*, const char*> empties[] = {
      {kRandomSubEmoteUnlock, "unlockRandomSubscriberEmote", "empty random emote unlock response",
       "Разблокировка случайного смайлика"},
      {kSendHighlightedMessage, "sendHighlightedChatMessage", "empty highlight response", "Выделить мое сообщение"},
      {kChosenSubEmoteUnlock, "unlockChosenSubscriberEmote", "empty emote unlock response",
       "Выбор смайлика для разблокировки"},
  };
  for (const auto& [type, field, empty_text, title] : empties) {
    EXPECT_EQ(error_of(parse_automatic_redeem(type, json{{"data", json::object()}}, "c1", 10, "tx")), empty_text);
    auto ok = parse_automatic_redeem(type, json{{"data", {{field, {{"balance", 40}, {"error", nullptr}}}}}}, "c1",
                                     10, "tx-9");
    ASSERT_TRUE(ok) << ok.error();
    // The answer supplies only the balance of 40. The rest comes from the call: the sent
    // transaction tx-9 becomes the id, the channel and type joined by a colon form the reward id,
    // and the sent cost of 10 is kept.
    EXPECT_EQ(*ok, (RedeemResult{40, "tx-9", "FULFILLED", "c1:" + std::string(type), title, 10}));
    auto null_payload = parse_automatic_redeem(type, json{{"data", {{field, nullptr}}}}, "c1", 10, "tx");
    ASSERT_TRUE(null_payload);
    // As with a custom reward, a null payload counts as present: it succeeds without a balance,
    // where the missing member above fails.
    EXPECT_EQ(null_payload->balance, std::nullopt);
  }
}
