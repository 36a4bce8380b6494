// A redemption is answered by the service after whatever the viewer did meanwhile. The points are
// spent either way, but the page shows only one channel: an answer for a channel that is no
// longer open must not land in the one that is (its balance, its banner, its chat line), and the
// boot log is the one place that still says how it ended.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "worker_harness.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class RedemptionSwitch : public qel_test::WorkerHarness {
protected:
  // Signed in, with foo's chat joined and no stream (no player or history beside the test).
  void open_foo() {
    fake_->route("GET", "/helix/streams", {{"json", {{"data", json::array()}}}});
    start(qel_core::AppConfig{{"", "", "Viewer", "tok123"}});
    page("qel://connect?channel=foo");
    ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #foo"; }));
  }

  // A highlighted message: the one kind of redemption that posts both "rewards.redeemed" and a
  // chat line.
  static constexpr const char* kHighlight =
      "qel://redeemReward?channel_id=42&reward_id=a1&title=x&cost=150&input=hello%20there"
      "&automatic_type=SEND_HIGHLIGHTED_MESSAGE";

  void answer_highlight_after(std::chrono::milliseconds delay, const json& result) {
    fake_->once_gql("SendHighlightedChatMessage",
                    {{"delay_ms", delay.count()}, {"json", {{"data", {{"sendHighlightedChatMessage", result}}}}}});
  }

  // Whether anything of a redemption was posted at or after event `from`.
  bool redemption_posted_since(std::size_t from) const {
    const auto all = events();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].name == "rewards.redeemed") return true;
      if (all[i].name == "chat" && all[i].payload.dump().find("redeem-") != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(RedemptionSwitch, AnAnswerInTimeIsShownInItsChannel) {
  open_foo();
  answer_highlight_after(300ms, {{"balance", 650}, {"error", nullptr}});
  const std::size_t from = ui_->texts().size();
  page(kHighlight);
  const auto at = wait_event("rewards.redeemed", from);
  EXPECT_EQ(events()[at].payload["balance"], 650);
  const auto line_at = wait_event("chat", at, [](const json& p) { return p.dump().find("redeem-") != std::string::npos; });
  EXPECT_EQ(events()[line_at].payload[0]["messageHtml"], "hello there");
}

TEST_F(RedemptionSwitch, AnAnswerAfterTheViewerLeftPostsNothingAndIsLogged) {
  struct Case {
    const char* name;
    json result;
    const char* title;    // the reward as the log line names it: the service's title, else the page's
    const char* outcome;  // what the log line says of how it ended
  };
  const Case cases[] = {
      {"success", {{"balance", 650}, {"error", nullptr}}, "Выделить мое сообщение", "redeemed"},
      {"refusal", {{"balance", 650}, {"error", {{"code", "NOT_ENOUGH_POINTS"}}}}, "«x»", "Недостаточно баллов"},
  };
  open_foo();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case starts in foo and leaves it for bar while the service is still answering.
    if (i > 0) {
      const std::size_t back = ui_->texts().size();
      page("qel://connect?channel=foo");
      wait_event("emotes.reset", back);
    }
    answer_highlight_after(1500ms, c.result);
    const std::size_t asked = fake_->gql_requests("SendHighlightedChatMessage").size();
    page(kHighlight);
    for (int n = 0; n < 500 && fake_->gql_requests("SendHighlightedChatMessage").size() == asked; ++n) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(fake_->gql_requests("SendHighlightedChatMessage").size(), asked) << "the redemption was never asked";

    const std::size_t switched = ui_->texts().size();
    page("qel://connect?channel=bar");
    wait_event("emotes.reset", switched);

    // The answer comes while bar is open: the log names foo, the reward and the outcome.
    constexpr std::string_view kLate = "reward redeem of #foo answered after the channel was left";
    EXPECT_TRUE(wait_log(kLate, i + 1)) << log();
    EXPECT_FALSE(redemption_posted_since(switched)) << "an answer for foo landed in bar";
    const std::string text = log();
    const auto at = text.rfind(kLate);
    ASSERT_NE(at, std::string::npos);
    const std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find(c.title), std::string::npos) << line;
    EXPECT_NE(line.find(c.outcome), std::string::npos) << line;
  }
}

}  // namespace
