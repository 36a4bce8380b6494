// The local server over real loopback sockets, spoken to byte by byte.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "paths.hpp"
#include "qel_app/proxy/server.hpp"

// Drives the local HTTP server through blocking sockets and checks the bytes and the connection
// state that come back. Server starts it on a thread pool with page files held in memory and a
// table of published documents that a test can fill while it runs. Client sends raw text and cuts
// the incoming stream into Response values, keeping surplus bytes for the next read. get() builds
// a request with the Host the server demands, and once() spends one connection on it. The tests
// cover routes, headers, refusals, connection reuse, limits and failures, and the last two call
// helpers directly without a server.
extern char** environ;

namespace {

using namespace qel_app::proxy;
using namespace std::chrono_literals;

struct Server {
  boost::asio::thread_pool pool{2};
  // Shared with the running server, so a document put in after the start is found by the next
  // request.
  std::shared_ptr<ExtraPages> extra = std::make_shared<ExtraPages>();
  std::uint16_t port = 0;

  // The default files include awkward names on purpose: an upper-case extension, no extension, and
  // a leading "./" that requests leave out.
  explicit Server(ServerOptions opts = {}, std::map<std::string, std::string> files = {
                                               {"index.html", "<html>hi</html>"},
                                               {"assets/index-abc.js", "console.log(1)"},
                                               {"X.JS", "upper"},
                                               {"LICENSE", "plain"},
                                               {"./dot.txt", "dotted"},
                                           }) {
    auto www = std::make_shared<const WwwRoot>(std::move(files));
    auto r = bind_and_serve(pool.get_executor(), www, nullptr, extra, nullptr, opts);
    EXPECT_TRUE(r) << r.error();
    if (r) port = *r;
  }
  // Stopping before joining drops the pending waits for connections and data; otherwise join()
  // would not return while the server listens.
  ~Server() {
    pool.stop();
    pool.join();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string origin() const { return "http://" + host(); }
};

struct Response {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return "<none>";
  }
  // In "HTTP/1.1 200 OK" the version and the blank take 9 characters, so the code is the three
  // from index 9.
  int status() const { return std::stoi(status_line.substr(9, 3)); }
};

// A plain blocking client; every read waits at most a few seconds.
class Client {
public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // TCP_NODELAY sends small pieces at once instead of holding them back to be joined, which the
    // split-request test depends on.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The socket may take only part of the bytes, so the loop drops what was sent and goes on.
  // MSG_NOSIGNAL turns a write to a closed connection into an error the assertion reports, instead
  // of a SIGPIPE that would end the test program.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // True when something (data or the end of the stream) arrives within `limit`.
  bool readable_within(std::chrono::milliseconds limit) {
    // Bytes read along with an earlier answer are already here, and poll would not report them.
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

  // True when the server has closed the stream (after any answers already read).
  bool closed_within(std::chrono::milliseconds limit) {
    // Left-over bytes are an answer nobody has read, so the stream does not count as cleanly
    // ended.
    if (!buf_.empty()) return false;
    if (!readable_within(limit)) return false;
    // poll reports data and the end of the stream alike; only recv returning 0 means the end. A
    // data byte read here is lost to read_response, so this check belongs after the last expected
    // answer.
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

  // Returns the next whole answer, or nothing when the time runs out, the stream ends or a read
  // fails. One deadline covers head and body together, however many reads they take.
  std::optional<Response> read_response(std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    Response r;
    std::string head = buf_.substr(0, end);
    // pos stays on the line break before the next header. For "HTTP/1.1 200 OK" it is 15, so the
    // first header starts at 17. After the last header, next is npos and the loop ends.
    std::size_t pos = head.find("\r\n");
    r.status_line = head.substr(0, pos);
    std::size_t length = 0;
    while (pos != std::string::npos) {
      const auto next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      const auto colon = line.find(": ");
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      // Without this header length stays 0, and the answer ends at its blank line.
      if (r.headers.back().first == "Content-Length") length = std::stoul(r.headers.back().second);
      pos = next;
    }
    // The 4 is the blank line's "\r\n\r\n", which head leaves out.
    while (buf_.size() < end + 4 + length) {
      if (!fill(deadline)) return std::nullopt;
    }
    r.body = buf_.substr(end + 4, length);
    r.raw = buf_.substr(0, end + 4 + length);
    // Removes only this answer, so the start of a pipelined one stays for the next call.
    buf_.erase(0, end + 4 + length);
    return r;
  }

private:
  // Does one wait and one read, adding whatever came to buf_. The time left is worked out anew on
  // each call, so slow pieces cannot stretch the caller's deadline. A timeout, the end of the
  // stream and an error all give false.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  // Bytes received but not yet returned as a Response; it may hold several answers at once.
  std::string buf_;
};

// extra must be whole header lines, each with its own "\r\n", because the blank line that ends the
// head follows directly.
std::string get(const Server& s, const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + s.host() + "\r\n" + extra + "\r\n";
}

std::optional<Response> once(const Server& s, const std::string& request) {
  Client c(s.port);
  c.send(request);
  return c.read_response();
}

// Compares whole answers, so the order of the headers and the absent ones count too: the 404
// carries neither Content-Type nor Cache-Control.
TEST(LocalServer, WireFormatIsByteExact) {
  Server s;
  auto r = once(s, get(s, "/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->raw,
            "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 15\r\n"
            "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
            "Content-Security-Policy: frame-ancestors 'none'\r\nX-Content-Type-Options: nosniff\r\n"
            "\r\n<html>hi</html>");
  auto m = once(s, get(s, "/missing.png"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->raw,
            "HTTP/1.1 404 Not Found\r\nConnection: keep-alive\r\nContent-Length: 9\r\n"
            "Content-Security-Policy: frame-ancestors 'none'\r\nX-Content-Type-Options: nosniff\r\n"
            "\r\nnot found");
}

// A policy in a meta element cannot forbid framing, so the page's own policy also goes out as a
// header, with framing forbidden; and no answer lets the engine guess another type.
TEST(LocalServer, PagePolicyAndNoSniffHeaders) {
  const std::string policy = "default-src 'self'; script-src 'self'; frame-src 'none'";
  // The policy reaches the server only inside the page's meta element, so the header checked below
  // must have been taken from there.
  Server s({}, {{"index.html", "<!doctype html><html><head><meta charset=\"UTF-8\" />\n"
                               "<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\" />"
                               "</head></html>"},
                {"assets/app.js", "1"}});
  s.extra->put_json("/qel/emotes.json", "{}");
  const std::string page_policy = policy + "; frame-ancestors 'none'";
  struct Case {
    std::string request;
    int status;
    std::string csp;  // "<none>": no policy header
  };
  // The policy goes with the page's own paths, even when they end in 404 or in 403 for "..".
  // Published documents, OPTIONS and requests refused for their origin, method or form go without
  // it.
  const Case cases[] = {
      {get(s, "/"), 200, page_policy},
      {get(s, "/index.html"), 200, page_policy},
      {get(s, "/assets/app.js"), 200, page_policy},
      {get(s, "/missing.png"), 404, page_policy},
      {get(s, "/a/../index.html"), 403, page_policy},
      {get(s, "/qel/emotes.json"), 200, "<none>"},
      {get(s, "/qel/none.json"), 404, "<none>"},
      {"OPTIONS / HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n", 204, "<none>"},
      {get(s, "/", "Origin: http://127.0.0.1:1\r\n"), 403, "<none>"},
      {"DELETE / HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n", 405, "<none>"},
      {"G(T / HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n", 400, "<none>"},
  };
  for (const auto& c : cases) {
    auto r = once(s, c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status(), c.status) << c.request;
    EXPECT_EQ(r->header("Content-Security-Policy"), c.csp) << c.request;
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff") << c.request;
  }
}

TEST(LocalServer, PageFileRoutes) {
  Server s;
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string type;
  } cases[] = {
      {"/", 200, "<html>hi</html>", "text/html; charset=utf-8"},
      {"/?x=1", 200, "<html>hi</html>", "text/html; charset=utf-8"},
      {"//index.html", 200, "<html>hi</html>", "text/html; charset=utf-8"},
      {"/index.html?v=2", 200, "<html>hi</html>", "text/html; charset=utf-8"},
      {"/assets\\index-abc.js", 200, "console.log(1)", "application/javascript; charset=utf-8"},
      {"/assets/index-abc.js", 200, "console.log(1)", "application/javascript; charset=utf-8"},
      {"/X.JS", 200, "upper", "application/octet-stream"},
      {"/LICENSE", 200, "plain", "application/octet-stream"},
      {"/dot.txt", 200, "dotted", "application/octet-stream"},
      {"/a/../index.html", 403, "forbidden", "<none>"},
      {"/a..b", 403, "forbidden", "<none>"},
      {"/missing.png", 404, "not found", "<none>"},
      {"/qel", 404, "not found", "<none>"},
  };
  for (const auto& c : cases) {
    auto r = once(s, get(s, c.target));
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status(), c.status) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
    EXPECT_EQ(r->header("Content-Type"), c.type) << c.target;
  }
}

TEST(LocalServer, PublishedDocuments) {
  Server s;
  s.extra->put_json("/qel/emotes.json", R"({"twitch":[]})");
  auto r = once(s, get(s, "/qel/emotes.json?v=3"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->raw,
            "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 13\r\n"
            "Content-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n"
            "Access-Control-Allow-Origin: *\r\nX-Content-Type-Options: nosniff\r\n\r\n{\"twitch\":[]}");
  s.extra->put_json("qel/emotes.json?ignored", "{}");  // replaces: same key once normalised
  EXPECT_EQ(once(s, get(s, "/qel/emotes.json"))->body, "{}");
  // The 404 has the open-origin header as well; without it a browser page from another origin
  // could not read even the status.
  auto missing = once(s, get(s, "/qel/other.json"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status(), 404);
  EXPECT_EQ(missing->header("Access-Control-Allow-Origin"), "*");
}

TEST(LocalServer, MethodsAndOptions) {
  Server s;
  // The method is matched without regard to case.
  auto lower = once(s, "get /index.html HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->status(), 200);
  // A request line with no target is answered like "/".
  auto bare = once(s, "GET\r\nHost: " + s.host() + "\r\n\r\n");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->body, "<html>hi</html>");

  auto opt = once(s, "OPTIONS /whatever HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n");
  ASSERT_TRUE(opt);
  EXPECT_EQ(opt->raw,
            "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\nContent-Length: 0\r\n"
            "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, OPTIONS\r\n"
            "Access-Control-Allow-Headers: *\r\nAccess-Control-Allow-Private-Network: true\r\n"
            "X-Content-Type-Options: nosniff\r\n\r\n");

  Client c(s.port);
  // Both requests go out together, so the GET is already on its way when the HEAD is refused. An
  // answer to it would leave bytes to read, and closed_within would then be false.
  c.send("HEAD / HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n" + get(s, "/"));
  auto head = c.read_response();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->raw,
            "HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\nContent-Length: 0\r\n"
            "X-Content-Type-Options: nosniff\r\n\r\n");
  EXPECT_TRUE(c.closed_within(5s));  // the request after it is not answered
}

// An Origin may be absent, but when present it must equal the server's own, apart from blanks
// around it; even a trailing slash is refused. Host must be there exactly once, as the numeric
// address with the port, so localhost is refused. Header names match in any case.
TEST(LocalServer, RefusesOtherOriginsAndHosts) {
  Server s;
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {get(s, "/", "Origin: " + s.origin() + "\r\n"), 200},
      {get(s, "/", "origin:   " + s.origin() + "  \r\n"), 200},
      {get(s, "/", "Origin: http://127.0.0.1:1\r\n"), 403},
      {get(s, "/", "ORIGIN: null\r\n"), 403},
      {get(s, "/", "Origin: " + s.origin() + "/\r\n"), 403},
      {"OPTIONS / HTTP/1.1\r\nHost: " + s.host() + "\r\nOrigin: http://evil.example\r\n\r\n", 403},
      {"GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(s.port) + "\r\n\r\n", 403},
      {"GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(s.port) + "\r\n\r\n", 403},
      {"GET / HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n", 403},
      {"GET / HTTP/1.1\r\n\r\n", 403},
      {"GET / HTTP/1.1\r\nHost: " + s.host() + "\r\nHost: evil.example\r\n\r\n", 403},
      {"GET / HTTP/1.1\r\nhOsT: " + s.host() + "\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    auto r = once(s, c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status(), c.status) << c.request;
    if (c.status == 403) {
      EXPECT_EQ(r->body, "forbidden");
      // The other two are Connection and Content-Length; a page policy here would make a fourth.
      EXPECT_EQ(r->headers.size(), 3u) << "no extra headers but nosniff";
    }
  }
}

TEST(LocalServer, KeepAliveAndConnectionClose) {
  Server s;
  {
    Client c(s.port);
    for (int i = 0; i < 3; ++i) {
      c.send(get(s, "/"));
      auto r = c.read_response();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->header("Connection"), "keep-alive");
    }
    // The capital C shows that the value is compared without regard to case.
    c.send(get(s, "/", "Connection: Close\r\n"));
    auto last = c.read_response();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->header("Connection"), "close");
    EXPECT_TRUE(c.closed_within(5s));
  }
  {
    // Without the blank after the colon the connection stays open, as the page expects.
    Client c(s.port);
    c.send(get(s, "/", "Connection:close\r\n"));
    auto r = c.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "keep-alive");
    // A second request on the same connection proves that it is really open, beyond what the
    // header says.
    c.send(get(s, "/missing"));
    ASSERT_TRUE(c.read_response());
  }
}

TEST(LocalServer, RequestSplitAcrossPacketsIsOneRequest) {
  Server s;
  Client c(s.port);
  const std::string req = get(s, "/assets/index-abc.js", "Connection: close\r\n");
  // The first 7 bytes are "GET /as". The next 20 end at the "HT" of "HTTP/1.1", so both cuts fall
  // inside the request line.
  c.send(req.substr(0, 7));
  EXPECT_FALSE(c.readable_within(150ms)) << "answered half a request";
  c.send(req.substr(7, 20));
  EXPECT_FALSE(c.readable_within(50ms)) << "answered half a request";
  c.send(req.substr(27));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "console.log(1)");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.closed_within(5s));
}

TEST(LocalServer, PipelinedRequestsAreAllAnsweredInOrder) {
  Server s;
  Client c(s.port);
  // The stray line end between requests must be skipped. The 5 bytes of "hello" must be taken as a
  // body, or they would run into the next request line as "helloGET".
  c.send(get(s, "/assets/index-abc.js") + get(s, "/missing") + "\r\n" +
         get(s, "/", "Content-Length: 5\r\n") + "hello" + get(s, "/X.JS", "Connection: close\r\n"));
  // The last request asks for the close, which ends the loop below at once; otherwise the final
  // read would wait out its 5 seconds.
  std::vector<std::string> bodies;
  while (auto r = c.read_response()) bodies.push_back(r->body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"console.log(1)", "not found", "<html>hi</html>", "upper"}));
}

TEST(LocalServer, LongRequestIsReadWhole) {
  Server s;
  Client c(s.port);
  // 9000 bytes of headers: more than one read, still one request.
  c.send(get(s, "/", "X-Pad: " + std::string(9000, 'a') + "\r\n") + get(s, "/X.JS"));
  auto first = c.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "<html>hi</html>");
  // The second request was sent straight after the padding, so its answer shows that no bytes past
  // the first request's end were lost.
  auto second = c.read_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "upper");
}

TEST(LocalServer, BadRequestsAreRefusedAndClosed) {
  Server s;
  // The length 23 given for the third request keeps its zero byte, where a plain literal would
  // stop after "GET /". The 17000 bytes of padding are over the header limit, while the 9000 of
  // the test before are under it.
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"G(T / HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n", 400},
      {"GET / FTP/1.0\r\nHost: " + s.host() + "\r\n\r\n", 400},
      {std::string("GET /\0 HTTP/1.1\r\nHost: ", 23) + s.host() + "\r\n\r\n", 400},
      {get(s, "/", "Content-Length: x\r\n"), 400},
      {get(s, "/", "X-Pad: " + std::string(17000, 'a') + "\r\n"), 431},
      {" / HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n", 405},  // no method at all
  };
  for (const auto& c : cases) {
    Client cl(s.port);
    cl.send(c.request);
    auto r = cl.read_response();
    // Only the first 40 characters are printed, to keep the padding out of the failure message.
    ASSERT_TRUE(r) << c.request.substr(0, 40);
    EXPECT_EQ(r->status(), c.status) << c.request.substr(0, 40);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(cl.closed_within(5s));
  }
  // An endless header block is cut off at the limit, not buffered without end.
  Client endless(s.port);
  endless.send("GET / HTTP/1.1\r\nX-Pad: ");
  // Sends 5 times 8192, or 40960 bytes, with no blank line. The request never becomes complete, so
  // the 431 can only come from its size.
  for (int i = 0; i < 5; ++i) endless.send(std::string(8192, 'b'));
  auto r = endless.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 431);
}

TEST(LocalServer, IdleConnectionsAreClosedWithoutAnswer) {
  ServerOptions opts;
  // Far below the 5 seconds the checks wait, so a pass means the limit worked.
  opts.idle_limit = 200ms;
  Server s(opts);
  Client silent(s.port);
  // closed_within is true only if the very first thing read is the end of the stream, so this also
  // proves that no answer was sent.
  EXPECT_TRUE(silent.closed_within(5s));

  Client partial(s.port);
  partial.send("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(partial.closed_within(5s));

  Client after(s.port);
  after.send(get(s, "/"));
  ASSERT_TRUE(after.read_response());
  EXPECT_TRUE(after.closed_within(5s));  // kept alive, then idle
}

// The window's web engine starts its helper processes while the server already holds
// connections. A helper that inherits one keeps it open after the server has ended it, so the
// client never hears of the end and keeps waiting on that connection.
TEST(LocalServer, ConnectionsItEndsAreEndedForTheClientEvenWhileAChildProcessRuns) {
  ServerOptions opts;
  // Long enough for the child to start while the connection is still open, and short enough to run
  // out within the 5 second wait.
  opts.idle_limit = 500ms;
  Server s(opts);
  Client c(s.port);
  c.send(get(s, "/"));
  ASSERT_TRUE(c.read_response());  // the server holds the accepted connection by now

  // argv takes pointers to non-const characters, so the words are arrays here and not literals.
  char sleep_cmd[] = "sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_cmd, seconds, nullptr};
  pid_t child = -1;
  // With no file actions the child inherits each descriptor not marked close-on-exec. An accepted
  // connection without that mark would stay open in the child.
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
  // The result is kept and checked only after the child is killed and reaped, so a failure leaves
  // no process behind. The child's 30 seconds outlast the 5 second wait.
  const bool closed = c.closed_within(5s);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(closed);
}

TEST(LocalServer, BindFailureIsReported) {
  boost::asio::thread_pool pool(1);
  ServerOptions opts;
  // This is no address, so the call fails before it serves anything, and the null page root is
  // never needed.
  opts.bind_address = "no such address";
  auto r = bind_and_serve(pool.get_executor(), nullptr, nullptr, nullptr, nullptr, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "io: could not resolve to any address");
}

TEST(LocalServer, KeepsAcceptingAfterAFailedAccept) {
#ifdef QEL_SANITIZED
  // With the descriptors used up, the sanitizers' own runtime fails too: UBSan's vptr check
  // opens a pipe (pipe2) to probe memory, and its failure there is reported as a fault of ours.
  GTEST_SKIP() << "uses up every file descriptor, which the sanitizers' runtime needs as well";
#endif
  qel_test::TempDir dir;
  qel_test::ScopedEnv local("LOCALAPPDATA", dir.path().c_str());
  Server s;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // The capture starts before accepts can fail, so the message is caught whenever it is written.
  testing::internal::CaptureStderr();

  // Use up every descriptor but one, connect with that one: the server cannot accept.
  rlimit low = old;
  // Only the soft limit is lowered, which keeps the filling loop short and lets the old value be
  // restored below. Descriptors already open stay valid.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  // The number just closed goes to the client's socket next. Left in the list, it would be closed
  // a second time below and cut that connection.
  fillers.pop_back();
  // Connecting works without an accept, because the system completes the connection and queues it
  // on the listening socket.
  auto c = std::make_unique<Client>(s.port);
  // Neither an answer nor an end may arrive: the connection has to stay queued.
  EXPECT_FALSE(c->readable_within(300ms));

  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  // The request goes over the connection that could not be accepted earlier, so an answer means
  // the server tried again.
  c->send(get(s, "/"));
  auto r = c->read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 200);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[qel] proxy accept failed: "), std::string::npos) << err;
  // A new connection shows that accepting goes on after the recovery.
  Client fresh(s.port);
  fresh.send(get(s, "/X.JS"));
  EXPECT_EQ(fresh.read_response()->body, "upper");
}

// The type depends on the text after the last dot, in exact lower case: "a.tar.gz" is looked up as
// gz, and "a." has nothing to look up. Unknown ones get the general binary type.
TEST(ServerPieces, ContentTypes) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"a.js", "application/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.svg", "image/svg+xml"},
      {"a.m3u8", "application/vnd.apple.mpegurl"},
      {"a.ts", "video/mp2t"},
      {"a.mp4", "video/mp4"},
      {"a.m4s", "video/mp4"},
      {"X.JS", "application/octet-stream"},
      {"a.tar.gz", "application/octet-stream"},
      {"js", "application/javascript; charset=utf-8"},  // no dot: the whole name is the extension
      {"html", "text/html; charset=utf-8"},
      {"a.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type(c.name), c.type) << c.name;
}

TEST(ServerPieces, ExtraPathsAndRootLookup) {
  EXPECT_EQ(normalize_extra_path(""), "/");
  EXPECT_EQ(normalize_extra_path("qel/a.json?v=1"), "/qel/a.json");
  EXPECT_EQ(normalize_extra_path("/qel/a.json"), "/qel/a.json");
  // Cutting at the question mark leaves nothing, which becomes "/" just as the empty path does.
  EXPECT_EQ(normalize_extra_path("?x"), "/");

  // A leading "./" is dropped from stored names, while lookups drop leading slashes and turn
  // backslashes into slashes.
  WwwRoot www(std::map<std::string, std::string>{{"index.html", "i"}, {"./d.txt", "d"}, {"a/b.js", "b"}});
  EXPECT_EQ(www.get("///index.html"), "i");
  EXPECT_EQ(www.get("a\\b.js"), "b");
  EXPECT_EQ(www.get("d.txt"), "d");
  EXPECT_FALSE(www.get("INDEX.HTML"));
  // An empty name finds nothing, so the choice of index.html for "/" is made outside get().
  EXPECT_FALSE(www.get(""));
}

}  // namespace
