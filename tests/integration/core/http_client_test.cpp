// HttpClient against the loopback fake service over real sockets (HTTP and HTTPS).
// GCC 12 reports null dereferences inside inlined Asio code that cannot happen.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "async_runner.hpp"
#include "fake_service.hpp"
#include "shared_fake.hpp"
#include "qel_core/http/client.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qel_core::Result;
using qel_core::http::ClientOptions;
using qel_core::http::HttpClient;
using qel_core::http::Request;
using qel_core::http::Response;
using qel_core::http::ResponseStream;

namespace {

// Fixture for the tests below. A test registers routes on `fake_`, builds a client that trusts the
// fake's CA, runs requests through `rt_` until they finish, then checks both the returned result
// and what the fake logged. Checking both ends matters: a result alone cannot show which headers
// went out or that nothing was sent.
class HttpClientTest : public qel_test::SharedFakeTest {
protected:
  // Fills in the fake's CA only when the caller left `ca_file` empty, so a test can still pass its
  // own. A failed creation throws because the ASSERT macros return void and cannot be used in a
  // function that returns a value.
  HttpClient client(ClientOptions o = ClientOptions()) {
    if (o.ca_file.empty()) o.ca_file = fake_->ca_file();
    auto c = HttpClient::create(rt_.executor(), std::move(o));
    if (!c) throw std::runtime_error(c.error().to_string());
    return *c;
  }
  // The path is appended as is, so it must start with a slash and already be percent-encoded.
  std::string url(std::string_view path) const { return fake_->https_base() + std::string(path); }

  // Blocking wrapper for the synchronous tests. Capturing by reference works because `run` hands
  // back the coroutine's result, so `u` and `h` outlive the request.
  Result<Response> get(HttpClient& c, std::string u, qel_core::http::Headers h = {}) {
    return rt_.run([&]() -> asio::awaitable<Result<Response>> { co_return co_await c.get(u, h); });
  }

  // A client is created on this runner's executor. Clients local to a test body are destroyed
  // before the fixture, and so before the runner.
  qel_test::AsyncRunner rt_;
};

using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// libcurl says "Operation timed out ..." or, when the limit hits during the TLS handshake of a
// busy machine, "SSL connection timeout".
bool is_timeout(const qel_core::Error& e) {
  // Both spellings are needed, since "timed out" does not contain "timeout". The kind is checked
  // too, so an error from another area with similar words does not count.
  auto t = e.to_string();
  return e.kind() == qel_core::error::ErrorKind::Http &&
         (t.find("timed out") != std::string::npos || t.find("timeout") != std::string::npos);
}

ClientOptions with_agent(std::string ua) {
  ClientOptions o;
  o.user_agent = std::move(ua);
  return o;
}
ClientOptions with_timeout(std::chrono::milliseconds t) {
  ClientOptions o;
  o.timeout = t;
  return o;
}
// Leaves the method at its default, which has to be GET for the streaming routes below to match.
Request get_of(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST_F(HttpClientTest, GetSendsHeadersInOrderAndReadsStatusHeadersAndBody) {
  // The two headers are deliberately not in alphabetical order, so a client that kept them in a
  // sorted map would fail the order check below.
  fake_->answer("GET", "/things", 203, "hello body", {{"X-Second", "b"}, {"X-First", "a"}});
  auto c = client(with_agent("PlivonChat/0.1"));
  // The query is already encoded and must arrive byte for byte. Encoding it again would turn %20
  // into %2520, and decoding it would put a raw blank in the request line.
  auto r = get(c, url("/things?a=%20b&c=%F0%9F%98%80"),
               {{"Client-Id", "abc"}, {"Authorization", "Bearer "}, {"x-lower", "v"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 203);
  EXPECT_EQ(r->body, "hello body");
  // The header was sent as "X-Second", so this lookup also shows that names match regardless of
  // case.
  EXPECT_EQ(r->header("x-second"), "b");
  // Response headers keep the wire order.
  std::vector<std::string> names;
  for (auto& h : r->headers) names.push_back(h.first);
  // At least two, not exactly two: the server may add headers of its own after these.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "X-Second");
  EXPECT_EQ(names[1], "X-First");

  auto log = fake_->requests("/things");
  ASSERT_EQ(log.size(), 1u);
  const auto& q = log[0];
  EXPECT_EQ(q.scheme, "https");
  EXPECT_EQ(q.method, "GET");
  EXPECT_EQ(q.query, "a=%20b&c=%F0%9F%98%80");
  EXPECT_EQ(q.header("User-Agent"), "PlivonChat/0.1");
  // "Bearer " goes out as is; an HTTP parser drops the blank at the end of a field value.
  EXPECT_EQ(q.header("Authorization"), "Bearer");
  // Our headers come after the client's own, in the order given and with their case kept.
  auto hn = q.header_names();
  std::vector<std::string> tail(hn.end() - 3, hn.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Client-Id", "Authorization", "x-lower"}));
  EXPECT_FALSE(q.header("Expect"));
}

TEST_F(HttpClientTest, EmptyHeaderValueIsSent) {
  fake_->answer("GET", "/empty", 200, "");
  auto c = client();
  // libcurl reads a header line with nothing after the colon as an order to remove that header, so
  // an empty value needs special handling to go out. If it were dropped, the lookup below would
  // find nothing, which is not equal to "".
  auto r = get(c, url("/empty"), {{"Client-Id", ""}});
  ASSERT_TRUE(r) << r.error();
  auto log = fake_->requests("/empty");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("Client-Id"), "");
}

// A header value from the settings or a token that holds a line end would add headers of its
// own choosing to the request; such a request is refused whole and nothing reaches the peer.
TEST_F(HttpClientTest, HeadersWithLineBreaksOrNulAreRefusedBeforeAnythingIsSent) {
  // Both methods get a working route, so a request that slipped through would be answered with 200
  // and logged, and the checks below would notice it.
  fake_->answer("GET", "/h", 200, "");
  fake_->answer("POST", "/h", 200, "");
  struct Case {
    const char* name;
    std::string header_name, header_value;
  };
  // The strings with a NUL are built with an explicit length, because construction from a plain
  // literal stops at the first NUL and the case would test a harmless "ab" or "X-".
  const Case cases[] = {
      {"crlf in a value", "Client-Id", "abc\r\nX-Injected: 1"},
      {"lf in a value", "Authorization", "Bearer t\nX-Injected: 1"},
      {"cr in a value", "Client-Id", "abc\rX"},
      {"nul in a value", "Client-Id", std::string("ab\0c", 4)},
      {"crlf in a name", "X-A\r\nX-Injected", "1"},
      {"nul in a name", std::string("X-\0A", 4), "1"},
      {"line break at the end", "Client-Id", "abc\n"},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The bad header follows a good one, so this also shows that one bad header stops the whole
    // request rather than just being left out.
    auto r = get(c, url("/h"), {{"Accept-Language", "en"}, {k.header_name, k.header_value}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), qel_core::error::ErrorKind::Http);
    EXPECT_NE(r.error().to_string().find("not sent"), std::string::npos) << r.error();
    // The value may be a secret: the error names the header, never its value.
    EXPECT_EQ(r.error().to_string().find("abc"), std::string::npos) << r.error();
    // The POST path must refuse the same headers, not only `get`.
    const qel_core::http::Headers bad{{k.header_name, k.header_value}};
    const std::string target = url("/h");
    auto posted = rt_.run([&]() -> asio::awaitable<Result<Response>> {
      co_return co_await c.post_json(target, bad, nlohmann::json::object());
    });
    EXPECT_FALSE(posted);
  }
  // Asked without a path, so it covers everything the fake logged: seven cases with two calls
  // each, and none arrived.
  EXPECT_TRUE(fake_->requests().empty());
  // The refusal names a bad value's header.
  auto named = get(c, url("/h"), {{"Client-Id", "a\r\nb"}});
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().to_string().find("Client-Id"), std::string::npos) << named.error();
  // Tabs and other text stay allowed.
  auto fine = get(c, url("/h"), {{"X-Tab", "a\tb"}, {"X-Text", "Bearer ключ"}});
  ASSERT_TRUE(fine) << fine.error();
  // Only the last request was sent; the count would be higher if any refused one had got out.
  EXPECT_EQ(fake_->requests().size(), 1u);
}

TEST_F(HttpClientTest, PostJsonAndFormBodies) {
  fake_->answer("POST", "/gql", 200, R"({"ok":true})");
  fake_->answer("POST", "/oauth2/token", 200, "{}");
  auto c = client();
  // Built outside the coroutine: GCC 12 miscompiles braced lists of literals inside one.
  qel_core::http::Headers hs = {{"Client-Id", "x"}};
  nlohmann::json doc = {{"b", 2}, {"a", "é"}};
  std::vector<std::pair<std::string, std::string>> form = {{"client_id", "a b"}, {"scope", "chat:read+x/y"}};
  auto pair = rt_.run([&]() -> asio::awaitable<std::pair<Result<Response>, Result<Response>>> {
    auto a = co_await c.post_json(url("/gql"), hs, doc);
    auto b = co_await c.post_form(url("/oauth2/token"), {}, form);
    co_return std::pair<Result<Response>, Result<Response>>(std::move(a), std::move(b));
  });
  ASSERT_TRUE(pair.first) << pair.first.error();
  ASSERT_TRUE(pair.second) << pair.second.error();
  EXPECT_EQ(pair.first->text(), R"({"ok":true})");

  auto j = fake_->requests("/gql");
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].body, R"({"a":"é","b":2})");
  EXPECT_EQ(j[0].header("Content-Type"), "application/json");
  auto names = j[0].header_names();
  auto cid = std::find(names.begin(), names.end(), "Client-Id");
  auto ct = std::find(names.begin(), names.end(), "Content-Type");
  // The caller's headers precede the content type the client adds. Had Client-Id been missing,
  // `find` would return the end and this would fail.
  EXPECT_LT(cid, ct);

  auto f = fake_->requests("/oauth2/token");
  ASSERT_EQ(f.size(), 1u);
  // Form encoding writes a blank as "+", so a real plus must become %2B or the receiver would read
  // it as a blank. Thus "chat:read+x/y" becomes "chat%3Aread%2Bx%2Fy".
  EXPECT_EQ(f[0].body, "client_id=a+b&scope=chat%3Aread%2Bx%2Fy");
  EXPECT_EQ(f[0].header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(HttpClientTest, ErrorStatusIsAnAnswerNotAFailure) {
  fake_->answer("GET", "/missing", 404, "nope");
  auto c = client();
  auto r = get(c, url("/missing"));
  // The Result holds an error only when no complete answer was obtained. Callers that care about
  // the status must check `is_success()` themselves.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 404);
  EXPECT_FALSE(r->is_success());
  EXPECT_EQ(r->body, "nope");
}

TEST_F(HttpClientTest, RedirectIsNotFollowedByDefault) {
  fake_->answer("GET", "/moved", 302, "", {{"Location", fake_->https_base("localhost") + "/elsewhere"}});
  // The target has a working route, so a followed redirect would show up as status 200 and as a
  // logged request.
  fake_->answer("GET", "/elsewhere", 200, "there");
  auto c = client();
  auto r = get(c, url("/moved"), {{"Authorization", "Bearer secret"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 302);
  EXPECT_TRUE(fake_->requests("/elsewhere").empty());
}

TEST_F(HttpClientTest, FollowedRedirectToAnotherHostDropsTheToken) {
  // The token is dropped because the host name changes, so the base address that `url()` uses must
  // not be "localhost" itself, or this would be a redirect within one host.
  fake_->answer("GET", "/moved", 302, "", {{"Location", fake_->https_base("localhost") + "/elsewhere"}});
  fake_->answer("GET", "/elsewhere", 200, "there");
  ClientOptions o;
  o.follow_redirects = true;
  auto c = client(o);
  auto r = get(c, url("/moved"), {{"Authorization", "Bearer secret"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "there");
  auto log = fake_->requests("/elsewhere");
  ASSERT_EQ(log.size(), 1u);
  // The redirected request did arrive, as the log size shows, but without the header.
  EXPECT_FALSE(log[0].header("Authorization"));
}

TEST_F(HttpClientTest, ResetConnectionIsAnHttpError) {
  fake_->route("GET", "/reset", {{"reset", true}});
  auto c = client();
  auto r = get(c, url("/reset"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), qel_core::error::ErrorKind::Http);
  // `rfind` with position 0 can match only at the start, so this means "begins with". Other tests
  // here use the same idiom.
  EXPECT_EQ(r.error().to_string().rfind("http: ", 0), 0u) << r.error();
}

TEST_F(HttpClientTest, WholeRequestTimeLimit) {
  fake_->route("GET", "/slow", {{"delay_ms", 3000}, {"body", "late"}});
  auto c = client(with_timeout(300ms));
  auto start = std::chrono::steady_clock::now();
  auto r = get(c, url("/slow"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_timeout(r.error())) << r.error();
  // The fake answers after 3000 ms, so finishing within 2500 ms proves the client gave up by
  // itself. The wide gap above the 300 ms limit allows for a busy machine.
  EXPECT_LT(took, 2500ms);
}

TEST_F(HttpClientTest, PerRequestTimeLimitOverridesTheClients) {
  fake_->route("GET", "/slow", {{"delay_ms", 3000}, {"body", "late"}});
  auto c = client(with_timeout(60s));
  auto r = rt_.run([&]() -> asio::awaitable<Result<Response>> {
    Request q;
    q.url = url("/slow");
    // With only the client's 60 s limit, the answer would arrive after 3 s and the call would
    // succeed. A timeout therefore shows that the 200 ms took effect.
    q.timeout = 200ms;
    co_return co_await c.send(std::move(q));
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_timeout(r.error())) << r.error();
}

TEST_F(HttpClientTest, UntrustedCertificateFailsWithoutTheTestCa) {
  fake_->answer("GET", "/x", 200, "x");
  auto made = HttpClient::create(rt_.executor(), ClientOptions());  // system store only
  ASSERT_TRUE(made);
  auto c = *made;
  auto r = get(c, url("/x"));
  ASSERT_FALSE(r);
  // The handshake fails before any HTTP is sent, so the headers of a request never reach a peer
  // that could not prove its identity.
  EXPECT_TRUE(fake_->requests("/x").empty());
}

TEST_F(HttpClientTest, CertificateNameIsChecked) {
  fake_->answer("GET", "/x", 200, "x");
  auto c = client();
  // "localhost" and "127.0.0.1" are on the certificate; another name for the same address is not.
  auto ok = get(c, fake_->https_base("localhost") + "/x");
  ASSERT_TRUE(ok) << ok.error();
  auto bad = get(c, fake_->https_base("127.0.0.2") + "/x");
  ASSERT_FALSE(bad);
}

// Bytes this process has read through read() and its kind so far, files and sockets alike.
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  // The file consists of pairs such as "rchar: 12345", so each round takes one name with its colon
  // and one number.
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// Reading the system certificate bundle costs about 20 ms of CPU with OpenSSL 3; a client that
// read it again for every new connection paid that for each host it reconnected to, and the
// program makes a client of its own for every GQL request.
TEST_F(HttpClientTest, NewConnectionsAndClientsDoNotReadTheSystemCertificatesAgain) {
  // `cainfo` is the CA bundle path built into libcurl and may be null. The size is then 0 and the
  // test skips.
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  std::error_code ec;
  const auto bundle = v->cainfo ? std::filesystem::file_size(v->cainfo, ec) : 0;
  if (bundle < 64 * 1024) GTEST_SKIP() << "no system certificate bundle to measure by";
  // Closing after each answer forces a new connection and TLS handshake per request. With reuse
  // there would be nothing to measure.
  fake_->answer("GET", "/closing", 200, "x", {{"Connection", "close"}});
  auto c = client();
  auto warm = get(c, url("/closing"));  // the first connection may read the bundle
  ASSERT_TRUE(warm) << warm.error();

  const std::uint64_t before = bytes_read_so_far();
  constexpr int kConnections = 8, kClients = 4;
  for (int i = 0; i < kConnections; ++i) {
    auto r = get(c, url("/closing"));
    ASSERT_TRUE(r) << r.error();
  }
  // New clients are measured as well, because a cache held inside a single client would pass the
  // loop above and still read the bundle again here.
  for (int i = 0; i < kClients; ++i) {
    auto fresh = client();
    auto r = get(fresh, url("/closing"));
    ASSERT_TRUE(r) << r.error();
  }
  const std::uint64_t read = bytes_read_so_far() - before;
  std::set<int> ports;
  // Each connection has its own source port, so 13 different ports (1 + 8 + 4) mean that nothing
  // was reused. This is an ASSERT because the byte count says nothing otherwise.
  for (auto& q : fake_->requests("/closing")) ports.insert(q.remote_port);
  ASSERT_EQ(ports.size(), static_cast<std::size_t>(1 + kConnections + kClients))
      << "every answer should have closed its connection";
  // Each connection reads its handshake and answer, a few kilobytes, and the test CA file.
  EXPECT_LT(read, bundle) << kConnections << " connections and " << kClients << " clients read " << read
                          << " bytes; the system bundle is " << bundle;
}

TEST_F(HttpClientTest, UnreadableCaFileFailsAtCreation) {
  ClientOptions o;
  // A bad path has to be reported by `create`, not by the first request that needs the file.
  o.ca_file = "/nonexistent/ca.pem";
  auto made = HttpClient::create(rt_.executor(), o);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().to_string().rfind("http: cannot read CA file", 0), 0u) << made.error();
}

TEST_F(HttpClientTest, InvalidUrlFailsClearly) {
  auto c = client();
  for (std::string u : {"not a url", "ftp://127.0.0.1/x", ""}) {
    auto r = get(c, u);
    ASSERT_FALSE(r) << u;
    EXPECT_EQ(r.error().kind(), qel_core::error::ErrorKind::Http);
  }
}

TEST_F(HttpClientTest, ConcurrentRequestsFromManyCoroutinesReuseConnections) {
  fake_->answer("GET", "/n", 200, "ok");
  ClientOptions o;
  // Must be at least `kPerBatch`. With a smaller pool some of the ten connections would be closed
  // after each batch, later batches would open new ones, and the port count would pass the limit
  // checked at the end.
  o.max_idle_per_host = 20;
  auto c = client(o);
  constexpr int kBatches = 4, kPerBatch = 10;
  auto bodies = rt_.run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int b = 0; b < kBatches; ++b) {
      auto ex = co_await asio::this_coro::executor;
      // Each slot is an optional, so it can exist before there is a Result to put in it. The
      // pointer is shared because the detached coroutine and this list both hold on to it.
      std::vector<std::shared_ptr<std::optional<Result<Response>>>> slots;
      // Room for one message per request, so no sender has to wait for the receiver.
      auto finished = std::make_shared<Done>(ex, kPerBatch);
      for (int i = 0; i < kPerBatch; ++i) {
        auto slot = std::make_shared<std::optional<Result<Response>>>();
        slots.push_back(slot);
        // `slot`, `finished` and `i` are captured by value, since they change or go out of scope
        // with each turn of the loop. `co_spawn` keeps the lambda alive while its coroutine runs.
        asio::co_spawn(
            ex,
            [&, slot, finished, i]() -> asio::awaitable<void> {
              slot->emplace(co_await c.get(url("/n?i=" + std::to_string(i))));
              co_await finished->async_send(boost::system::error_code{}, asio::use_awaitable);
            },
            asio::detached);
      }
      // Waits for the whole batch. Each coroutine fills its slot before it sends, so every slot is
      // filled once ten messages are in, and the next batch starts only when these requests are
      // over.
      for (int i = 0; i < kPerBatch; ++i) co_await finished->async_receive(asio::use_awaitable);
      // `**s` is the Result inside the optional. An empty slot or an error becomes "failed", which
      // the comparison with "ok" below reports.
      for (auto& s : slots) out.push_back(s->has_value() && **s ? (**s)->body : std::string("failed"));
    }
    co_return out;
  });
  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kBatches * kPerBatch));
  for (auto& b : bodies) EXPECT_EQ(b, "ok");
  auto log = fake_->requests("/n");
  ASSERT_EQ(log.size(), bodies.size());
  std::set<int> ports;
  for (auto& q : log) ports.insert(q.remote_port);
  // Later batches ride on the connections of the first one (the idle pool holds 20).
  EXPECT_LE(ports.size(), static_cast<std::size_t>(kPerBatch));
}

TEST_F(HttpClientTest, CancelledRequestCompletesAndLeavesTheClientUsable) {
  using namespace asio::experimental::awaitable_operators;
  fake_->route("GET", "/slow", {{"delay_ms", 3000}, {"body", "late"}});
  fake_->answer("GET", "/fast", 200, "fast");
  auto c = client();
  auto r = rt_.run([&]() -> asio::awaitable<Result<Response>> {
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    // `||` finishes with whichever side completes first and cancels the other, then waits for the
    // cancelled one to end. The request must therefore react to cancellation and complete, or this
    // line would not return.
    auto which = co_await (c.get(url("/slow")) || t.async_wait(asio::use_awaitable));
    // Index 1 is the timer, which fires at 100 ms, long before the 3000 ms answer.
    EXPECT_EQ(which.index(), 1u);
    co_return co_await c.get(url("/fast"));
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "fast");
}

TEST_F(HttpClientTest, ClientDroppedRightAfterACallIsFine) {
  fake_->answer("GET", "/once", 200, "one");
  auto r = rt_.run([&]() -> asio::awaitable<Result<Response>> {
    ClientOptions o;
    o.ca_file = fake_->ca_file();
    // The client lives only in this coroutine's frame and is destroyed as soon as the answer is
    // in, so its teardown must cope with a request that has only just ended.
    auto made = HttpClient::create(co_await asio::this_coro::executor, o);
    if (!made) co_return std::move(made).error();
    co_return co_await made->get(url("/once"));
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "one");
}

// ---- streaming ---------------------------------------------------------------------------

TEST_F(HttpClientTest, StreamDeliversPiecesAsTheyArrive) {
  fake_->route("GET", "/chunks", {{"chunks", {"first,", "second,", "third"}}, {"chunk_delay_ms", 150},
                                  {"headers", {{"Content-Type", "video/mp2t"}}}});
  auto c = client();
  auto pieces = rt_.run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    // `open` completes once the status and headers are in; the body is then fetched piece by piece
    // with `next`.
    auto s = co_await c.open(get_of(url("/chunks")));
    if (!s) {
      // The ASSERT macros use a plain `return`, which a coroutine does not allow, so failures are
      // recorded with ADD_FAILURE and the exit is written out.
      ADD_FAILURE() << s.error();
      co_return out;
    }
    EXPECT_EQ(s->status(), 200);
    EXPECT_EQ(s->header("content-type"), "video/mp2t");
    for (;;) {
      // `next` has three outcomes: an error, an empty optional at the regular end of the body, or
      // a piece of data. The error must be tested first, since only a good Result can be
      // dereferenced.
      auto p = co_await s->next();
      if (!p) {
        ADD_FAILURE() << p.error();
        break;
      }
      if (!*p) break;
      out.push_back(**p);
    }
    co_return out;
  });
  // The pauses between the pieces keep them apart.
  EXPECT_EQ(pieces, (std::vector<std::string>{"first,", "second,", "third"}));
}

TEST_F(HttpClientTest, StreamHeadArrivesBeforeTheBody) {
  fake_->route("GET", "/late-body", {{"chunks", {"", "body"}}, {"chunk_delay_ms", 1500}});
  auto c = client();
  auto r = rt_.run([&]() -> asio::awaitable<std::pair<long long, std::string>> {
    auto t0 = std::chrono::steady_clock::now();
    auto s = co_await c.open(get_of(url("/late-body")));
    auto head_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (!s) co_return std::pair{head_ms, std::string("failed")};
    auto all = co_await s->read_all();
    co_return std::pair{head_ms, all ? *all : all.error().to_string()};
  });
  // The body text comes after a pause of 1500 ms, so a head within 1200 ms shows that `open` did
  // not wait for it.
  EXPECT_LT(r.first, 1200);
  EXPECT_EQ(r.second, "body");
}

TEST_F(HttpClientTest, SlowReaderGetsBoundedPiecesAndEveryByte) {
  // 4 MiB of a repeating pattern read through a 64 KiB buffer bound.
  nlohmann::json answer;
  std::string pattern;
  for (int i = 0; i < 64; ++i) pattern += "0123456789abcdef";  // 1 KiB
  answer["body"] = pattern;
  answer["repeat"] = 4096;
  fake_->route("GET", "/big", answer);
  auto c = client();
  constexpr std::size_t kLimit = 64 * 1024;
  auto r = rt_.run([&]() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    std::size_t total = 0, largest = 0;
    bool intact = true;
    auto s = co_await c.open(get_of(url("/big")), kLimit);
    if (!s) co_return std::pair{std::size_t{0}, std::size_t{0}};
    asio::steady_timer t(co_await asio::this_coro::executor);
    int n = 0;
    for (;;) {
      auto p = co_await s->next();
      // An error also ends the loop here; it shows up as a total below 4 MiB.
      if (!p || !*p) break;
      // `total` is the offset of this piece in the whole body. At total 65636, for instance, the
      // first byte is compared with pattern[100]. The text repeats every 16 bytes, so the loss of
      // a multiple of 16 goes unnoticed here and is caught by the total instead.
      for (std::size_t i = 0; i < (*p)->size(); ++i)
        if ((**p)[i] != pattern[(total + i) % pattern.size()]) intact = false;
      total += (*p)->size();
      largest = std::max(largest, (*p)->size());
      // A pause after every eighth piece lets data pile up, so the transfer has to stop at the
      // bound and resume later without losing bytes.
      if (++n % 8 == 0) {  // a reader that falls behind now and then
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    EXPECT_TRUE(intact);
    co_return std::pair{total, largest};
  });
  EXPECT_EQ(r.first, 4096u * 1024u);
  // One piece never holds much more than the bound: libcurl hands over at most 16 KiB at a time.
  EXPECT_LE(r.second, kLimit + 16 * 1024);
}

TEST_F(HttpClientTest, StreamCutPartWayEndsWithAnError) {
  fake_->route("GET", "/cut", {{"chunks", {"part one"}}, {"cut", true}});
  auto c = client();
  auto r = rt_.run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    std::string got, err;
    auto s = co_await c.open(get_of(url("/cut")));
    if (!s) co_return std::pair{got, s.error().to_string()};
    for (;;) {
      auto p = co_await s->next();
      // The data received before the cut is delivered first and the error follows. Had the cut
      // looked like a regular end, `err` would stay empty and the prefix check below would fail.
      if (!p) {
        err = p.error().to_string();
        break;
      }
      if (!*p) break;
      got += **p;
    }
    co_return std::pair{got, err};
  });
  EXPECT_EQ(r.first, "part one");
  EXPECT_EQ(r.second.rfind("http: ", 0), 0u) << r.second;
}

TEST_F(HttpClientTest, DroppingAStreamEarlyAbortsItAndTheClientGoesOn) {
  // 8 MiB in total against a 16 KiB bound, so most of the body is still outstanding when the
  // stream is dropped after one piece.
  nlohmann::json answer = {{"body", std::string(1024, 'x')}, {"repeat", 8192}};
  fake_->route("GET", "/huge", answer);
  fake_->answer("GET", "/after", 200, "after");
  auto c = client();
  auto r = rt_.run([&]() -> asio::awaitable<Result<Response>> {
    {
      // The inner block destroys the stream before the next request starts, which is what aborts
      // the transfer.
      auto s = co_await c.open(get_of(url("/huge")), 16 * 1024);
      if (s) (void)co_await s->next();
    }
    co_return co_await c.get(url("/after"));
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "after");
}

TEST_F(HttpClientTest, StreamOpenFailureIsAnError) {
  fake_->route("GET", "/reset", {{"reset", true}});
  auto c = client();
  auto r = rt_.run([&]() -> asio::awaitable<std::string> {
    // With a reset before any header, the error comes from `open` itself. In the cut test above it
    // comes from `next`, so callers have to check both.
    auto s = co_await c.open(get_of(url("/reset")));
    co_return s ? std::string("opened") : s.error().to_string();
  });
  EXPECT_EQ(r.rfind("http: ", 0), 0u) << r;
}

TEST_F(HttpClientTest, PlainHttpWorksToo) {
  fake_->answer("GET", "/plain", 200, "plain");
  auto c = client();
  auto r = get(c, fake_->http_base() + "/plain");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "plain");
  // The logged scheme proves that no TLS was used, although the client has a CA file set. `at(0)`
  // throws on an empty log, which gtest reports as a failure.
  EXPECT_EQ(fake_->requests("/plain").at(0).scheme, "http");
}

}  // namespace
