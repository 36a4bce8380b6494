// The playback-token request against the fake service's GraphQL host.
#include "qel_core/gql/playback.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>

#include "async_runner.hpp"
#include "fake_service.hpp"
#include "paths.hpp"
#include "shared_fake.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using qel_core::AppConfig;
using qel_core::Result;
using qel_core::error::ErrorKind;

namespace {

// Runs the playback URL lookup as a blocking call and checks both ends of it: the URL or error
// that comes back, and the requests the fake recorded. Each test scripts the fake's answer first,
// then calls playback() with a config from signed_in(), since the answer has to be in place before
// the request goes out. playback() aims at the fake's own endpoints, and playback_at() takes any
// others. Both end in one coroutine driven by rt_.
class PlaybackUrlTest : public qel_test::SharedFakeTest {
protected:
  // The tv token is empty by default, so a test that passes one argument takes the oauth path.
  static AppConfig signed_in(std::string oauth, std::string tv = "") {
    AppConfig c;
    c.twitch.oauth_token = std::move(oauth);
    c.twitch.tv_token = std::move(tv);
    return c;
  }

  Result<std::string> playback(const AppConfig& cfg, std::string login = "somechan",
                               std::chrono::milliseconds limit = qel_core::gql::kPlaybackTokenTimeout) {
    return playback_at(fake_->endpoints(), cfg, std::move(login), limit);
  }
  // The lambda takes its arguments by reference. That holds because run() hands back the finished
  // result, so this frame outlives the coroutine.
  Result<std::string> playback_at(const qel_core::Endpoints& ep, const AppConfig& cfg, std::string login = "somechan",
                                  std::chrono::milliseconds limit = qel_core::gql::kPlaybackTokenTimeout) {
    return rt_.run([&]() -> asio::awaitable<Result<std::string>> {
      co_return co_await qel_core::gql::playback_url(ep, cfg, login, limit);
    });
  }

  // Wraps a token in the fake's reply form, {"json": {"data": {"streamPlaybackAccessToken":
  // token}}}. The token may be null or lack members, which the failure table below relies on.
  static json token_answer(json token) { return {{"json", {{"data", {{"streamPlaybackAccessToken", token}}}}}}; }

  qel_test::AsyncRunner rt_;
};

TEST_F(PlaybackUrlTest, ValidAnswerGivesThePlaylistUrl) {
  fake_->route("POST", "/gql",
               token_answer({{"signature", "5ig"}, {"value", R"({"channel":"somechan","expires":1})"}}));
  auto r = playback(signed_in("oauth:abc", ""));
  ASSERT_TRUE(r) << r.error();
  // The token value is JSON text and has to be percent-encoded to survive as one query parameter:
  // { becomes %7B, a quote %22, a colon %3A and a comma %2C. The signature goes in as it is, and
  // the rest of the query is fixed.
  EXPECT_EQ(*r, fake_->endpoints().hls_base +
                    "/api/channel/hls/somechan.m3u8?sig=5ig&token=%7B%22channel%22%3A%22somechan%22%2C%22expires%22%3A1%7D"
                    "&allow_source=true&allow_audio_only=true&fast_bread=true&player_backend=mediaplayer"
                    "&playlist_include_framerate=true&reassignments_supported=true&supported_codecs=avc1"
                    "&warp=true&lowlatency=true");

  const auto seen = fake_->requests("/gql");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer abc");  // one "oauth:" removed
  // A missing header becomes an empty text of size 0 and fails here, instead of an empty optional
  // being read. Only the length is checked, not the value.
  EXPECT_EQ(seen[0].header("Client-Id").value_or("").size() >= 30, true);
  EXPECT_EQ(seen[0].header("User-Agent"), "Mozilla/5.0 PlivonChat");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // Compared as parsed JSON, so member order and spacing in the sent text do not matter.
  EXPECT_EQ(json::parse(seen[0].body), qel_core::gql::playback_access_token_body("somechan"));
}

TEST_F(PlaybackUrlTest, TvTokenIsPreferred) {
  fake_->route("POST", "/gql", token_answer({{"signature", "s"}, {"value", "v"}}));
  // Both tokens are set, so the header below shows which one wins: tvtok goes out and the oauth
  // token is left unused.
  ASSERT_TRUE(playback(signed_in("oauth:old", "tvtok")));
  EXPECT_EQ(fake_->requests("/gql").at(0).header("Authorization"), "Bearer tvtok");
}

TEST_F(PlaybackUrlTest, SignedOutSendsNothing) {
  auto r = playback(signed_in("", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "no GQL/OAuth token");
  // A bare "oauth:" leaves nothing once the prefix is removed, so it counts as signed out just
  // like an empty token.
  r = playback(signed_in("oauth:", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "no GQL/OAuth token");
  // Asked without a path, so a request to some other address of the fake would show up as well.
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(PlaybackUrlTest, AnswersThatFail) {
  // The name only labels a failed check. The answer is the fake's reply, and the error is the
  // whole expected text, not a part of it.
  struct Case {
    const char* name;
    json answer;
    std::string error;
  };
  // The rows follow the order in which an answer is judged. A null token gives "no signature" and
  // not "no playback token", because the member is there and only its contents are missing. An
  // error whose message is the number 5 falls back to "gql error". For a refused status the text
  // is built from status, reason and body, so 500 with "oops" gives "gql 500 Internal Server
  // Error: oops".
  const Case cases[] = {
      {"errors with message", {{"json", {{"errors", {{{"message", "service timeout"}}}}}}}, "service timeout"},
      {"errors without message", {{"json", {{"errors", {{{"code", 1}}}}, {"data", nullptr}}}}, "gql error"},
      {"error message not a text", {{"json", {{"errors", {{{"message", 5}}}}}}}, "gql error"},
      {"no data", {{"json", json::object()}}, "no playback token (offline?)"},
      {"data not an object", {{"json", {{"data", "x"}}}}, "no playback token (offline?)"},
      {"no token member", {{"json", {{"data", json::object()}}}}, "no playback token (offline?)"},
      {"null token", token_answer(nullptr), "no signature"},
      {"signature not a text", token_answer({{"signature", 1}, {"value", "v"}}), "no signature"},
      {"no value", token_answer({{"signature", "s"}}), "no token value"},
      {"value null", token_answer({{"signature", "s"}, {"value", nullptr}}), "no token value"},
      {"unauthorised", {{"status", 401}, {"body", R"({"error":"Unauthorized","status":401})"}},
       R"(gql 401 Unauthorized: {"error":"Unauthorized","status":401})"},
      {"server error", {{"status", 500}, {"body", "oops"}}, "gql 500 Internal Server Error: oops"},
  };
  for (const auto& c : cases) {
    fake_->route("POST", "/gql", c.answer);
    auto r = playback(signed_in("tok"));
    // Has to stop the test, since the checks below read r.error(), which a successful result does
    // not have.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    // Even the 401 and 500 rows are of kind Message: an answer did arrive, so they are not
    // transport failures.
    EXPECT_EQ(r.error().kind(), ErrorKind::Message) << c.name;
  }
}

// An errors member alone does not fail the call; it has to hold an entry.
TEST_F(PlaybackUrlTest, EmptyErrorsWithATokenSucceeds) {
  fake_->route("POST", "/gql",
               {{"json", {{"errors", json::array()}, {"data", {{"streamPlaybackAccessToken", {{"signature", "s"}, {"value", "v"}}}}}}}});
  auto r = playback(signed_in("tok"));
  ASSERT_TRUE(r) << r.error();
  // The closing & pins the end of the token, so a longer value that merely starts with v would not
  // match.
  EXPECT_NE(r->find("?sig=s&token=v&"), std::string::npos);
}

TEST_F(PlaybackUrlTest, BodyThatIsNotJsonIsAJsonError) {
  fake_->route("POST", "/gql", {{"body", "<html>busy</html>"}});
  auto r = playback(signed_in("tok"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Json);
  // rfind with position 0 is a starts-with test. Only the prefix is fixed, as the rest is the
  // parser's own wording.
  EXPECT_EQ(r.error().to_string().rfind("json: ", 0), 0u) << r.error();
}

TEST_F(PlaybackUrlTest, TransportFailuresAreHttpErrors) {
  const int free_port = qel_test::free_loopback_port();
  // A copy, so changing gql_base here leaves the fake's own endpoints as they were for other
  // tests.
  qel_core::Endpoints ep = fake_->endpoints();
  ep.gql_base = "https://127.0.0.1:" + std::to_string(free_port);
  auto r = playback_at(ep, signed_in("tok"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Http);
  EXPECT_EQ(r.error().to_string().rfind("http: ", 0), 0u) << r.error();
}

// A request that never answers ends at the time limit instead of holding up its caller for good.
TEST_F(PlaybackUrlTest, HungRequestEndsAtTheTimeLimit) {
  // The answer is held back for 10 s against a limit of 300 ms. Had the call waited for it, the
  // empty object would give a Message error about a missing token, so the Http kind below tells
  // the two outcomes apart.
  fake_->route("POST", "/gql", {{"delay_ms", 10000}, {"json", json::object()}});
  auto r = playback(signed_in("tok"), "somechan", 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Http);
}

TEST_F(PlaybackUrlTest, TwoCallsAskTwice) {
  // Each once() answer serves a single request, in the order given. Had the second call reused the
  // first URL, a and b would be equal and only one request would be recorded.
  fake_->once("POST", "/gql", token_answer({{"signature", "s1"}, {"value", "t1"}}));
  fake_->once("POST", "/gql", token_answer({{"signature", "s2"}, {"value", "t2"}}));
  auto a = playback(signed_in("tok"));
  auto b = playback(signed_in("tok"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(fake_->requests("/gql").size(), 2u);
}

}  // namespace
