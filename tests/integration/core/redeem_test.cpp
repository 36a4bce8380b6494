// Redemptions against the fake GraphQL host: the flavour and body of each mutation, a fresh
// transaction per call, and what a refusal or a failed transport gives.
#include <gtest/gtest.h>

#include "async_runner.hpp"
#include "fake_service.hpp"
#include "shared_fake.hpp"
#include "qel_core/gql/redeem.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using qel_core::Result;
using qel_core::config::AppConfig;
namespace gql = qel_core::gql;

namespace {

// Sends each kind of redemption through run() and compares the result with values partly from the
// answer and partly from the request itself. The transaction id is made inside the library, so a
// test cannot know it beforehand: it is read out of the recorded body and then fed to the body
// builder for the comparison. Answers are scripted by operation name, and cfg_ is signed in before
// each test.
class RedeemOps : public qel_test::SharedFakeTest {
protected:
  void SetUp() override {
    cfg_.twitch.oauth_token = "oauth:viewer-token";
  }


  // Redemptions all give a RedeemResult, so only the callable's type is left open here. f is used
  // by reference and stays alive until the runner returns.
  template <class F>
  Result<gql::RedeemResult> run(F f) {
    return rt_.run([&]() -> asio::awaitable<Result<gql::RedeemResult>> { co_return co_await f(); }, 30s);
  }

  std::vector<qel_test::RecordedRequest> gql_requests() const { return fake_->requests(std::string_view("/gql")); }

  qel_test::AsyncRunner rt_;
  AppConfig cfg_;
};

}  // namespace

TEST_F(RedeemOps, CustomRewardWithTheWebFlavour) {
  fake_->answer_gql("RedeemCustomReward",
         {{"json",
           {{"data",
             {{"redeemCommunityPointsCustomReward",
               {{"balance", 400},
                {"error", nullptr},
                {"redemption", {{"id", "red-1"}, {"status", "UNFULFILLED"}, {"reward", {{"id", "r1"}, {"title", "Hydrate"}, {"cost", 100}}}}}}}}}}}});
  auto ep = fake_->endpoints();
  auto r = run([&] {
    // The last two values are the optional prompt and the viewer's text; the second call below
    // leaves them empty.
    return gql::redeem_custom_reward(ep, cfg_, {"c1", "r1", "Hydrate", 100, "Drink", "now"}, 5s);
  });
  ASSERT_TRUE(r) << r.error();
  // The fields run balance, redemption id, status, reward id, title and cost. All of them can be
  // found in the answer, down to the reward object nested in the redemption.
  EXPECT_EQ(*r, (gql::RedeemResult{400, "red-1", "UNFULFILLED", "r1", "Hydrate", 100}));

  // The same reward again without prompt and text. The standing answer serves this call too, so
  // what differs between the two lies in the requests.
  auto again = run([&] { return gql::redeem_custom_reward(ep, cfg_, {"c1", "r1", "Hydrate", 100, {}, {}}, 5s); });
  ASSERT_TRUE(again);

  auto reqs = gql_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Client-Id"), std::string(gql::WEB_CLIENT_ID));
  EXPECT_EQ(reqs[0].header("Authorization"), "OAuth viewer-token");
  const json first = json::parse(reqs[0].body);
  const json input = first["variables"]["input"];
  // The transaction id is new on every call, so the expected body is built with the one that was
  // really sent. The other members are still checked in full.
  EXPECT_EQ(first, gql::redeem_custom_body({"c1", "r1", "Hydrate", 100, "Drink", "now"}, input["transactionID"]));
  const json second_input = json::parse(reqs[1].body)["variables"]["input"];
  // An unset option has to be left out of the input altogether, not sent as null or as an empty
  // text.
  EXPECT_FALSE(second_input.contains("prompt"));
  EXPECT_FALSE(second_input.contains("textInput"));
  EXPECT_NE(input["transactionID"], second_input["transactionID"]) << "every call makes its own transaction";
}

TEST_F(RedeemOps, AutomaticRewardsWithTheMobileFlavour) {
  // field is the member of data that holds the operation's answer, and title is the reward name
  // expected in the result.
  struct Case {
    std::string_view type;
    const char* operation;
    const char* field;
    const char* title;
  };
  // The fake's answer carries no title, so these names have to come from the library itself.
  const Case cases[] = {
      {gql::kRandomSubEmoteUnlock, "UnlockRandomSubscriberEmote", "unlockRandomSubscriberEmote",
       "Разблокировка случайного смайлика"},
      {gql::kSendHighlightedMessage, "SendHighlightedChatMessage", "sendHighlightedChatMessage",
       "Выделить мое сообщение"},
      {gql::kChosenSubEmoteUnlock, "UnlockChosenSubscriberEmote", "unlockChosenSubscriberEmote",
       "Выбор смайлика для разблокировки"},
  };
  auto ep = fake_->endpoints();
  for (const auto& c : cases) {
    fake_->clear_requests();
    // The balance is sent as the text "750" and has to come out as the number 750. With no
    // redemption in the answer, the rest of the result must be filled in from the request.
    fake_->answer_gql(c.operation, {{"json", {{"data", {{c.field, {{"balance", "750"}, {"error", nullptr}}}}}}}});
    auto r = run([&] {
      // The three functions take different arguments, so the case's type picks the call. Whatever
      // is neither of the first two goes to the chosen emote, and a new row in the table needs a
      // branch of its own.
      if (c.type == gql::kRandomSubEmoteUnlock) return gql::unlock_random_sub_emote(ep, cfg_, "c1", 250, 5s);
      if (c.type == gql::kSendHighlightedMessage)
        return gql::send_highlighted_chat_message(ep, cfg_, "c1", "look at me", 250, 5s);
      return gql::unlock_chosen_sub_emote(ep, cfg_, "c1", "emote-7", 250, 5s);
    });
    ASSERT_TRUE(r) << c.operation << ": " << r.error();
    auto reqs = gql_requests();
    ASSERT_EQ(reqs.size(), 1u) << c.operation;
    EXPECT_EQ(reqs[0].header("Client-Id"), std::string(gql::MOBILE_CLIENT_ID)) << c.operation;
    const json body = json::parse(reqs[0].body);
    const std::string tx = body["variables"]["input"]["transactionID"];
    // The one argument that differs by type: the message text, the emote's id, or nothing for the
    // random unlock. It has to match what the calls above were given.
    const std::string extra = c.type == gql::kSendHighlightedMessage ? "look at me"
                              : c.type == gql::kChosenSubEmoteUnlock ? "emote-7"
                                                                      : "";
    EXPECT_EQ(body, gql::automatic_redeem_body(c.type, "c1", 250, extra, tx)) << c.operation;
    // The transaction id doubles as the redemption id, the status is a fixed FULFILLED, and the
    // reward id is the channel and the type joined by a colon, so it starts with "c1:" here.
    EXPECT_EQ(*r, (gql::RedeemResult{750, tx, "FULFILLED", "c1:" + std::string(c.type), c.title, 250}))
        << c.operation;
  }
}

TEST_F(RedeemOps, RefusalsAndTransportFailures) {
  auto ep = fake_->endpoints();
  fake_->answer_gql("RedeemCustomReward",
         {{"json", {{"data", {{"redeemCommunityPointsCustomReward", {{"error", {{"code", "NOT_ENOUGH_POINTS"}}}}}}}}}});
  auto poor = run([&] { return gql::redeem_custom_reward(ep, cfg_, {"c1", "r1", "T", 100, {}, {}}, 5s); });
  ASSERT_FALSE(poor);
  // The code in the error object is turned into a Russian text for the viewer. The answer has no
  // balance at all, and the refusal is what gets reported.
  EXPECT_EQ(poor.error().to_string(), "Недостаточно баллов");

  fake_->answer_gql("UnlockChosenSubscriberEmote",
         {{"json", {{"data", {{"unlockChosenSubscriberEmote", {{"error", {{"code", "EMOTE_ALREADY_UNLOCKED"}}}}}}}}}});
  auto twice = run([&] { return gql::unlock_chosen_sub_emote(ep, cfg_, "c1", "e1", 100, 5s); });
  ASSERT_FALSE(twice);
  // A second code with its own text, this time from an automatic reward, so both kinds of
  // redemption translate their refusals.
  EXPECT_EQ(twice.error().to_string(), "Смайлик уже разблокирован");

  // GraphQL errors and refused requests come through as the transport reports them.
  fake_->answer_gql("SendHighlightedChatMessage", {{"json", {{"errors", {{{"message", "service timeout"}}}}}}});
  auto gql_error = run([&] { return gql::send_highlighted_chat_message(ep, cfg_, "c1", "m", 100, 5s); });
  ASSERT_FALSE(gql_error);
  EXPECT_EQ(gql_error.error().to_string(), "service timeout");
  fake_->answer_gql("UnlockRandomSubscriberEmote", {{"status", 401}, {"body", "bad token"}});
  auto refused = run([&] { return gql::unlock_random_sub_emote(ep, cfg_, "c1", 100, 5s); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "gql 401 Unauthorized: bad token");

  // Signed out: nothing is sent.
  fake_->clear_requests();
  // The records were cleared just above because the four calls before this one did send requests,
  // which would spoil the check for none.
  const AppConfig none;
  auto out = run([&] { return gql::redeem_custom_reward(ep, none, {"c1", "r1", "T", 100, {}, {}}, 5s); });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "no GQL/OAuth token");
  EXPECT_TRUE(gql_requests().empty());
}
