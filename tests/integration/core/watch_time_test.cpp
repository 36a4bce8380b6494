// Watch-time reports against the fake service: the channel page, its settings script and the
// telemetry endpoint, with what each request carries and every failure text.
#include <gtest/gtest.h>

#include <boost/beast/core/detail/base64.hpp>

#include "async_runner.hpp"
#include "fake_service.hpp"
#include "shared_fake.hpp"
#include "qel_core/gql/transport.hpp"
#include "qel_core/gql/watch_time.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using qel_core::Result;
namespace gql = qel_core::gql;

namespace {

// Covers the two halves of a watch-time report separately: lookup() finds the telemetry address by
// way of the channel page and the script it names, and report() posts to an address given by the
// test. The halves share only the runner and the fake, so a broken lookup does not fail the report
// tests. Pages are scripted with links built from base(), which leads the second request of a
// lookup back to the fake.
class WatchTimeOps : public qel_test::SharedFakeTest {
protected:
  std::string base() const { return fake_->https_base(); }

  Result<std::string> lookup(std::string login = "foo") {
    auto ep = fake_->endpoints();
    return rt_.run([&]() -> asio::awaitable<Result<std::string>> {
      co_return co_await gql::fetch_spade_url(ep, login, 5s);
    });
  }

  // The four ids differ from one another, so a mix-up of user, channel, login and broadcast would
  // show in the decoded report.
  Result<void> report(const std::string& url) {
    auto ep = fake_->endpoints();
    return rt_.run([&]() -> asio::awaitable<Result<void>> {
      co_return co_await gql::send_minute_watched(ep, url, "u1", "c2", "foo", "b3", 5s);
    });
  }

  qel_test::AsyncRunner rt_;
};

std::string b64_decode(const std::string& in) {
  // decoded_size is an upper bound, so the buffer is made that large first and cut to the count
  // that decode returns. For "YQ==" it reserves 3 bytes and keeps 1.
  std::string out(boost::beast::detail::base64::decoded_size(in.size()), '\0');
  out.resize(boost::beast::detail::base64::decode(out.data(), in.data(), in.size()).first);
  return out;
}

}  // namespace

TEST_F(WatchTimeOps, FindsTheAddressThroughThePageAndItsSettings) {
  fake_->answer("GET", "/foo", 200,
                "<html><script src=\"" + base() + "/config/settings.5b1e.js\"></script></html>");
  fake_->answer("GET", "/config/settings.5b1e.js", 200,
                R"(window.__s={"a":"b","spade_url":"https://spade.test/track?x=1\u0026y=2","c":3};)");
  auto url = lookup();
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "https://spade.test/track?x=1&y=2");

  // The browser's user agent and nothing of the viewer's: no token, no client id.
  for (const char* path : {"/foo", "/config/settings.5b1e.js"}) {
    auto reqs = fake_->requests(std::string_view(path));
    ASSERT_EQ(reqs.size(), 1u) << path;
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].header("User-Agent"), std::string(gql::BROWSER_UA)) << path;
    // No header at all is what counts here; one with an empty value would still fail the check.
    EXPECT_FALSE(reqs[0].header("Authorization")) << path;
    EXPECT_FALSE(reqs[0].header("Client-Id")) << path;
  }
}

TEST_F(WatchTimeOps, LookupFailures) {
  // An empty error means that the lookup succeeds, and the loop below then expects the address
  // from the last row.
  struct Case {
    const char* what;
    int page_status;
    std::string page;
    std::string settings;
    std::string error;
  };
  // The second row does hold a spade_url, but with a space after the colon, and is expected to
  // fail: the member is only found in its compact form. An empty value gives the same error as a
  // missing one.
  const std::vector<Case> cases = {
      {"error page without the script", 404, "<h1>Not here</h1>", "", "spade: no settings url"},
      {"script without the member", 200, "\"" + base() + "/config/settings.js\"", R"({"spade_url": "x"})",
       "spade: no spade_url"},
      {"script with an empty member", 200, "\"" + base() + "/config/settings.js\"", R"({"spade_url":""})",
       "spade: no spade_url"},
      // Any status: an error page that names the script still leads to it.
      {"error page with the script", 500, "\"" + base() + "/config/settings.js\"", R"({"spade_url":"https://s.test/"})",
       ""},
  };
  for (const auto& c : cases) {
    // Drops the previous case's answers and records. It has to come before the new answers, or it
    // would take them away too.
    fake_->reset();
    fake_->answer("GET", "/foo", c.page_status, c.page);
    fake_->answer("GET", "/config/settings.js", 200, c.settings);
    auto url = lookup();
    if (c.error.empty()) {
      ASSERT_TRUE(url) << c.what << ": " << url.error();
      EXPECT_EQ(*url, "https://s.test/") << c.what;
    } else {
      ASSERT_FALSE(url) << c.what;
      EXPECT_EQ(url.error().to_string(), c.error) << c.what;
    }
  }

  // The website does not answer at all: the transport's error.
  fake_->reset();
  // The connection is cut without a status. That sets it apart from the 404 and 500 pages above,
  // which are still read for a script.
  fake_->route("GET", "/foo", {{"reset", true}});
  auto cut = lookup();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), qel_core::error::ErrorKind::Http) << cut.error();
}

TEST_F(WatchTimeOps, ReportIsOneBase64FormField) {
  // An empty 204 is enough for success; nothing is read from the answer.
  fake_->answer("POST", "/spade", 204, "");
  auto sent = report(base() + "/spade?x=1&y=2");
  ASSERT_TRUE(sent) << sent.error();

  auto reqs = fake_->requests(std::string_view("/spade"));
  ASSERT_EQ(reqs.size(), 1u);
  // The address keeps its own query, and the report travels only in the body.
  EXPECT_EQ(reqs[0].query, "x=1&y=2");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].header("User-Agent"), std::string(gql::BROWSER_UA));
  EXPECT_FALSE(reqs[0].header("Authorization"));
  const std::string& body = reqs[0].body;
  ASSERT_TRUE(body.starts_with("data=")) << body;
  // Skips the five characters of "data=".
  const std::string encoded = body.substr(5);
  // Form encoding would turn a padding = into %3D and break this equality.
  EXPECT_EQ(encoded, gql::b64(gql::minute_watched_json("u1", "c2", "foo", "b3").dump())) << "sent as it comes";
  // The check above uses the library's own builder on both sides. This one spells the report out,
  // so a change in the builder itself is noticed.
  EXPECT_EQ(json::parse(b64_decode(encoded)),
            json::parse(R"([{"event":"minute-watched","properties":{"broadcast_id":"b3","channel":"foo",)"
                        R"("channel_id":"c2","live":true,"player":"site","user_id":"u1"}}])"));
}

TEST_F(WatchTimeOps, ReportFailures) {
  fake_->answer("POST", "/spade", 404, "nope");
  auto refused = report(base() + "/spade");
  ASSERT_FALSE(refused);
  // Only status and reason are given. The body "nope" is left out, unlike in the GraphQL errors,
  // which quote it.
  EXPECT_EQ(refused.error().to_string(), "spade 404 Not Found");

  fake_->answer("POST", "/spade", 400, "");
  auto bad = report(base() + "/spade");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "spade 400 Bad Request");

  // An address that is no web address fails without a request.
  auto odd = report("file:///etc/passwd");
  ASSERT_FALSE(odd);
  // The same kind as a failed connection, so a caller handles a bad address and an unreachable
  // host alike.
  EXPECT_EQ(odd.error().kind(), qel_core::error::ErrorKind::Http);
}
