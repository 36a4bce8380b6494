// Helix::get, gql_post and gql_post_oauth against the loopback fake service over real sockets.
// GCC 12 reports null dereferences inside inlined Asio code that cannot happen.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async_runner.hpp"
#include "fake_service.hpp"
#include "shared_fake.hpp"
#include "qel_core/gql/transport.hpp"
#include "qel_core/helix/client.hpp"
#include "qel_core/text.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using qel_core::Result;
using qel_core::config::AppConfig;
namespace gql = qel_core::gql;
namespace helix = qel_core::helix;

namespace {

// Sets the three values that decide how a request is signed, in the order client id, OAuth token,
// TV token. All three are plain strings, so swapping two arguments compiles without a word. An
// empty string stands for a value that is not configured.
AppConfig settings(std::string client_id, std::string oauth, std::string tv) {
  AppConfig c;
  c.twitch.client_id = std::move(client_id);
  c.twitch.oauth_token = std::move(oauth);
  c.twitch.tv_token = std::move(tv);
  return c;
}

// The fake takes raw bytes (which need not be UTF-8) as Base64.
std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each three bytes make 24 bits and so four digits of six bits. A lone "M" (4D) gives 19 and 16,
  // that is T and Q, and two padding signs: "TQ==".
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast comes before the shift because char may be signed: a byte such as FF would
    // otherwise turn negative and spill ones into the higher bits.
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    // The third and fourth digits exist only if the second and third bytes do. Past the end of the
    // input the padding sign takes their place.
    out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

// Header names in wire order without the ones the HTTP layer adds itself (Host, User-Agent,
// Accept, Content-Length).
std::vector<std::string> ours(const qel_test::RecordedRequest& r) {
  // Keeps order and repeats, so comparing with a full list also catches a header that is added,
  // sent twice or moved.
  std::vector<std::string> out;
  for (auto& n : r.header_names())
    if (n != "Host" && n != "User-Agent" && n != "Accept" && n != "Content-Length") out.push_back(n);
  return out;
}

// Gives the tests one helper for each transport: Helix GET, the anonymous GraphQL post and the
// signed-in one. Each helper takes the fake's endpoints, waits for the coroutine on rt_ and
// returns its Result, so the tests can compare how the three treat the same trouble.
class NetClients : public qel_test::SharedFakeTest {
protected:
  // Builds a new client for each call, because the settings and the time limit are fixed when a
  // client is created. A failed creation comes back as the same kind of Result as a failed
  // request, so the tests need not tell the two apart.
  Result<json> helix_get(const AppConfig& cfg, std::string path, std::chrono::milliseconds limit = 15s) {
    auto h = helix::Helix::create(cfg, rt_.executor(), fake_->endpoints(), limit);
    if (!h) return std::move(h).error();
    // The coroutine holds a reference to this pointer, which keeps the client alive until run()
    // returns.
    auto client = *h;
    return rt_.run([&]() -> asio::awaitable<Result<json>> { co_return co_await client->get(client->url(path)); });
  }
  // Takes no settings, as the anonymous post needs only a client id. The endpoints are copied into
  // a local that the coroutine refers to.
  Result<json> post(std::string_view id, const json& body, std::chrono::milliseconds limit = 15s) {
    auto ep = fake_->endpoints();
    return rt_.run([&]() -> asio::awaitable<Result<json>> { co_return co_await gql::gql_post(ep, id, body, limit); });
  }
  // Takes the client id apart from the settings: from these only the sign-in is used, as the
  // header tests show.
  Result<json> post_oauth(const AppConfig& cfg, std::string_view id, const json& body,
                          std::chrono::milliseconds limit = 15s) {
    auto ep = fake_->endpoints();
    return rt_.run(
        [&]() -> asio::awaitable<Result<json>> { co_return co_await gql::gql_post_oauth(ep, cfg, id, body, limit); });
  }

  qel_test::AsyncRunner rt_;
};

// ---- Helix ---------------------------------------------------------------------------------

TEST_F(NetClients, HelixSendsClientIdThenBearerAndParsesTheAnswer) {
  fake_->answer("GET", "/helix/users", 200, R"({"data":[{"id":"1","login":"a b"}]})");
  // The login is encoded here, since the path is handed over as it should appear on the wire.
  auto r = helix_get(settings("myclient", "oauth:abc", ""), "/helix/users?login=" + qel_core::text::percent_encode("a b"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["data"][0]["login"], "a b");
  auto log = fake_->requests("/helix/users");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].query, "login=a%20b");
  EXPECT_EQ(log[0].header("User-Agent"), "PlivonChat/0.1");
  EXPECT_EQ(ours(log[0]), (std::vector<std::string>{"Client-Id", "Authorization"}));
  EXPECT_EQ(log[0].header("Client-Id"), "myclient");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer abc");  // one "oauth:" removed
}

TEST_F(NetClients, HelixDefaultsToTheTvClientAndSendsAnEmptyBearer) {
  fake_->answer("GET", "/helix/streams", 200, R"({"data":[]})");
  // Without any token the Helix request still goes out, unlike the signed-in GraphQL post, which
  // refuses before sending.
  auto r = helix_get(settings("", "", ""), "/helix/streams?user_login=x");
  ASSERT_TRUE(r) << r.error();
  auto log = fake_->requests("/helix/streams");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("Client-Id"), std::string(gql::TV_CLIENT_ID));
  // "Bearer " with nothing after it; the blank at the end is not part of a parsed field value.
  EXPECT_EQ(log[0].header("Authorization"), "Bearer");
  EXPECT_EQ(ours(log[0]), (std::vector<std::string>{"Client-Id", "Authorization"}));
}

// A client id in the settings or a stored token with a line end in it must not add headers to
// the service's requests: the request is refused and nothing is sent.
TEST_F(NetClients, LineBreaksInAClientIdOrATokenAreRefusedBeforeAnythingIsSent) {
  // Both paths would answer with success, so a request that got through would make the checks for
  // failure below fail.
  fake_->answer("GET", "/helix/users", 200, R"({"data":[]})");
  fake_->answer("POST", "/gql", 200, R"({"data":{}})");
  struct Case {
    const char* name;
    AppConfig cfg;
  };
  // A lone LF is tried as well as CRLF, and each of the three settings once with a line end
  // inside.
  const Case cases[] = {
      {"client id with crlf", settings("abc\r\nX-Injected: 1", "tok", "")},
      {"client id with lf", settings("abc\nX-Injected: 1", "tok", "")},
      {"oauth token with crlf", settings("", "oauth:tok\r\nX-Injected: 1", "")},
      {"tv token with lf", settings("", "", "tok\nX-Injected: 1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = helix_get(c.cfg, "/helix/users");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("not sent"), std::string::npos) << r.error();
    if (!c.cfg.twitch.client_id.empty()) continue;  // the GraphQL calls carry built-in ids
    auto g = post_oauth(c.cfg, gql::WEB_CLIENT_ID, json::object());
    ASSERT_FALSE(g);
    EXPECT_NE(g.error().to_string().find("not sent"), std::string::npos) << g.error();
  }
  // Asks for the whole log and not one path, so it covers both services and all the rounds
  // together.
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(NetClients, HelixTvTokenWinsOverTheOauthToken) {
  fake_->answer("GET", "/helix/users", 200, "{}");
  // Both tokens are set, and only the TV one shows up in the header.
  ASSERT_TRUE(helix_get(settings("", "oauth:old", "tv123"), "/helix/users"));
  EXPECT_EQ(fake_->requests("/helix/users").at(0).header("Authorization"), "Bearer tv123");
}

TEST_F(NetClients, HelixErrorStatusCarriesReasonAndWholeBody) {
  // Longer than the 200 bytes at which the GraphQL errors are cut, to show that Helix passes the
  // body on whole.
  std::string body = R"({"error":"Unauthorized","message":")" + std::string(1000, 'x') + "\"}";
  fake_->answer("GET", "/helix/users", 401, body);
  auto r = helix_get(settings("", "t", ""), "/helix/users");
  ASSERT_FALSE(r);
  // A status the service chose is a Message error. The Http kind is what a broken connection or a
  // passed time limit gives, as the reset test shows.
  EXPECT_EQ(r.error().kind(), qel_core::error::ErrorKind::Message);
  EXPECT_EQ(r.error().to_string(), "helix 401 Unauthorized: " + body);
}

TEST_F(NetClients, HelixBodyThatIsNotJsonIsAJsonError) {
  fake_->answer("GET", "/helix/users", 200, "<html>");
  auto r = helix_get(settings("", "t", ""), "/helix/users");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), qel_core::error::ErrorKind::Json);
  // With position 0, rfind matches only at the start. What follows the prefix is the parser's own
  // text and is not pinned down.
  EXPECT_EQ(r.error().to_string().rfind("json: ", 0), 0u) << r.error();
}

TEST_F(NetClients, HelixResetAndTimeLimitAreHttpErrors) {
  // The connection is dropped without an answer.
  fake_->route("GET", "/helix/users", {{"reset", true}});
  auto reset = helix_get(settings("", "t", ""), "/helix/users");
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().kind(), qel_core::error::ErrorKind::Http);
  EXPECT_EQ(reset.error().to_string().rfind("http: ", 0), 0u);

  fake_->route("GET", "/helix/streams", {{"delay_ms", 5000}, {"body", "{}"}});
  // The limit of 300 ms belongs to the client and ends the wait long before the answer is due at
  // 5000 ms.
  auto slow = helix_get(settings("", "t", ""), "/helix/streams", 300ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), qel_core::error::ErrorKind::Http) << slow.error();
}

TEST_F(NetClients, HelixIsSharedByManyConcurrentRequests) {
  fake_->answer("GET", "/helix/chat/badges", 200, R"({"data":[{"set_id":"s"}]})");
  // Created directly and not through helix_get, which would give each request a client of its own
  // and leave nothing shared.
  auto h = helix::Helix::create(settings("", "t", ""), rt_.executor(), fake_->endpoints());
  ASSERT_TRUE(h);
  auto client = *h;
  auto oks = rt_.run([&]() -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    // Only makes the awaitable. The requests start when the joined expression below is awaited.
    auto one = [&](int i) { return client->get(client->url("/helix/chat/badges?broadcaster_id=" + std::to_string(i))); };
    // The && operator runs the four at once and waits for them all. It cancels the others only
    // when one throws, and a failed request comes back as a Result, so each of the four gets to
    // finish.
    auto [a, b, c, d] = co_await (one(1) && one(2) && one(3) && one(4));
    co_return int(a.has_value()) + int(b.has_value()) + int(c.has_value()) + int(d.has_value());
  });
  EXPECT_EQ(oks, 4);
  EXPECT_EQ(fake_->requests("/helix/chat/badges").size(), 4u);
}

// ---- gql_post ------------------------------------------------------------------------------

TEST_F(NetClients, GqlPostSendsClientIdAndJsonBody) {
  // The answer holds both data and errors, and the anonymous post still counts it as a success.
  fake_->answer("POST", "/gql", 200, R"({"data":{"x":1},"errors":[{"message":"ignored here"}]})");
  json body = {{"query", "query { x }"}, {"variables", json::object()}};
  auto r = post(gql::WEB_CLIENT_ID, body);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["data"]["x"], 1);
  auto log = fake_->requests("/gql");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  // Compared as text: the body on the wire is exactly what dump() gives.
  EXPECT_EQ(log[0].body, body.dump());
  EXPECT_EQ(log[0].header("User-Agent"), std::string(gql::BROWSER_UA));
  EXPECT_EQ(log[0].header("Client-Id"), std::string(gql::WEB_CLIENT_ID));
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  // The header lookup returns an optional, so this checks that the header is absent and not merely
  // blank.
  EXPECT_FALSE(log[0].header("Authorization"));
}

// A service in trouble answers with whatever page its edge has: the text that reaches the page
// as the error is bounded and valid UTF-8 for the anonymous post as for the signed-in one.
TEST_F(NetClients, GqlPostErrorStatusIsCutAndCleaned) {
  struct Case {
    const char* name;
    std::string body;
    std::string shown;
  };
  // The third case shows the order of the steps. The byte FE first becomes the three bytes EF BF
  // BD, and the cut at 200 then leaves room for 197 letters. In the second case FF and C3 are
  // replaced one by one, as the blank after C3 cannot continue a character.
  const Case cases[] = {
      {"100 KB", std::string(100 * 1024, 'e'), std::string(200, 'e')},
      {"invalid UTF-8", "bad \xFF\xC3 bytes", "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"},
      {"invalid UTF-8 in a long body", "\xFE" + std::string(100 * 1024, 'e'), "\xEF\xBF\xBD" + std::string(197, 'e')},
      {"short", "short", "short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The raw bytes travel as Base64, because the control message to the fake is JSON, which has
    // to be valid UTF-8.
    fake_->route("POST", "/gql", {{"status", 500}, {"body_b64", base64(c.body)}});
    auto r = post(gql::WEB_CLIENT_ID, json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), qel_core::error::ErrorKind::Message);
    const std::string prefix = "gql 500 Internal Server Error: ";
    const std::string text = r.error().to_string();
    EXPECT_TRUE(qel_core::text::is_valid_utf8(text));
    // Checked first so that a failure does not print the whole body.
    if (text.size() > prefix.size() + 200) {
      ADD_FAILURE() << "error text of " << text.size() << " bytes";
      continue;
    }
    EXPECT_EQ(text, prefix + c.shown);
  }
}

TEST_F(NetClients, GqlPostDoesNotRetry) {
  fake_->route("POST", "/gql", {{"reset", true}});
  auto r = post(gql::WEB_CLIENT_ID, json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), qel_core::error::ErrorKind::Http);
  // The fake records a request even when it then drops the connection, so this number is the
  // number of attempts.
  EXPECT_EQ(fake_->requests("/gql").size(), 1u);
}

TEST_F(NetClients, GqlPostNotJsonAndTimeLimit) {
  fake_->answer("POST", "/gql", 200, "not json");
  auto bad = post(gql::WEB_CLIENT_ID, json::object());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), qel_core::error::ErrorKind::Json);

  // Replaces the answer set above for the same path.
  fake_->route("POST", "/gql", {{"delay_ms", 5000}, {"body", "{}"}});
  auto slow = post(gql::WEB_CLIENT_ID, json::object(), 300ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), qel_core::error::ErrorKind::Http) << slow.error();
}

// ---- gql_post_oauth ------------------------------------------------------------------------

TEST_F(NetClients, GqlOauthWithoutTokenSendsNothing) {
  auto r = post_oauth(settings("", "", ""), gql::WEB_CLIENT_ID, json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "no GQL/OAuth token");
  // The missing token is noticed before any connection is used, so the log stays empty.
  EXPECT_TRUE(fake_->requests("/gql").empty());
}

TEST_F(NetClients, GqlOauthHeadersInOrder) {
  fake_->answer("POST", "/gql", 200, R"({"data":{}})");
  json body = {{"operationName", "Op"}};
  auto r = post_oauth(settings("", "oauth:tok", ""), gql::MOBILE_CLIENT_ID, body);
  ASSERT_TRUE(r) << r.error();
  auto log = fake_->requests("/gql");
  ASSERT_EQ(log.size(), 1u);
  const auto& q = log[0];
  // The whole list is compared, so both the set of headers and their order on the wire are fixed.
  EXPECT_EQ(ours(q), (std::vector<std::string>{"Client-Id", "Authorization", "Client-Session-Id", "Client-Version",
                                                   "X-Device-Id", "Content-Type"}));
  EXPECT_EQ(q.header("Client-Id"), std::string(gql::MOBILE_CLIENT_ID));
  EXPECT_EQ(q.header("Authorization"), "OAuth tok");
  EXPECT_EQ(q.header("Client-Session-Id"), "0000000000000000");
  EXPECT_EQ(q.header("Client-Version"), std::string(gql::CLIENT_VERSION));
  // A missing header turns into empty text and fails the size check below instead of throwing.
  auto device = q.header("X-Device-Id").value_or("");
  EXPECT_EQ(device.size(), 32u);
  EXPECT_EQ(device.substr(0, 16), std::string(16, '0'));
  // session_ids() is asked after the request was sent and still gives the id that went out, so the
  // id does not change from one call to the next.
  EXPECT_EQ(device, gql::session_ids().first);
  EXPECT_EQ(q.header("User-Agent"), std::string(gql::BROWSER_UA));
  EXPECT_EQ(q.body, body.dump());
}

TEST_F(NetClients, GqlOauthRetriesAResetOnceAfter350msWithTheSameBody) {
  // Used up by the first attempt, so the second one reaches the standing answer below.
  fake_->once("POST", "/gql", {{"reset", true}});
  fake_->answer("POST", "/gql", 200, R"({"data":{"ok":true}})");
  json body = {{"query", "mutation { x }"}, {"n", 1}};
  auto r = post_oauth(settings("", "tok", ""), gql::WEB_CLIENT_ID, body);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["data"]["ok"], true);
  auto log = fake_->requests("/gql");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].body, body.dump());
  EXPECT_EQ(log[1].body, log[0].body);
  // The 340 leaves 10 ms for rounding between the client's timer and the fake's clock. There is no
  // upper bound, since a busy machine may send the second attempt late.
  EXPECT_GE(log[1].time_ms - log[0].time_ms, 340);
}

TEST_F(NetClients, GqlOauthGivesUpAfterTwoResets) {
  fake_->route("POST", "/gql", {{"reset", true}});
  auto r = post_oauth(settings("", "tok", ""), gql::WEB_CLIENT_ID, json::object());
  ASSERT_FALSE(r);
  // After the second reset the kind is Message although the text still begins with "http: ". A
  // caller that looks only at the kind cannot tell this from an error status.
  EXPECT_EQ(r.error().kind(), qel_core::error::ErrorKind::Message);
  EXPECT_EQ(r.error().to_string().rfind("http: ", 0), 0u) << r.error();
  // Two attempts in all: the first and a single retry.
  EXPECT_EQ(fake_->requests("/gql").size(), 2u);
}

TEST_F(NetClients, GqlOauthErrorStatusIsNotRetriedAndCutTo200Bytes) {
  struct Case {
    const char* name;
    std::string body;
    std::string shown;
  };
  // The two-byte character takes up bytes 199 and 200, so a cut at 200 would fall inside it. The
  // text is then left uncut, all 301 bytes of it. In the second string the character starts at
  // byte 200, and the cut leaves just the 200 letters.
  const std::string split = std::string(199, 'a') + "\xC3\xA9" + std::string(100, 'b');
  const std::string clean = std::string(200, 'a') + "\xC3\xA9" + std::string(100, 'b');
  const Case cases[] = {
      {"ascii", std::string(1000, 'x'), std::string(200, 'x')},
      {"cut inside a character keeps it whole", split, split},
      {"cut before a character", clean, std::string(200, 'a')},
      {"short", "short", "short"},
  };
  for (const auto& c : cases) {
    // Empties the fake's log, so that the count of one at the end holds for each case by itself.
    // It comes before the answer is set.
    fake_->reset();
    fake_->answer("POST", "/gql", 500, c.body);
    auto r = post_oauth(settings("", "tok", ""), gql::WEB_CLIENT_ID, json::object());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), "gql 500 Internal Server Error: " + c.shown) << c.name;
    // An error status is final: only a lost connection is tried a second time.
    EXPECT_EQ(fake_->requests("/gql").size(), 1u) << c.name;
  }
}

TEST_F(NetClients, GqlOauthErrorsArray) {
  struct Case {
    const char* answer;
    // Empty when the answer must count as a success.
    std::optional<std::string> error;
  };
  // Only the first entry decides, and its message is used if it is a string. An entry without one,
  // or one that is not even an object, gives the fixed text "gql error". An empty array and an
  // "errors" that is no array are passed over.
  const Case cases[] = {
      {R"({"errors":[{"message":"x"}]})", "x"},
      {R"({"errors":[{"message":"first"},{"message":"second"}]})", "first"},
      {R"({"errors":[{"code":1}]})", "gql error"},
      {R"({"errors":[{"message":5}]})", "gql error"},
      {R"({"errors":["text"]})", "gql error"},
      {R"({"errors":[],"data":{}})", std::nullopt},
      {R"({"errors":{"message":"not an array"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    fake_->answer("POST", "/gql", 200, c.answer);
    auto r = post_oauth(settings("", "tok", ""), gql::WEB_CLIENT_ID, json::object());
    if (c.error) {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error().to_string(), *c.error);
    } else {
      EXPECT_TRUE(r) << c.answer;
    }
    // The anonymous transport leaves "errors" to its caller.
    EXPECT_TRUE(post(gql::WEB_CLIENT_ID, json::object())) << c.answer;
  }
}

TEST_F(NetClients, GqlOauthTimeLimit) {
  fake_->route("POST", "/gql", {{"delay_ms", 5000}, {"body", "{}"}});
  auto r = post_oauth(settings("", "tok", ""), gql::WEB_CLIENT_ID, json::object(), 300ms);
  ASSERT_FALSE(r);
  // Recognised by the text, which begins like the one after two resets.
  EXPECT_EQ(r.error().to_string().rfind("http: ", 0), 0u) << r.error();
}

}  // namespace
