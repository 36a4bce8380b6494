// What the media proxy answers the page when an upstream fails, one row per (upstream, fault):
// the master playlist, a media playlist and a segment, each refused (its port closed), silent
// past the proxy's limit, answering an error status, and sending a body that is no playlist or
// is cut mid-transfer. Every row checks the answer the player gets (its status and framing, and
// that it comes within the limit instead of hanging), and the one boot-log line that names the
// failure. The proxy's upstream limit is shortened through its options, so no row waits long.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "boot_log.hpp"
#include "fake_service.hpp"
#include "http_answer.hpp"
#include "paths.hpp"
#include "qel_app/proxy/hls.hpp"
#include "qel_app/proxy/server.hpp"
#include "qel_core/http/client.hpp"
#include "relay.hpp"
#include "shared_fake.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The proxy's upstream limit in the rows of a silent upstream, and how much later than it an
// answer may come on a busy machine before it counts as hanging. Silent upstreams stay silent
// far longer. Every other row keeps the shipped limit: a healthy answer on a busy machine may
// take longer than the short one (its TLS handshake alone was seen to).
constexpr auto kLimit = 1000ms;
constexpr auto kSlack = 4s;
const auto kShippedLimit = qel_app::proxy::ServerOptions{}.upstream_limit;
constexpr int kSilentMs = 30'000;

std::string encode_component(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

// One answer of the proxy as the page's connection saw it, read until the server closed it
// (every request here says "Connection: close"), and how long it took.
struct Answer : qel_test::HttpAnswer {
  std::chrono::milliseconds took{0};
};

// GET `target` from the local server; the whole exchange, until the server ends it, or nothing
// when it has not ended within `deadline`.
std::optional<Answer> get(std::uint16_t port, const std::string& target, std::chrono::milliseconds deadline) {
  const auto t0 = std::chrono::steady_clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  const auto until = t0 + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char tmp[65536];
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    raw.append(tmp, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t used = 0;
  Answer a{qel_test::parse_answer(raw, used)};
  a.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  return a;
}

enum class Upstream { master, media, segment };

const char* name_of(Upstream u) {
  switch (u) {
    case Upstream::master: return "master playlist";
    case Upstream::media: return "media playlist";
    case Upstream::segment: return "segment";
  }
  return "";
}

// Where each upstream lives on the fake, as the service names them; the master playlist's
// address carries its token, which the log must not.
std::string path_for(Upstream u, const std::string& row) {
  switch (u) {
    case Upstream::master: return "/api/channel/hls/" + row + ".m3u8";
    case Upstream::media: return "/v1/playlist/" + row + ".m3u8";
    case Upstream::segment: return "/v1/segment/" + row + "/0.ts";
  }
  return "";
}

std::string query_for(Upstream u) { return u == Upstream::master ? "?sig=0abc&token=%7B%22secret%22%7D" : ""; }

// What the page gets.
struct Expect {
  int status;
  bool complete;              // the answer's framing is whole (false: the connection ended short)
  std::string body;           // the body, when it is known exactly ("" checks nothing)
  std::string cache_control;  // "" checks nothing
};

struct Row {
  std::string name;
  Upstream upstream;
  // Scripts the fake for the row's path; returns the host:port the proxy is sent to.
  std::function<std::string(qel_test::FakeService&, const std::string& path)> script;
  Expect expect;
  // Words the boot-log line about the row's path must hold, beside the upstream's own address.
  std::vector<std::string> log_says;
};

// A failing row names itself, not its bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::string served(qel_test::FakeService& fake) { return "localhost:" + std::to_string(fake.https_port()); }

std::string refused(qel_test::FakeService&, const std::string&) {
  return "localhost:" + std::to_string(qel_test::free_loopback_port());
}

std::string silent(qel_test::FakeService& fake, const std::string& path) {
  fake.route("GET", path, {{"delay_ms", kSilentMs}, {"status", 200}, {"body", "late"}});
  return served(fake);
}

std::string busy(qel_test::FakeService& fake, const std::string& path) {
  fake.route("GET", path, {{"status", 503}, {"body", "busy"}});
  return served(fake);
}

std::string not_a_playlist(qel_test::FakeService& fake, const std::string& path) {
  fake.route("GET", path, {{"status", 200}, {"body", "<html><body>captive portal</body></html>"}});
  return served(fake);
}

std::string cut_playlist(qel_test::FakeService& fake, const std::string& path) {
  fake.route("GET", path, {{"chunks", {"#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"}}, {"cut", true}});
  return served(fake);
}

std::string silent_mid_segment(qel_test::FakeService& fake, const std::string& path) {
  fake.route("GET", path,
             {{"headers", {{"Content-Type", "video/mp2t"}}},
              {"chunks", {std::string(4096, 'G'), std::string(4096, 'H')}},
              {"chunk_delay_ms", kSilentMs}});
  return served(fake);
}

std::string cut_segment_with_length(qel_test::FakeService& fake, const std::string& path) {
  fake.route("GET", path,
             {{"headers", {{"Content-Type", "video/mp2t"}, {"Content-Length", "65536"}}},
              {"chunks", {std::string(4096, 'G')}},
              {"cut", true}});
  return served(fake);
}

std::string cut_segment_chunked(qel_test::FakeService& fake, const std::string& path) {
  fake.route("GET", path, {{"headers", {{"Content-Type", "video/mp2t"}}}, {"chunks", {std::string(4096, 'G')}}, {"cut", true}});
  return served(fake);
}

std::vector<Row> rows() {
  const Expect gateway{502, true, "", ""};
  const Expect relayed_busy_playlist{503, true, "busy", "no-cache, no-store, must-revalidate"};
  const Expect passed_through{200, true, "<html><body>captive portal</body></html>", "no-cache, no-store, must-revalidate"};
  std::vector<Row> out;
  for (const Upstream u : {Upstream::master, Upstream::media}) {
    const std::string p = u == Upstream::master ? "master_" : "media_";
    out.push_back({p + "refused", u, refused, gateway, {"failed", "onnect"}});
    // libcurl says "timed out" or "timeout", after what it was waiting for.
    out.push_back({p + "silent", u, silent, gateway, {"failed", "time"}});
    out.push_back({p + "error_status", u, busy, relayed_busy_playlist, {"answered 503"}});
    out.push_back({p + "not_a_playlist", u, not_a_playlist, passed_through, {"not a playlist"}});
    out.push_back({p + "cut", u, cut_playlist, gateway, {"cut"}});
  }
  const Upstream s = Upstream::segment;
  out.push_back({"segment_refused", s, refused, gateway, {"failed", "onnect"}});
  out.push_back({"segment_silent", s, silent, gateway, {"failed", "time"}});
  // Silent after its first bytes: the head is out, so the connection can only end short.
  out.push_back({"segment_silent_mid_body", s, silent_mid_segment, {200, false, "", "max-age=3600"}, {"cut", "time"}});
  // An error is no segment to keep: a cached one would answer every retry of the player.
  out.push_back({"segment_error_status", s, busy, {503, true, "busy", "no-store"}, {"answered 503"}});
  out.push_back({"segment_cut_with_length", s, cut_segment_with_length, {200, false, "", "max-age=3600"}, {"cut"}});
  out.push_back({"segment_cut_chunked", s, cut_segment_chunked, {200, false, "", "max-age=3600"}, {"cut"}});
  return out;
}

class ProxyFaultsTest : public qel_test::SharedFakeTest, public ::testing::WithParamInterface<Row> {
protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    // The shared client as the worker builds it: its own limits are the shipped ones, so only
    // the proxy's option can make a row quick.
    qel_core::http::ClientOptions o;
    o.ca_file = fake_->ca_file();
    o.connect_timeout = 5s;
    o.timeout = 20s;
    auto client = qel_core::http::HttpClient::create(ioc_.get_executor(), o);
    ASSERT_TRUE(client) << client.error();
    http_ = std::make_shared<qel_core::http::HttpClient>(*client);
  }

  // Starts the local server with the proxy's upstream limit at `limit`.
  void serve(std::chrono::milliseconds limit) {
    qel_core::Endpoints ep = fake_->endpoints();
    ep.proxy_allow_suffixes = {"localhost"};
    qel_app::proxy::ServerOptions opts;
    opts.upstream_limit = limit;
    auto port = qel_app::proxy::bind_and_serve(ioc_.get_executor(), std::make_shared<const qel_app::proxy::WwwRoot>(),
                                               http_, std::make_shared<qel_app::proxy::ExtraPages>(),
                                               std::make_shared<qel_app::proxy::AdSkip>(ep), opts);
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
  }

  void TearDown() override {
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  qel_test::BootLog boot_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
  std::shared_ptr<qel_core::http::HttpClient> http_;
  std::uint16_t port_ = 0;
};

TEST_P(ProxyFaultsTest, AnswersThePageAtOnceAndLogsOneLine) {
  const Row& row = GetParam();
  SCOPED_TRACE(std::string(name_of(row.upstream)) + ", " + row.name);
  const bool silent_row = row.name.find("silent") != std::string::npos;
  ASSERT_NO_FATAL_FAILURE(serve(silent_row ? kLimit : kShippedLimit));
  const std::string path = path_for(row.upstream, row.name);
  const std::string host = row.script(*fake_, path);
  const std::string upstream = "https://" + host + path;

  // A row that is not silent is answered long before the shipped limit; a silent one within
  // its short one.
  const auto a = get(port_, "/proxy?url=" + encode_component(upstream + query_for(row.upstream)), kLimit + kSlack);
  ASSERT_TRUE(a) << "the proxy kept the page waiting past " << (kLimit + kSlack).count() << " ms";
  EXPECT_EQ(a->status, row.expect.status) << a->status_line;
  // Relayed answers keep the upstream's status with the reason "OK", as the player reads them.
  EXPECT_EQ(a->status_line, "HTTP/1.1 " + std::to_string(row.expect.status) +
                                (row.expect.status == 502 ? " Bad Gateway" : " OK"));
  EXPECT_EQ(a->complete, row.expect.complete) << "body " << a->body.size() << " bytes";
  EXPECT_EQ(a->header("Access-Control-Allow-Origin"), "*");
  if (!row.expect.body.empty()) {
    EXPECT_EQ(a->body, row.expect.body);
  }
  if (row.expect.status == 502) {
    EXPECT_EQ(a->header("Connection"), "close");
    EXPECT_FALSE(a->body.empty()) << "the client's own error text";
  }
  if (!row.expect.cache_control.empty()) {
    EXPECT_EQ(a->header("Cache-Control"), row.expect.cache_control);
  }

  // One line names the failure: the upstream's address (without its query, which carries the
  // playback token) and what went wrong.
  ASSERT_TRUE(boot_.wait_for(upstream + " ", 1, 5s)) << boot_.text();
  const std::string log = boot_.text();
  EXPECT_EQ(qel_test::count_of(log, upstream + " "), 1u) << log;
  const std::size_t at = log.find(upstream + " ");
  const std::size_t start = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  const std::string line = log.substr(start, log.find('\n', at) - start);
  EXPECT_TRUE(line.starts_with("proxy: ")) << line;
  EXPECT_NE(line.find(row.upstream == Upstream::segment ? "segment " : "playlist "), std::string::npos) << line;
  for (const auto& word : row.log_says) EXPECT_NE(line.find(word), std::string::npos) << word << " in: " << line;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Upstreams, ProxyFaultsTest, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& p) { return p.param.name; });

// The player asks again for what failed, and again on each rung of its ladder: a lasting fault
// of one address is one line, not one per request. Another address, or another fault, is named.
TEST_F(ProxyFaultsTest, ARetriedFailureIsNamedOnce) {
  ASSERT_NO_FATAL_FAILURE(serve(kShippedLimit));
  const std::string refused_url = "https://" + refused(*fake_, "") + path_for(Upstream::media, "again");
  const std::string busy_url = "https://" + busy(*fake_, path_for(Upstream::segment, "again")) + path_for(Upstream::segment, "again");
  for (int i = 0; i < 3; ++i) {
    for (const auto& url : {refused_url, busy_url}) {
      const auto a = get(port_, "/proxy?url=" + encode_component(url + "?try=" + std::to_string(i)), 10s);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, url == busy_url ? 503 : 502);
    }
  }
  fake_->route("GET", path_for(Upstream::segment, "again"), {{"chunks", {"part"}}, {"cut", true}});
  ASSERT_TRUE(get(port_, "/proxy?url=" + encode_component(busy_url), 10s));
  ASSERT_TRUE(boot_.wait_for(busy_url + " cut", 1, 5s)) << boot_.text();
  const std::string log = boot_.text();
  EXPECT_EQ(qel_test::count_of(log, refused_url + " failed: "), 1u) << log;
  EXPECT_EQ(qel_test::count_of(log, busy_url + " answered 503"), 1u) << log;
  EXPECT_EQ(qel_test::count_of(log, busy_url + " cut"), 1u) << log;
}

// A fault is told from another by all it says, not by its first word: at one address, a 503
// and then a 404, or a refused connection and then one that stays silent, are two faults, each
// named at once. Each asked for again is still named once, though a time-out's words carry the
// time it took.
TEST_F(ProxyFaultsTest, AnotherFaultAtTheSameAddressIsNamedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(serve(kShippedLimit));
  const std::uint16_t shipped = port_;
  const std::string path = path_for(Upstream::segment, "statuses");
  const std::string statuses_url = "https://" + served(*fake_) + path;
  for (const int status : {503, 404}) {
    fake_->route("GET", path, {{"status", status}, {"body", "no"}});
    for (int i = 0; i < 2; ++i) {
      const auto a = get(shipped, "/proxy?url=" + encode_component(statuses_url), 10s);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, status);
    }
  }

  // The silent rows' short limit, for the silent upstream here.
  ASSERT_NO_FATAL_FAILURE(serve(kLimit));
  qel_test::Relay relay(static_cast<std::uint16_t>(fake_->https_port()), qel_test::Relay::Mode::Refuse);
  const std::string errors_url =
      "https://localhost:" + std::to_string(relay.port()) + path_for(Upstream::media, "errors");
  for (const auto mode : {qel_test::Relay::Mode::Refuse, qel_test::Relay::Mode::Hang}) {
    relay.set_mode(mode);
    for (int i = 0; i < 2; ++i) {
      const auto a = get(port_, "/proxy?url=" + encode_component(errors_url), kLimit + kSlack);
      ASSERT_TRUE(a) << "the proxy kept the page waiting";
      EXPECT_EQ(a->status, 502);
    }
  }

  ASSERT_TRUE(boot_.wait_for(errors_url + " failed: ", 2, 5s)) << boot_.text();
  const std::string log = boot_.text();
  EXPECT_EQ(qel_test::count_of(log, statuses_url + " answered 503 Service Unavailable\n"), 1u) << log;
  EXPECT_EQ(qel_test::count_of(log, statuses_url + " answered 404 Not Found\n"), 1u) << log;
  const auto failures = boot_.lines_starting("proxy: playlist " + errors_url + " failed: ");
  ASSERT_EQ(failures.size(), 2u) << log;
  EXPECT_NE(failures[0].find("onnect"), std::string::npos) << failures[0];
  EXPECT_NE(failures[1].find("time"), std::string::npos) << failures[1];
}

// A healthy answer is no failure: nothing about it goes into the log.
TEST_F(ProxyFaultsTest, AHealthyPlaylistAndSegmentLeaveTheLogAlone) {
  ASSERT_NO_FATAL_FAILURE(serve(kShippedLimit));
  const std::string base = "https://" + served(*fake_);
  fake_->answer("GET", "/v1/playlist/fine.m3u8", 200, "#EXTM3U\n#EXTINF:2.000,live\n0.ts\n");
  fake_->answer("GET", "/v1/segment/fine/0.ts", 200, "bytes", {{"Content-Type", "video/mp2t"}});
  for (const std::string p : {"/v1/playlist/fine.m3u8", "/v1/segment/fine/0.ts"}) {
    const auto a = get(port_, "/proxy?url=" + encode_component(base + p), 10s);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_TRUE(a->complete);
  }
  EXPECT_EQ(boot_.text().find("proxy: "), std::string::npos) << boot_.text();
}

}  // namespace
