// The media proxy route end to end: the real local server and the real HTTP client, against the
// fake service's HLS host (segments made with ffmpeg), read by a raw socket client so that every
// byte the player would see is checked.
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
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_service.hpp"
#include "http_answer.hpp"
#include "paths.hpp"
#include "qel_app/proxy/hls.hpp"
#include "qel_app/proxy/server.hpp"
#include "qel_core/http/client.hpp"
#include "shared_fake.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Percent-encodes a string so that a whole URL can travel as one query value. Letters, digits and
// -_.!~*'() pass through and every other byte becomes two upper-case hex digits: '/' is 0x2F, so
// it is written as %2F. A NUL byte is encoded too, as %00, because the view over the literal ends
// before its terminator and so never matches it.
std::string encode_component(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    // The byte must be unsigned before it is shifted. Where char is signed, a byte above 0x7F
    // would be negative and would index outside kHex.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
        std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

// Gathers six bits per character and emits a byte whenever eight are available. For "TWFu", T is
// 19 and W is 22, so after two characters acc is 19*64+22 = 1238 with 12 bits held; 1238 >> 4 is
// 77, the letter M, and four bits stay for the next byte.
std::string base64_decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (const char c : in) {
    const int v = val(c);
    // Padding and line breaks carry no bits and are skipped, so malformed input is not reported;
    // it just yields fewer bytes.
    if (v < 0) continue;
    // Bits already emitted are not cleared. They move up and fall off the top of the unsigned
    // value, which is well defined, and the mask below hides those still present.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// One answer as it came off the wire, and whether the server closed the connection after it.
struct Answer : qel_test::HttpAnswer {
  // read_answer sets this only when the stream ended before a whole answer was in. A complete
  // answer leaves it false even if the server closes right afterwards, so tests of that case ask
  // closes_within or ends_cleanly_within.
  bool peer_closed = false;
};

// A blocking HTTP/1.1 client over one TCP connection, with a deadline on every read.
class Conn {
public:
  explicit Conn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void send(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      // A send may take only part of the data, hence the loop with an offset. MSG_NOSIGNAL turns
      // writing to a closed connection into an error return; otherwise SIGPIPE could kill the
      // whole test process.
      const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      off += static_cast<std::size_t>(n);
    }
  }

  // Reads until one whole answer is in, the server closes, or the deadline passes.
  Answer read_answer(std::chrono::milliseconds deadline = 10s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      std::size_t used = 0;
      // The buffer is parsed before the socket is read, because bytes received along with an
      // earlier answer may already hold this one. Every pass parses again from the start of buf_,
      // so no parser state is kept between reads.
      Answer a{qel_test::parse_answer(buf_, used)};
      if (a.complete) {
        // Just the bytes of this answer are removed. Whatever follows them belongs to the next
        // answer on the same connection, and keeping it is what makes keep-alive reuse work.
        buf_.erase(0, used);
        return a;
      }
      // This is checked after parsing, so data that arrived before the close still counts. The
      // partial answer is returned rather than thrown away, since the cut-off tests inspect its
      // headers and body.
      if (closed_) {
        a.peer_closed = true;
        return a;
      }
      // The remaining time is worked out afresh on each pass, so a server that trickles bytes
      // cannot stretch the deadline. A timed-out or interrupted poll simply comes back here.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("no answer before the deadline");
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[65536];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      // An end of stream and a receive error are treated alike here. The next pass parses the
      // buffer once more and then reports the close.
      if (n <= 0) {
        closed_ = true;
      } else {
        buf_.append(tmp, static_cast<std::size_t>(n));
      }
    }
  }

  // Whether the server ends the connection (EOF or reset) within the deadline.
  bool closes_within(std::chrono::milliseconds deadline) {
    if (closed_) return true;
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      pollfd pfd{fd_, POLLIN, 0};
      // Short polls of 50 ms let the loop recheck the deadline regularly; the result may therefore
      // come up to about 50 ms after it.
      if (::poll(&pfd, 1, 50) <= 0) continue;
      char tmp[4096];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return closed_ = true;
      // Data that arrives while waiting for the close is kept, so it is not lost to a later
      // read_answer.
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    return false;
  }

  // After the answer: whether the server's end of the stream arrives as a clean end (true) rather
  // than a reset (false) within the deadline; a reset may also have taken the answer with it.
  bool ends_cleanly_within(std::chrono::milliseconds deadline) {
    // Meant to follow a complete answer: read_answer returns as soon as the answer parses, without
    // reading on to the end of the stream, so that end is still waiting here. Unlike
    // closes_within, this tells a zero return (an orderly end) from an error and neither consults
    // nor sets closed_.
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      char tmp[65536];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n == 0) return true;
      if (n < 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    return false;
  }

  const std::string& leftover() const { return buf_; }

private:
  int fd_ = -1;
  std::string buf_;
  bool closed_ = false;
};

std::string get_request(std::uint16_t port, const std::string& target, bool keep_alive = true) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         (keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n") + "\r\n";
}

std::string path_of(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t slash = url.find('/', scheme + 3);
  return url.substr(slash, url.find('?', slash) - slash);
}

class ProxyRouteTest : public qel_test::SharedFakeTest {
protected:
  void SetUp() override {
    // The threads start before there is anything to run; the work guard in work_ keeps run() from
    // returning at once. With two threads, handlers of the server and the client may run at the
    // same time.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    qel_core::http::ClientOptions o;
    o.user_agent = "PlivonChat/0.1";
    // The client has to trust the fake service's own certificate authority, or its HTTPS requests
    // would fail verification.
    o.ca_file = fake_->ca_file();
    o.connect_timeout = 5s;
    o.timeout = 20s;
    auto client = qel_core::http::HttpClient::create(ioc_.get_executor(), o);
    ASSERT_TRUE(client) << client.error();
    http_ = std::make_shared<qel_core::http::HttpClient>(*client);
    // This is a copy, so narrowing the allow-list to localhost does not alter the endpoints held
    // by the shared fake.
    qel_core::Endpoints ep = fake_->endpoints();
    ep.proxy_allow_suffixes = {"localhost"};
    // The fixture keeps a share of the same AdSkip that the server is given, which lets a test ask
    // directly what the route has remembered.
    ads_ = std::make_shared<qel_app::proxy::AdSkip>(ep);
    auto port = qel_app::proxy::bind_and_serve(ioc_.get_executor(), std::make_shared<const qel_app::proxy::WwwRoot>(),
                                               http_, std::make_shared<qel_app::proxy::ExtraPages>(), ads_);
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
  }

  void TearDown() override {
    // Dropping the guard alone would not be enough, because a listening server keeps work pending;
    // stop() makes run() return regardless. The threads must be joined before the members go:
    // destroying a joinable std::thread terminates the process. This also runs when SetUp fails an
    // assertion.
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  json stream(json options) { return fake_->control("POST", "hls/stream", options); }

  // Fetches the expected bytes over the fake's control channel, in base64 because JSON strings
  // cannot carry arbitrary binary data. The comparison thus does not depend on the proxy under
  // test.
  std::string segment_bytes(const std::string& name, const char* kind, int index) {
    const json r = fake_->control("GET", "hls/segment?name=" + name + "&kind=" + kind + "&index=" + std::to_string(index));
    return base64_decode(r.at("base64").get<std::string>());
  }

  // The full URL is encoded, so a '?' or '&' inside it stays part of the url value instead of
  // splitting the proxy's own query.
  static std::string proxied(const std::string& url) { return "/proxy?url=" + encode_component(url); }

  // Uses a new connection for each call and closes it on return, even when keep-alive was asked
  // for. Tests that reuse a connection or watch it close hold their own Conn.
  Answer fetch(const std::string& target, bool keep_alive = true) {
    Conn c(port_);
    c.send(get_request(port_, target, keep_alive));
    return c.read_answer();
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
  std::shared_ptr<qel_core::http::HttpClient> http_;
  std::shared_ptr<qel_app::proxy::AdSkip> ads_;
  std::uint16_t port_ = 0;
};

TEST_F(ProxyRouteTest, LivePlaylistIsCleanedAndItsAdsAnswer204WithoutUpstream) {
  const json s = stream({{"name", "clean"}, {"live", 6}, {"ads", 2}, {"ad_after", 2}});
  // This request is also the setup for the second half of the test: reading the playlist is how
  // the route learns which URLs are ads.
  const Answer a = fetch(proxied(s["media"]));
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(a.header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(a.header("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  for (const auto& u : s["live"]) EXPECT_NE(a.body.find(u.get<std::string>()), std::string::npos) << u;
  for (const auto& u : s["ads"]) EXPECT_EQ(a.body.find(u.get<std::string>()), std::string::npos) << u;
  EXPECT_EQ(a.body.find("Amazon"), std::string::npos);
  // The discontinuity into the break goes with it; the one back to the programme stays.
  std::size_t discontinuities = 0;
  // The newline is part of the search text so that the longer tag #EXT-X-DISCONTINUITY-SEQUENCE is
  // not counted.
  for (std::size_t p = a.body.find("#EXT-X-DISCONTINUITY\n"); p != std::string::npos;
       p = a.body.find("#EXT-X-DISCONTINUITY\n", p + 1))
    ++discontinuities;
  EXPECT_EQ(discontinuities, 1u);

  // Clears the log after the playlist fetch, so what is recorded from here on comes from the
  // segment requests alone.
  fake_->clear_requests();
  for (const auto& u : s["ads"]) {
    const Answer ad = fetch(proxied(u));
    EXPECT_EQ(ad.status_line, "HTTP/1.1 204 No Content");
    EXPECT_EQ(ad.header("Cache-Control"), "no-store");
    EXPECT_EQ(ad.header("Content-Length"), "0");
    EXPECT_EQ(ad.header("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(fake_->requests(path_of(u)).empty()) << u;
  }
  // A programme segment still goes upstream.
  const Answer live = fetch(proxied(s["live"][2]));
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(fake_->requests(path_of(s["live"][2])).size(), 1u);
}

TEST_F(ProxyRouteTest, RelativeEntriesAreRememberedAsThePlayerResolvesThem) {
  const json s = stream({{"name", "rel"}, {"relative", true}, {"ads", 1}});
  const Answer a = fetch(proxied(s["media"]));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body.find("break/"), std::string::npos);
  fake_->clear_requests();
  // The playlist names the ad relative to itself, while the request carries the absolute URL. A
  // 204 therefore shows that the entry was resolved against the playlist's address before being
  // stored.
  const Answer ad = fetch(proxied(s["ads"][0]));
  EXPECT_EQ(ad.status, 204);
  EXPECT_TRUE(fake_->requests(path_of(s["ads"][0])).empty());
}

TEST_F(ProxyRouteTest, StitchedSegmentIsRefusedBeforeAnyPlaylistWasSeen) {
  const json s = stream({{"name", "stitch"}, {"stitched", true}});
  std::string url = s["ads"][0];
  // No playlist is fetched in this test, so the refusal has to rest on the URL itself, and the
  // mixed case shows that the match ignores letter case. The 8 is the length of "stitched".
  url.replace(url.find("stitched"), 8, "StItChEd");
  const Answer a = fetch(proxied(url));
  EXPECT_EQ(a.status, 204);
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(ProxyRouteTest, SegmentWithLengthIsRelayedByteForByte) {
  const json s = stream({{"name", "len"}, {"ads", 0}});
  const std::string want = segment_bytes("len", "live", 1);
  const Answer a = fetch(proxied(s["live"][1]));
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(a.header("Content-Length"), std::to_string(want.size()));
  EXPECT_FALSE(a.header("Transfer-Encoding"));
  EXPECT_EQ(a.header("Content-Type"), "video/mp2t");
  EXPECT_EQ(a.header("Cache-Control"), "max-age=3600");
  EXPECT_EQ(a.header("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.header("Connection"), "keep-alive");
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print two whole binary
  // segments, as EXPECT_EQ would.
  EXPECT_TRUE(a.body == want);
}

TEST_F(ProxyRouteTest, SegmentWithoutLengthIsSentChunked) {
  const json s = stream({{"name", "chunk"}, {"ads", 0}, {"chunked", true}, {"piece_bytes", 20000}});
  const std::string want = segment_bytes("chunk", "live", 0);
  Conn c(port_);
  c.send(get_request(port_, proxied(s["live"][0])));
  const Answer a = c.read_answer();
  ASSERT_TRUE(a.complete);
  EXPECT_TRUE(a.chunked);
  EXPECT_FALSE(a.header("Content-Length"));
  EXPECT_TRUE(a.body == want);
  // At least one data chunk and the closing zero chunk are expected. The assertion must stop the
  // test here, since back() on an empty list is undefined.
  ASSERT_GE(a.chunk_sizes.size(), 2u);
  EXPECT_EQ(a.chunk_sizes.back(), "0");
  // Chunk sizes are bare upper-case hexadecimal with no prefix or extension; a chunk of 20000
  // bytes would read 4E20.
  for (const auto& line : a.chunk_sizes) {
    EXPECT_EQ(line.find_first_not_of("0123456789ABCDEF"), std::string::npos) << line;
  }
  // The connection stays usable for the next request.
  c.send(get_request(port_, proxied(s["live"][1])));
  const Answer next = c.read_answer();
  EXPECT_TRUE(next.complete);
  EXPECT_TRUE(next.body == segment_bytes("chunk", "live", 1));
}

TEST_F(ProxyRouteTest, UpstreamCutMidChunkedSegmentEndsWithoutTheLastChunk) {
  const json s = stream({{"name", "cutc"}, {"ads", 0}, {"chunked", true}, {"cut", 0}, {"piece_bytes", 4096}});
  const std::string whole = segment_bytes("cutc", "live", 0);
  Conn c(port_);
  c.send(get_request(port_, proxied(s["live"][0])));
  const Answer a = c.read_answer();
  EXPECT_FALSE(a.complete);
  EXPECT_TRUE(a.peer_closed);
  EXPECT_TRUE(a.chunked);
  // With chunked coding the zero chunk is what marks the body as whole. Sending it after a cut
  // would make the player take a truncated segment for a complete one.
  for (const auto& line : a.chunk_sizes) EXPECT_NE(line, "0");
  EXPECT_LT(a.body.size(), whole.size());
  // What did arrive must be an exact prefix of the segment: the cut may lose the tail but must not
  // alter or reorder bytes.
  EXPECT_TRUE(whole.compare(0, a.body.size(), a.body) == 0);
}

TEST_F(ProxyRouteTest, UpstreamCutMidSegmentWithLengthEndsTheConnectionShort) {
  const json s = stream({{"name", "cutl"}, {"ads", 0}, {"cut", 0}, {"piece_bytes", 4096}});
  const std::string whole = segment_bytes("cutl", "live", 0);
  Conn c(port_);
  c.send(get_request(port_, proxied(s["live"][0])));
  const Answer a = c.read_answer();
  EXPECT_FALSE(a.complete);
  EXPECT_TRUE(a.peer_closed);
  // The full length was already promised in the headers when the upstream broke off, so closing
  // the connection early is the remaining way to signal the loss.
  EXPECT_EQ(a.header("Content-Length"), std::to_string(whole.size()));
  EXPECT_LT(a.body.size(), whole.size());
  EXPECT_TRUE(whole.compare(0, a.body.size(), a.body) == 0);
}

TEST_F(ProxyRouteTest, ForbiddenTargetsAnswer403AndFetchNothing) {
  const std::string fake_port = std::to_string(fake_->https_port());
  // Each entry breaks one rule: a missing or empty url value, no scheme or host, a scheme other
  // than http and https, an address instead of a name, or a host that only resembles the allowed
  // one. "evillocalhost" shows that a suffix must begin at a label boundary, and
  // "localhost.example" that the name must stand at the end. The port is the fake's real one, so a
  // target let through by mistake could show up in its log.
  const std::string targets[] = {
      "/proxy",
      "/proxy?other=https%3A%2F%2Flocalhost%2Fa.ts",
      "/proxy?url=",
      "/proxy?url=" + encode_component("/hls/x/live/0.ts"),
      "/proxy?url=" + encode_component("localhost:" + fake_port + "/a.ts"),
      "/proxy?url=" + encode_component("ftp://localhost:" + fake_port + "/a.ts"),
      "/proxy?url=" + encode_component("https://127.0.0.1:" + fake_port + "/a.ts"),
      "/proxy?url=" + encode_component("https://[::1]:" + fake_port + "/a.ts"),
      "/proxy?url=" + encode_component("https://evillocalhost:" + fake_port + "/a.ts"),
      "/proxy?url=" + encode_component("https://localhost.example:" + fake_port + "/a.ts"),
      "/proxy?url=" + encode_component("https://local%68ost:" + fake_port + "/a.ts"),
      "/proxy?url=" + encode_component("https:///a.ts"),
      // A scheme and then at once an empty query or fragment: no host, and text the URL
      // parser must not see (the fuzz target found it breaking the parser's own invariant).
      "/proxy?url=" + encode_component("https:?"),
      "/proxy?url=" + encode_component("https:#"),
      "/proxy?url=" + encode_component("a:?"),
      // A scheme and then a lone bracket breaks the same invariant, in every parse the route
      // makes: only text that begins with "http://" or "https://" is parsed at all.
      "/proxy?url=https%3A%5B",
      "/proxy?url=" + encode_component("https:]"),
      "/proxy?url=" + encode_component("x:]"),
      "/proxy?url=" + encode_component("x:["),
      "/proxy?url=" + encode_component("https:/localhost:" + fake_port + "/a.ts"),
      "/proxy?url=" + encode_component(" https://localhost:" + fake_port + "/a.ts"),
      // Control characters are in no URL the player asks for.
      "/proxy?url=" + encode_component("https://localhost:" + fake_port + "/a\x01.ts"),
      "/proxy?url=" + encode_component("https://localhost:" + fake_port + "/a\t.ts"),
      "/proxy?url=" + encode_component("https://localhost:" + fake_port + "/a.ts\r\nX: y"),
      "/proxy?url=" + encode_component("https://localhost:" + fake_port + "/a\x7f.ts"),
      "/proxy?url=" + encode_component(std::string("https://localhost:") + fake_port + "/a" + '\0' + ".ts"),
  };
  for (const auto& t : targets) {
    const Answer a = fetch(t);
    EXPECT_EQ(a.status_line, "HTTP/1.1 403 Forbidden") << t;
    EXPECT_EQ(a.body, "forbidden") << t;
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "*") << t;
    EXPECT_EQ(a.header("Connection"), "keep-alive") << t;
  }
  // Checked once after the loop, so it covers all the targets together.
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(ProxyRouteTest, PlusAndEscapesInTheTargetAreDecoded) {
  fake_->answer("GET", "/plain/a%20b.ts", 200, "spaced", {{"Content-Type", "video/mp2t"}});
  const std::string base = "https://localhost:" + std::to_string(fake_->https_port());
  // The path is appended by hand because encode_component would turn '+' into %2B, which decodes
  // to a plus. Left bare, the '+' decodes to a space, and that space goes upstream as %20.
  const Answer a = fetch("/proxy?url=" + encode_component(base).append("%2Fplain%2Fa+b.ts"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "spaced");
  const auto seen = fake_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/plain/a%20b.ts");
}

TEST_F(ProxyRouteTest, UnreachableUpstreamAnswers502AndCloses) {
  // With nothing listening on this port the upstream connection is refused, which gives a quick
  // failure without waiting for a timeout.
  const int free_port = qel_test::free_loopback_port();

  Conn c(port_);
  c.send(get_request(port_, proxied("https://localhost:" + std::to_string(free_port) + "/v1/a.ts")));
  const Answer a = c.read_answer();
  EXPECT_EQ(a.status_line, "HTTP/1.1 502 Bad Gateway");
  EXPECT_EQ(a.header("Connection"), "close");
  EXPECT_FALSE(a.body.empty());
  EXPECT_TRUE(c.closes_within(5s));
}

// Ending a connection while the client's bytes are still unread makes the system reset it, and a
// reset can destroy the answer before the client reads it. Every answer after which the server
// ends the connection therefore stops sending and drains first, the 502 answers included.
TEST_F(ProxyRouteTest, AnswersThatEndTheConnectionCloseWithoutAReset) {
  const int free_port = qel_test::free_loopback_port();
  fake_->answer("GET", "/away.ts", 302, "", {{"Location", "https://elsewhere.test/x.ts"}});

  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Needed for the HEAD case, which is written out by hand since get_request can only build GET
  // requests.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const Case cases[] = {
      {"unreachable upstream",
       get_request(port_, proxied("https://localhost:" + std::to_string(free_port) + "/v1/a.ts")), 502},
      {"redirect off the allow-list",
       get_request(port_, proxied("https://localhost:" + std::to_string(fake_->https_port()) + "/away.ts")), 502},
      {"method not allowed", "HEAD / HTTP/1.1\r\n" + host + "\r\n", 405},
      {"connection: close", get_request(port_, proxied("https://localhost:" + std::to_string(free_port) + "/b.ts"), false),
       502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port_);
    // Bytes the server never reads: far more than one read of a request takes.
    conn.send(c.request + std::string(48 * 1024, 'x'));
    const Answer a = conn.read_answer();
    // A reset that destroyed the answer would show up here as an incomplete one; a reset arriving
    // after the answer is caught by the last check of the loop.
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("Connection"), "close");
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(conn.ends_cleanly_within(5s));
  }
}

TEST_F(ProxyRouteTest, UpstreamErrorStatusOfAPlaylistIsRelayedWithReasonOk) {
  // The body holds one entry titled "ad" and one titled "live", so the test also shows that a
  // playlist is cleaned whatever its status: the first #EXTINF line and its URL disappear
  // together.
  fake_->answer("GET", "/gone/list.m3u8", 404, "#EXTM3U\n#EXTINF:2.000,ad\nad.ts\n#EXTINF:2.000,live\nx.ts\n");
  const Answer a = fetch(proxied("https://localhost:" + std::to_string(fake_->https_port()) + "/gone/list.m3u8"));
  EXPECT_EQ(a.status_line, "HTTP/1.1 404 OK");
  EXPECT_EQ(a.header("Content-Type"), "application/vnd.apple.mpegurl");  // none upstream
  EXPECT_EQ(a.body, "#EXTM3U\n#EXTINF:2.000,live\nx.ts\n");
}

TEST_F(ProxyRouteTest, PlaylistIsRecognisedByContentTypeAndSegmentTypeDefaults) {
  const std::string base = "https://localhost:" + std::to_string(fake_->https_port());
  fake_->answer("GET", "/by-type/list", 200, "#EXTM3U\n#EXTINF:2.000,ad\nad.ts\n",
                {{"Content-Type", "application/vnd.apple.mpegurl; charset=utf-8"}});
  const Answer p = fetch(proxied(base + "/by-type/list"));
  EXPECT_EQ(p.header("Content-Type"), "application/vnd.apple.mpegurl; charset=utf-8");
  EXPECT_EQ(p.body, "#EXTM3U\n");
  // The entry "ad.ts" in /by-type/list resolves to /by-type/ad.ts, and that absolute form is the
  // one looked up.
  EXPECT_TRUE(ads_->is_ad(base + "/by-type/ad.ts"));

  fake_->answer("GET", "/untyped/seg", 200, "bytes");
  const Answer seg = fetch(proxied(base + "/untyped/seg"));
  EXPECT_EQ(seg.header("Content-Type"), "video/mp2t");
  EXPECT_EQ(seg.header("Cache-Control"), "max-age=3600");
  EXPECT_EQ(seg.body, "bytes");
}

TEST_F(ProxyRouteTest, RedirectsAreFollowedOnlyOnTheAllowList) {
  const std::string base = "https://localhost:" + std::to_string(fake_->https_port());
  fake_->answer("GET", "/moved/seg.ts", 302, "", {{"Location", "/final/seg.ts"}});
  fake_->answer("GET", "/final/seg.ts", 200, "final bytes", {{"Content-Type", "video/mp2t"}});
  const Answer ok = fetch(proxied(base + "/moved/seg.ts"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "final bytes");

  // Off the list, by name or by address: not followed, nothing fetched there.
  const std::string off_list[] = {
      "https://127.0.0.1:" + std::to_string(fake_->https_port()) + "/final/seg.ts",
      "http://example.test/x.ts",
      "file:///etc/passwd",
      "https:?",
      "https:[",
      "https:]",
      "x:]",
      "HTTPS:[",
      "https:/final/seg.ts",
      "/final/\tseg.ts",
      base + "/final/\tseg.ts",
  };
  for (const auto& where : off_list) {
    fake_->answer("GET", "/away/seg.ts", 307, "", {{"Location", where}});
    // The log is emptied on every round so that the count below belongs to this Location alone.
    // The first entry points back at the fake itself, so following it would appear as a second
    // request.
    fake_->clear_requests();
    Conn c(port_);
    c.send(get_request(port_, proxied(base + "/away/seg.ts")));
    const Answer a = c.read_answer();
    EXPECT_EQ(a.status_line, "HTTP/1.1 502 Bad Gateway") << where;
    EXPECT_EQ(fake_->requests().size(), 1u) << where << ": only the redirect itself was fetched";
    EXPECT_TRUE(c.closes_within(5s));
  }
  // A scheme in any letter case is still the scheme.
  fake_->answer("GET", "/upper/seg.ts", 302, "", {{"Location", "HTTPS://localhost:" + std::to_string(fake_->https_port()) + "/final/seg.ts"}});
  const Answer upper = fetch(proxied(base + "/upper/seg.ts"));
  EXPECT_EQ(upper.status, 200);
  EXPECT_EQ(upper.body, "final bytes");

  fake_->answer("GET", "/loop.ts", 302, "", {{"Location", "/loop.ts"}});
  const Answer loop = fetch(proxied(base + "/loop.ts"));
  EXPECT_EQ(loop.status, 502);
  // The first request plus ten followed redirects make 11; the next redirect is not followed and
  // the player gets the 502.
  EXPECT_EQ(fake_->requests("/loop.ts").size(), 11u);
}

TEST_F(ProxyRouteTest, ConnectionCloseIsHonoured) {
  const json s = stream({{"name", "close"}, {"ads", 0}});
  Conn c(port_);
  c.send(get_request(port_, proxied(s["live"][0]), false));
  const Answer a = c.read_answer();
  EXPECT_TRUE(a.complete);
  EXPECT_EQ(a.header("Connection"), "close");
  // read_answer stops as soon as the body is complete, so the close has to be observed separately.
  EXPECT_TRUE(c.closes_within(5s));
}

}  // namespace
