// The chatters query against the fake GraphQL host: which login is asked for, the signed-in
// attempt and its anonymous fallback, and which error comes back.
#include <gtest/gtest.h>

#include "async_runner.hpp"
#include "fake_service.hpp"
#include "shared_fake.hpp"
#include "qel_core/gql/chatters.hpp"

namespace asio = boost::asio;
using nlohmann::json;
using qel_core::Result;
using qel_core::gql::ChattersResult;

namespace {

// Holds the odd shapes the parser must take: a count sent as text, an empty list, and a viewer
// entry without a login.
json chatters_answer() {
  return {{"data",
           {{"user",
             {{"id", "1"},
              {"channel",
               {{"id", "1"},
                {"chatters",
                 {{"count", "42"},
                  {"broadcasters", {{{"login", "foo"}}}},
                  {"moderators", {{{"login", "mod1"}}}},
                  {"vips", json::array()},
                  {"viewers", {{{"login", "v1"}}, {{"nick", "x"}}, {{"login", "v2"}}}}}}}}}}}}};
}

class Chatters : public qel_test::SharedFakeTest {
protected:
  void SetUp() override {
    // Stored with the "oauth:" prefix, which has to be gone from the header that is sent.
    signed_in_.twitch.oauth_token = "oauth:user-tok";
  }

  // The config decides the path: with a token the first attempt is signed in, with a default
  // config the call is anonymous from the start. All arguments are borrowed by the coroutine,
  // which is done when run() returns.
  Result<ChattersResult> fetch(const qel_core::AppConfig& cfg, std::string channel) {
    auto ep = fake_->endpoints();
    return rt_.run([&]() -> asio::awaitable<Result<ChattersResult>> {
      co_return co_await qel_core::gql::chatters_gql(ep, cfg, channel);
    });
  }

  qel_test::AsyncRunner rt_;
  qel_core::AppConfig signed_in_;
};

TEST_F(Chatters, SignedInAsksOnceOnTheViewersBehalfForTheNormalisedLogin) {
  fake_->route("POST", "/gql", {{"json", chatters_answer()}});
  auto r = fetch(signed_in_, " \t#Foo\u3000");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->count, 42);
  EXPECT_EQ(r->broadcasters, (std::vector<std::string>{"foo"}));
  EXPECT_EQ(r->moderators, (std::vector<std::string>{"mod1"}));
  EXPECT_TRUE(r->vips.empty());
  // The entry that has just a "nick" is passed over without failing the answer.
  EXPECT_EQ(r->viewers, (std::vector<std::string>{"v1", "v2"}));

  auto reqs = fake_->requests(std::string_view("/gql"));
  // A signed-in attempt that succeeds is not followed by an anonymous one.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(json::parse(reqs[0].body), qel_core::gql::chatters_body("foo"));
  EXPECT_EQ(reqs[0].header("Client-Id"), std::string(qel_core::gql::MOBILE_CLIENT_ID));
  // The "oauth:" prefix of the config is replaced by the "OAuth" scheme; sending both would make a
  // different token.
  EXPECT_EQ(reqs[0].header("Authorization"), "OAuth user-tok");
  EXPECT_EQ(reqs[0].header("User-Agent"), std::string(qel_core::gql::BROWSER_UA));
}

TEST_F(Chatters, NamesThatNormaliseToNothingSendNothing) {
  // Covers nothing at all, hash signs alone, blanks alone and a mix, so both steps of the
  // normalising can be what empties the name.
  for (const std::string name : {"", "###", "  ", " # "}) {
    SCOPED_TRACE("[" + name + "]");
    auto r = fetch(signed_in_, name);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, ChattersResult{});
  }
  // Asks for the requests on all paths, and once for the four names together.
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(Chatters, SignedOutAsksAnonymouslyAtOnce) {
  fake_->route("POST", "/gql", {{"json", chatters_answer()}});
  auto r = fetch({}, "foo");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->count, 42);
  auto reqs = fake_->requests(std::string_view("/gql"));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].header("Authorization"));
  EXPECT_EQ(reqs[0].header("Client-Id"), std::string(qel_core::gql::MOBILE_CLIENT_ID));
  EXPECT_EQ(json::parse(reqs[0].body)["variables"], (json{{"login", "foo"}}));
}

TEST_F(Chatters, AFailedSignedInAttemptFallsBackToAnAnonymousOne) {
  // A refused status and an "errors" answer both fail the signed-in attempt.
  const std::vector<json> first_answers = {
      {{"status", 401}, {"body", "expired"}},
      {{"json", {{"errors", {{{"message", "token expired"}}}}}}},
  };
  for (const auto& first : first_answers) {
    SCOPED_TRACE(first.dump());
    // Clears the answers and requests of the round before; otherwise the count of two below would
    // include them.
    fake_->reset();
    // The one-time answer is used before the standing route, so the signed-in attempt meets the
    // failure and the fallback gets the good answer.
    fake_->once("POST", "/gql", first);
    fake_->route("POST", "/gql", {{"json", chatters_answer()}});
    auto r = fetch(signed_in_, "foo");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->count, 42);
    auto reqs = fake_->requests(std::string_view("/gql"));
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Authorization"), "OAuth user-tok");
    EXPECT_FALSE(reqs[1].header("Authorization"));
    // The fallback differs in its headers, not in what it asks.
    EXPECT_EQ(reqs[1].body, reqs[0].body);
  }
}

TEST_F(Chatters, WhenBothAttemptsFailTheAnonymousErrorIsReturned) {
  fake_->once("POST", "/gql", {{"status", 401}, {"body", "signed-in failure"}});
  // Second in the queue, so it meets the anonymous attempt. Its error replaces the 401 of the
  // first, which the caller never gets to see.
  fake_->once("POST", "/gql", {{"status", 503}, {"body", "anonymous failure"}});
  auto r = fetch(signed_in_, "foo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "gql 503 Service Unavailable: anonymous failure");

  // Both one-time answers are used up by now, so this route answers; the call is signed out and
  // makes a single attempt.
  fake_->route("POST", "/gql", {{"body", "<html>"}});
  auto not_json = fetch({}, "foo");
  ASSERT_FALSE(not_json);
  // rfind from position 0 can match at the start alone, so this tests for a prefix.
  EXPECT_EQ(not_json.error().to_string().rfind("json: ", 0), 0u) << not_json.error();
}

TEST_F(Chatters, AnAnswerWithoutTheChannelIsAnEmptySuccess) {
  // Called signed in on purpose: if a missing user counted as a failure, the fallback would show
  // up as a second request.
  fake_->route("POST", "/gql", {{"json", {{"data", {{"user", nullptr}}}}}});
  auto r = fetch(signed_in_, "nobody");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, ChattersResult{});
  EXPECT_EQ(fake_->requests(std::string_view("/gql")).size(), 1u) << "an empty answer is no failure to retry";
}

}  // namespace
