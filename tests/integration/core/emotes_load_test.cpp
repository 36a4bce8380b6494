// BTTV and 7TV loading against the fake emote services, with one source slow or broken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "async_runner.hpp"
#include "fake_service.hpp"
#include "shared_fake.hpp"
#include "qel_core/emotes/load.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qel_core::Result;
using qel_core::emotes::EmoteIndex;
using qel_core::http::HttpClient;

namespace {

// Checks the third-party emote load end to end: each test scripts the shared fake, runs one
// coroutine to its end on rt_, and then looks at the returned index, the reported failures or the
// requests the fake recorded. Modes and answers have to be set before the load they are meant for,
// because the load sends its requests at once. The room id 4242 has channel lists in the fake,
// while 999 is unknown there.
class EmotesLoad : public qel_test::SharedFakeTest {
protected:
  // The client trusts the fake through its CA file, which its https addresses need. A failed
  // creation throws, because the ASSERT macros can only return from a void function and this one
  // returns a client.
  HttpClient client() {
    qel_core::http::ClientOptions o;
    o.user_agent = "PlivonChat/0.1";
    o.ca_file = fake_->ca_file();
    auto c = HttpClient::create(rt_.executor(), o);
    if (!c) throw std::runtime_error(c.error().to_string());
    return *c;
  }

  // Tests that do not stall a source give the load room to spare, so a busy machine cannot push
  // a healthy source past its limit.
  EmoteIndex load(std::string room = "4242", std::chrono::milliseconds limit = 30s) {
    // The coroutine captures these locals and the parameters by reference. That holds because
    // run() returns only with the finished index, so they outlive it.
    auto c = client();
    auto ep = fake_->endpoints();
    return rt_.run([&]() -> asio::awaitable<EmoteIndex> {
      co_return co_await qel_core::emotes::load_third_party(c, room, ep, limit);
    }, 60s);
  }

  // The same 30000 ms delay goes out with whatever mode is named. It is far beyond the six seconds
  // the stall test allows, so a load that ends in time there ended by its own limit and not by a
  // late answer.
  void mode(const std::string& path, const std::string& m) {
    fake_->control("POST", "emotes/mode", {{"path", path}, {"mode", m}, {"delay_ms", 30000}});
  }

  // Its executor is the one the clients are created on, so clients must not be used after it is
  // gone.
  qel_test::AsyncRunner rt_;
};

}  // namespace

TEST_F(EmotesLoad, AllFourSourcesMergedInOrder) {
  auto idx = load();
  const std::string base = fake_->https_base();
  // The four sources are the global and the channel list of each of two services, so the Twitch
  // list stays empty here.
  EXPECT_TRUE(idx.twitch.empty());
  ASSERT_TRUE(idx.bttv.contains("catJAM"));
  EXPECT_EQ(idx.bttv.at("catJAM").url, base + "/emote/5f1b0186cf6d2144653d2970/2x.gif");
  EXPECT_EQ(idx.bttv.at("FeelsBadMan").id, "chan-ff");  // channel replaces global
  EXPECT_TRUE(idx.bttv.contains("PepePls"));            // shared emotes
  EXPECT_EQ(idx.seventv.at("EZ").id, "6100000000000000000000a2");  // channel set replaces global
  EXPECT_EQ(idx.seventv.at("Clap").url, "https://cdn.7tv.test/emote/60b0c36388e8246a4b120d7e/2x.webp");
  EXPECT_EQ(idx.lookup("LUL")->id, "60aea0a3229664e866eb1a81");  // 7TV first

  for (const char* path : {"/3/cached/emotes/global", "/3/cached/users/twitch/4242", "/v3/emote-sets/global",
                           "/v3/users/twitch/4242"}) {
    // Exactly one request per source: a retry or a double fetch would show as 2. The assertion
    // also guards reqs[0] below.
    auto reqs = fake_->requests(std::string_view(path));
    ASSERT_EQ(reqs.size(), 1u) << path;
    EXPECT_EQ(reqs[0].header("User-Agent"), "PlivonChat/0.1");
    EXPECT_EQ(reqs[0].method, "GET");
  }
}

TEST_F(EmotesLoad, StalledProviderCostsAboutThreeSeconds) {
  (void)load();  // warm the fake up, so only the stalled source is late
  mode("/v3/emote-sets/global", "slow");
  const auto start = std::chrono::steady_clock::now();
  auto idx = load("4242", std::chrono::seconds(qel_core::emotes::kThirdPartyLimitSeconds));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the load really waited for the stalled source, with 100 ms to spare
  // below three seconds. The upper one leaves room for a busy machine and is still far from the
  // fake's 30 s delay.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 6s);
  EXPECT_FALSE(idx.seventv.contains("Clap"));       // from the stalled global set
  EXPECT_TRUE(idx.seventv.contains("peepoHappy"));  // the channel set still came
  EXPECT_TRUE(idx.bttv.contains("catJAM"));
  EXPECT_TRUE(idx.bttv.contains("blobDance"));
}

TEST_F(EmotesLoad, BrokenAndFailingSourcesAreLeftOut) {
  // Both BTTV lists fail, each in its own way: "broken" gives a body that does not parse, "error"
  // a status 500. The BTTV half ends up empty while both 7TV lists stay.
  mode("/3/cached/users/twitch/4242", "broken");
  mode("/3/cached/emotes/global", "error");
  auto idx = load();
  EXPECT_TRUE(idx.bttv.empty());
  EXPECT_TRUE(idx.seventv.contains("Clap"));
  EXPECT_TRUE(idx.seventv.contains("peepoHappy"));
}

// Each list left out is named with its error, for the worker's log; a channel the services do
// not know (their 404) has no emotes there, which is no failure.
TEST_F(EmotesLoad, EachSourceLeftOutIsNamedWithItsError) {
  const auto failures_of = [&](const std::string& room) {
    // A fresh list for each call, filled through the pointer given to the load, so failures of an
    // earlier call cannot leak into the next comparison.
    std::vector<std::string> failures;
    auto c = client();
    auto ep = fake_->endpoints();
    (void)rt_.run([&]() -> asio::awaitable<EmoteIndex> {
      co_return co_await qel_core::emotes::load_third_party(c, room, ep, 30s, &failures);
    }, 60s);
    return failures;
  };
  // These two calls must come before the modes below are set, since they show that a healthy load
  // and an unknown room both report nothing.
  EXPECT_EQ(failures_of("4242"), std::vector<std::string>{});
  EXPECT_EQ(failures_of("999"), std::vector<std::string>{}) << "the services' not-found answers";

  mode("/3/cached/emotes/global", "error");
  mode("/v3/users/twitch/4242", "broken");
  const auto failures = failures_of("4242");
  ASSERT_EQ(failures.size(), 2u);
  // The first text is compared whole, as status and address are known. The second ends in the JSON
  // parser's own words, so only its beginning is checked. The BTTV entry comes before the 7TV one.
  EXPECT_EQ(failures[0], "bttv global: http: status 500 Internal Server Error for " + fake_->https_base() +
                             "/3/cached/emotes/global");
  EXPECT_TRUE(failures[1].starts_with("7tv channel: json: ")) << failures[1];
}

TEST_F(EmotesLoad, UnknownChannelKeepsGlobals) {
  // blobDance and peepoHappy come from the channel lists of 4242, so they are missing for 999,
  // while the names from the global lists remain.
  auto idx = load("999");
  EXPECT_TRUE(idx.bttv.contains("catJAM"));
  EXPECT_FALSE(idx.bttv.contains("blobDance"));
  EXPECT_TRUE(idx.seventv.contains("Clap"));
  EXPECT_FALSE(idx.seventv.contains("peepoHappy"));
}

TEST_F(EmotesLoad, RoomIdIsPercentEncodedInThePath) {
  (void)load("1/../x y");
  auto reqs = fake_->requests();
  // Without this flag the test would pass when no request matched and the check in the loop never
  // ran.
  bool seen = false;
  for (const auto& r : reqs) {
    if (r.path.starts_with("/3/cached/users/twitch/")) {
      // A raw slash would add path segments, so it must become %2F and the blank %20. The dots are
      // allowed in a segment and stay as they are.
      EXPECT_EQ(r.target, "/3/cached/users/twitch/1%2F..%2Fx%20y");
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(EmotesLoad, FetchJsonErrors) {
  auto c = client();
  fake_->answer("GET", "/status", 404, R"({"message":"nope"})");
  fake_->answer("GET", "/bad", 200, "{\n  \"a\": [1,\n  }");
  fake_->route("GET", "/latin1", {{"body_b64", "eyJuYW1lIjoiY2Fm6SJ9"}});  // {"name":"caf\xE9"}: not UTF-8
  auto status = rt_.run([&]() -> asio::awaitable<Result<nlohmann::json>> {
    co_return co_await qel_core::emotes::fetch_json(c, fake_->https_base() + "/status");
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), qel_core::error::ErrorKind::Http);
  auto bad = rt_.run([&]() -> asio::awaitable<Result<nlohmann::json>> {
    co_return co_await qel_core::emotes::fetch_json(c, fake_->https_base() + "/bad");
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), qel_core::error::ErrorKind::Json);
  EXPECT_NE(bad.error().to_string().find("line 3"), std::string::npos) << bad.error();
  auto lossy = rt_.run([&]() -> asio::awaitable<Result<nlohmann::json>> {
    co_return co_await qel_core::emotes::fetch_json(c, fake_->https_base() + "/latin1");
  });
  ASSERT_TRUE(lossy) << lossy.error();
  // The single byte E9 does not fail the parse: it is replaced by U+FFFD, which is EF BF BD in
  // UTF-8.
  EXPECT_EQ((*lossy)["name"], "caf\xEF\xBF\xBD");

  // The answer comes after 5000 ms, later than the limit given to fetch_json_timeout, and the
  // error then names the address asked for.
  fake_->route("GET", "/slow", {{"delay_ms", 5000}, {"body", "{}"}});
  const std::string slow_url = fake_->https_base() + "/slow";
  auto late = rt_.run([&]() -> asio::awaitable<Result<nlohmann::json>> {
    co_return co_await qel_core::emotes::fetch_json_timeout(c, slow_url, 1);
  });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "timeout fetching " + slow_url);
}
