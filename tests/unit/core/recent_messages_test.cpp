// Reading the recent-messages service's answers: which answers are usable, what an unusable one
// says, and which lines become messages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qel_core/recent_messages/client.hpp"

namespace rm = qel_core::recent_messages;
using nlohmann::json;

namespace {

// Sets just the status and the body; the other members keep their defaults, so read_answer is
// tested without a request.
qel_core::http::Response answer(int status, std::string body) {
  qel_core::http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// One tagged chat line for channel foo. The id goes into the id tag and also ends the message
// text, so lines built with different ids can be told apart after parsing.
std::string privmsg(const std::string& id) {
  return "@badges=;color=#FF0000;display-name=U;emotes=;id=" + id + ";tmi-sent-ts=1700000000000;user-id=1 :u!u@u.tmi.test "
         "PRIVMSG #foo :hello " + id;
}

TEST(RecentMessages, UnusableAnswersSayWhyWithTheirStatus) {
  // Each answer is paired with the start of its expected error. JSON of the wrong shape gets one
  // reason and text that does not parse another. The 503 and 502 rows put the status and its
  // phrase in front; the 200 rows start with the reason itself.
  const std::vector<std::pair<qel_core::http::Response, std::string>> cases = {
      {answer(200, "{}"), "the answer has no list of messages"},
      {answer(200, R"({"messages":"not a list"})"), "the answer has no list of messages"},
      {answer(200, "[]"), "the answer has no list of messages"},
      {answer(200, "null"), "the answer has no list of messages"},
      {answer(503, R"({"error":"overloaded"})"), "503 Service Unavailable: the answer has no list of messages"},
      {answer(200, "<html>not json</html>"), "the answer is not JSON ("},
      {answer(502, "<html>bad gateway</html>"), "502 Bad Gateway: the answer is not JSON ("},
      {answer(200, ""), "the answer is not JSON ("},
      {answer(200, R"({"messages":[)"), "the answer is not JSON ("},
  };
  for (const auto& [res, why] : cases) {
    SCOPED_TRACE(std::to_string(res.status) + " " + res.body);
    auto r = rm::read_answer(res, "https://img.test");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), qel_core::error::ErrorKind::Message);
    // Compared as a prefix, since the rows ending in "(" stop where the detail about the parse
    // failure begins.
    EXPECT_TRUE(r.error().to_string().starts_with(why)) << r.error();
  }
}

// Only chat messages are kept, in the answer's order; the status alone does not matter, and an
// answer without chat lines is an empty list rather than a failure.
TEST(RecentMessages, KeepsTheChatMessagesInOrderWhateverTheStatus) {
  // Two of these seven entries survive. The number and the null are not strings, PING and 001 are
  // other IRC commands, and the empty string holds no command; none of them may fail the whole
  // answer.
  const json lines = {privmsg("a"), 17, nullptr, "PING :x", ":tmi.test 001 u :Welcome", "", privmsg("b")};
  for (int status : {200, 404, 500}) {
    SCOPED_TRACE(status);
    auto r = rm::read_answer(answer(status, json{{"messages", lines}}.dump()), "https://img.test");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].id, "a");
    EXPECT_EQ((*r)[1].id, "b");
    EXPECT_EQ((*r)[1].channel, "foo");
  }
  auto quiet = rm::read_answer(answer(200, R"({"messages":["PING :x"]})"), "https://img.test");
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_TRUE(quiet->empty());
}

TEST(RecentMessages, TheChannelStaysInItsPathSegment) {
  qel_core::Endpoints e;
  e.recent_messages_base = "https://recent.test";
  EXPECT_EQ(rm::url(e, "foo_1"), "https://recent.test/api/v2/recent-messages/foo_1?limit=30");
  // The slashes, "?" and "#" are escaped while the dots stay, so the name can neither climb the
  // path nor end it early, and limit=30 remains the whole query.
  EXPECT_EQ(rm::url(e, "../../x?y#z"), "https://recent.test/api/v2/recent-messages/..%2F..%2Fx%3Fy%23z?limit=30");
}

}  // namespace
