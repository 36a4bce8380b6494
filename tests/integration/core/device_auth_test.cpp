// The device-code requests against the fake OAuth host: what goes on the wire, how each answer
// of the device and token endpoints is read, and a host that cannot be reached.
#include "qel_core/gql/device_auth.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "async_runner.hpp"
#include "fake_service.hpp"
#include "shared_fake.hpp"
#include "qel_core/gql/transport.hpp"

namespace asio = boost::asio;
using nlohmann::json;
using qel_core::Result;
using qel_core::error::ErrorKind;
using qel_core::gql::DeviceCode;

namespace {

// A loopback port that was free a moment ago: nothing listens there.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the kernel choose a free one; getsockname then tells
  // which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Goes in as the size of the buffer and comes back as the size used, so it has to be set before
  // the call.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The socket is closed by now, so a connection to this port should be refused at once instead of
  // running into a timeout.
  return ntohs(addr.sin_port);
}

class DeviceAuthTest : public qel_test::SharedFakeTest {
protected:
  // The client is built here and not in the members because it needs the CA file of the running
  // fake. value() throws if it cannot be made, which fails the test before any request.
  void SetUp() override {
    qel_core::http::ClientOptions o;
    o.user_agent = "PlivonChat/0.1";
    o.ca_file = fake_->ca_file();
    http_ = qel_core::http::HttpClient::create(rt_.executor(), o).value();
  }

  // Takes the endpoints as an argument so that a test can point the same client at another host;
  // the overload without them uses the fake.
  Result<DeviceCode> device(const qel_core::Endpoints& ep) {
    return rt_.run([&]() -> asio::awaitable<Result<DeviceCode>> {
      co_return co_await qel_core::gql::request_device_code(ep, *http_);
    });
  }
  Result<DeviceCode> device() { return device(fake_->endpoints()); }

  // Three outcomes share this type: an error, a success without a value, which means "ask again
  // later", and a success with the token.
  Result<std::optional<std::string>> poll(const qel_core::Endpoints& ep, std::string code) {
    return rt_.run([&]() -> asio::awaitable<Result<std::optional<std::string>>> {
      co_return co_await qel_core::gql::poll_device_token(ep, *http_, code);
    });
  }
  Result<std::optional<std::string>> poll(std::string code) { return poll(fake_->endpoints(), std::move(code)); }

  qel_test::AsyncRunner rt_;
  // Declared after the runner, so it is destroyed first and never outlives the executor it was
  // made with.
  std::optional<qel_core::http::HttpClient> http_;
};

TEST_F(DeviceAuthTest, DeviceRequestSendsTheTvClientAndScopesAndReadsTheCodes) {
  fake_->control("POST", "oauth/device", {{"user_code", "WXYZABCD"}, {"device_code", "dev-77"}, {"interval", 7}});
  auto code = device();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(code->user_code, "WXYZABCD");
  EXPECT_EQ(code->device_code, "dev-77");
  EXPECT_EQ(code->interval, 7);
  // Not set by the control call above, so this is a default value and not one the test chose.
  EXPECT_EQ(code->expires_in, 1800);

  const auto seen = fake_->requests("/oauth2/device");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].scheme, "https");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].header("User-Agent"), "PlivonChat/0.1");
  // Compared as text, so the order of the fields is pinned too. Form encoding turns the blanks
  // between scopes into "+" and the colons into %3A.
  EXPECT_EQ(seen[0].body,
            "client_id=g3fk8ybm1pzr5cjh0xdw7lva4nqe2i&scopes=channel_read+chat%3Aread+chat%3Aedit+user_blocks_edit"
            "+user_blocks_read+user_follows_edit+user_read+user%3Aread%3Afollows+user%3Aread%3Aemotes");
}

TEST_F(DeviceAuthTest, DeviceAnswerWithoutIntervalOrExpiryStillGivesTheCodes) {
  fake_->control("POST", "oauth/device", {{"omit", {"interval", "expires_in"}}});
  auto code = device();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(code->user_code.size(), 8u);
  EXPECT_FALSE(code->device_code.empty());
  // A missing interval becomes 5 seconds, so a caller never polls without a pause; the default
  // matches the device grant standard.
  EXPECT_EQ(code->interval, 5);
}

TEST_F(DeviceAuthTest, DeviceAnswersThatFail) {
  struct Case {
    const char* name;
    json answer;
    ErrorKind kind;
    std::string error;  // whole text, or its start for JSON errors
  };
  // An empty user code is treated like a missing field, since there would be nothing to show the
  // user. HTTP refusals keep status, reason and body in their text, and an unreadable body is the
  // one case with the Json kind.
  const Case cases[] = {
      {"empty user code", {{"json", {{"user_code", ""}, {"device_code", "d"}}}}, ErrorKind::Message,
       "device code response missing fields"},
      {"no device code", {{"json", {{"user_code", "U"}}}}, ErrorKind::Message, "device code response missing fields"},
      {"refused", {{"status", 400}, {"body", R"({"status":400,"message":"invalid client"})"}}, ErrorKind::Message,
       R"(device 400 Bad Request: {"status":400,"message":"invalid client"})"},
      {"server error", {{"status", 503}, {"body", "down"}}, ErrorKind::Message, "device 503 Service Unavailable: down"},
      {"not JSON", {{"body", "<html>busy</html>"}}, ErrorKind::Json, "json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the route of the case before, so the order of the cases does not matter.
    fake_->route("POST", "/oauth2/device", c.answer);
    auto code = device();
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().kind(), c.kind);
    if (c.kind == ErrorKind::Json) {
      EXPECT_EQ(code.error().to_string().rfind(c.error, 0), 0u) << code.error();
    } else {
      EXPECT_EQ(code.error().to_string(), c.error);
    }
  }
}

TEST_F(DeviceAuthTest, UnreachableHostFailsBothRequestsWithHttpErrors) {
  qel_core::Endpoints ep = fake_->endpoints();
  // Just the OAuth base changes; the client and its CA file stay the same, so the closed port is
  // what fails.
  ep.oauth_base = "https://127.0.0.1:" + std::to_string(free_port());
  auto code = device(ep);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().kind(), ErrorKind::Http);
  EXPECT_EQ(code.error().to_string().rfind("http: ", 0), 0u) << code.error();
  // A host that cannot be reached is an error for the poll as well; reading it as "pending" would
  // hide it from the caller.
  auto token = poll(ep, "dev");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind(), ErrorKind::Http);
  EXPECT_EQ(token.error().to_string().rfind("http: ", 0), 0u) << token.error();
}

// "Pending" and "slow down" only mean "not yet"; the grant gives the token, once.
TEST_F(DeviceAuthTest, PollsThroughTheRefusalsToTheToken) {
  // The plan is used up one step per poll: four refusals for the loop below, then the grant for
  // the fifth.
  fake_->control("POST", "oauth/device", {{"device_code", "dev-5"},
                                          {"plan", {"pending", "slow_down", "pending", "slow_down", "success"}},
                                          {"token", "granted-token"}});
  // Comes before the polls, which use the code dev-5 that this request is given.
  ASSERT_TRUE(device());
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto r = poll("dev-5");
    ASSERT_TRUE(r) << r.error();
    // Two levels: r is true because the poll itself worked, and *r is empty because there is no
    // token yet.
    EXPECT_FALSE(*r);
  }
  auto r = poll("dev-5");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, "granted-token");

  const auto seen = fake_->requests("/oauth2/token");
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The grant type is a URN whose colons have to be percent-encoded in the form body.
  EXPECT_EQ(seen[0].body,
            "client_id=g3fk8ybm1pzr5cjh0xdw7lva4nqe2i&device_code=dev-5"
            "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  // The fake saw each refusal it was told to give.
  const json polls = fake_->control("GET", "oauth/devices")[0]["polls"];
  ASSERT_EQ(polls.size(), 5u);
  // Index 3 is the fourth step of the plan, the second "slow_down".
  EXPECT_EQ(polls[3]["step"], "slow_down");
}

// A denied or expired code is final, as the device grant defines them: the poll says which, so
// that nobody asks about a dead code again.
TEST_F(DeviceAuthTest, DeniedAndExpiredCodesAreFinal) {
  struct Case {
    const char* step;
    qel_core::gql::TokenEnd end;
    const char* error;
  };
  const Case cases[] = {
      {"denied", qel_core::gql::TokenEnd::Denied, "Authorization denied"},
      {"expired", qel_core::gql::TokenEnd::Expired, "Authorization code expired; request a new one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // The step stands twice because the code is polled twice, once through each of the two
    // functions.
    fake_->control("POST", "oauth/device", {{"device_code", "dev-end"}, {"plan", {c.step, c.step}}});
    ASSERT_TRUE(device());
    // The same refusal in two forms: this function reports the end as a successful answer with a
    // reason, while poll_device_token below turns it into an error with a text for the user.
    auto answer = rt_.run([&]() -> asio::awaitable<Result<qel_core::gql::TokenPoll>> {
      co_return co_await qel_core::gql::poll_device_token_answer(fake_->endpoints(), *http_, "dev-end");
    });
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->end, c.end);
    EXPECT_FALSE(answer->token);
    auto r = poll("dev-end");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // Neither a refusal without a known code nor the other refusals end anything; those that are
  // none of the grant's own answers are told apart by their status.
  struct Refusal {
    int status;
    json error;  // the body's "error", or null for a body that is not JSON
    int odd_status;
  };
  // Pending and slow_down belong to the grant and leave odd_status at 0. An unknown error code and
  // a 503 without JSON are just as little an end, but their status is passed on as 400 and 503.
  const Refusal refusals[] = {
      {400, "authorization_pending", 0}, {400, "slow_down", 0}, {400, "whatever_else", 400}, {503, nullptr, 503}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.error.dump());
    // The standing route answers for any device code, so no device request has to come first.
    fake_->route("POST", "/oauth2/token",
                 r.error.is_null() ? json{{"status", r.status}, {"body", "busy"}}
                                   : json{{"status", r.status}, {"json", {{"error", r.error}}}});
    auto answer = rt_.run([&]() -> asio::awaitable<Result<qel_core::gql::TokenPoll>> {
      co_return co_await qel_core::gql::poll_device_token_answer(fake_->endpoints(), *http_, "dev");
    });
    ASSERT_TRUE(answer) << answer.error();
    // Must stay None here: a caller that took a passing 503 for an end would throw away a code
    // that may still be granted.
    EXPECT_EQ(answer->end, qel_core::gql::TokenEnd::None);
    EXPECT_FALSE(answer->token);
    EXPECT_EQ(answer->odd_status, r.odd_status);
  }
}

TEST_F(DeviceAuthTest, TokenAnswersAreReadByStatusAndBody) {
  struct Case {
    const char* name;
    json answer;
    std::optional<std::string> token;  // nothing: pending
  };
  // For this function any refusal that does not end the code is pending, whatever its status or
  // body. A good answer without a text under access_token is pending as well, but an empty text
  // counts as a token.
  const Case cases[] = {
      {"400 with any error code", {{"status", 400}, {"json", {{"error", "whatever_else"}}}}, std::nullopt},
      {"401 without a body", {{"status", 401}}, std::nullopt},
      {"500 that is not JSON", {{"status", 500}, {"body", "<html>"}}, std::nullopt},
      {"200 with an empty object", {{"json", json::object()}}, std::nullopt},
      {"200 with a token that is not a text", {{"json", {{"access_token", 12}}}}, std::nullopt},
      {"200 with an array", {{"json", json::array()}}, std::nullopt},
      {"200 with an empty token", {{"json", {{"access_token", ""}}}}, std::string()},
      {"200 with a token", {{"json", {{"access_token", "abc"}, {"token_type", "bearer"}}}}, std::string("abc")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->route("POST", "/oauth2/token", c.answer);
    auto r = poll("dev");
    ASSERT_TRUE(r) << r.error();
    // Compares optionals, so an empty token and no token at all are different results.
    EXPECT_EQ(*r, c.token);
  }
}

TEST_F(DeviceAuthTest, TokenAnswersThatFail) {
  // An unreadable body on a good status is an error of the Http kind, while the device request
  // reports the same fault as Json. On a 500 the same sort of body is merely pending, as the cases
  // above show.
  fake_->route("POST", "/oauth2/token", {{"body", "not json"}});
  auto r = poll("dev");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Http);
  EXPECT_EQ(r.error().to_string().rfind("http: ", 0), 0u) << r.error();

  // A connection cut before the answer is an error too, so the caller can tell it from a code that
  // is still waiting.
  fake_->route("POST", "/oauth2/token", {{"reset", true}});
  r = poll("dev");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Http);
}

}  // namespace
