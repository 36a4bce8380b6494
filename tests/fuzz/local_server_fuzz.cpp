// The local server's request handling over a real loopback connection. The input is the byte
// stream a client sends, cut into several writes (the first byte says how many, the positions
// follow from the input), then the client stops sending and reads to the end. Beyond not
// crashing: the server's bytes are a run of complete HTTP/1.1 answers (status line, headers
// without stray line breaks, a Content-Length and exactly that many body bytes, and
// "X-Content-Type-Options: nosniff" on every one), no byte
// follows an answer that said "Connection: close", and it answers no more requests than it
// was sent.
//
// The proxy route runs without an HTTP client, so it never leaves the machine: every fetch it
// would make answers 502.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "fuzz_check.hpp"
#include "qel_app/proxy/hls.hpp"
#include "qel_app/proxy/server.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The host and origin the harness's server takes for its own; requests in the corpus name them.
constexpr std::string_view kOwnHost = "127.0.0.1:8080";

struct World {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::shared_ptr<qel_app::proxy::ServerShared> shared = std::make_shared<qel_app::proxy::ServerShared>();

  World() {
    std::map<std::string, std::string> files{
        {"index.html", "<!doctype html><title>x</title>"},
        {"assets/app.js", "console.log(1)"},
        {"./assets/app.css", "body{}"}};
    shared->www = std::make_shared<qel_app::proxy::WwwRoot>(std::move(files));
    shared->extra = std::make_shared<qel_app::proxy::ExtraPages>();
    shared->extra->put_json("/qel/emotes.json", "{\"emotes\":[]}");
    shared->ad_skip = std::make_shared<qel_app::proxy::AdSkip>("stitched-ad", std::vector<std::string>{"example.com"});
    shared->port = 8080;
    shared->own_host = std::string(kOwnHost);
    shared->own_origin = "http://" + shared->own_host;
    shared->idle_limit = std::chrono::milliseconds(2000);
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

// The count of requests in the stream, generously: every header-block end could start an answer.
std::size_t max_answers(std::string_view in) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < in.size(); ++i) n += in[i] == '\n';
  return n + 1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Checks that `out` is a run of complete answers; returns how many.
std::size_t check_answers(std::string_view out, std::string_view in) {
  std::size_t count = 0;
  while (!out.empty()) {
    const auto head_end = out.find("\r\n\r\n");
    QEL_FUZZ_CHECK(head_end != std::string_view::npos, out);
    const std::string_view head = out.substr(0, head_end);
    QEL_FUZZ_CHECK(head.starts_with("HTTP/1.1 "), out);
    QEL_FUZZ_CHECK(head.size() >= 12, out);
    for (std::size_t i = 9; i < 12; ++i) QEL_FUZZ_CHECK(head[i] >= '0' && head[i] <= '9', head);
    std::optional<std::size_t> length;
    bool close = false;
    bool nosniff = false;
    std::size_t pos = head.find("\r\n");
    QEL_FUZZ_CHECK(pos != std::string_view::npos, head);
    QEL_FUZZ_CHECK(head.substr(0, pos).find('\n') == std::string_view::npos, head);
    pos += 2;
    while (pos <= head.size()) {
      auto end = head.find("\r\n", pos);
      if (end == std::string_view::npos) end = head.size();
      const std::string_view line = head.substr(pos, end - pos);
      pos = end + 2;
      // A header line holds no line break or NUL of its own and has a name and a colon.
      for (char c : line) QEL_FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0', head);
      const auto colon = line.find(": ");
      QEL_FUZZ_CHECK(colon != std::string_view::npos && colon > 0, line);
      const std::string name = lower(line.substr(0, colon));
      const std::string_view value = line.substr(colon + 2);
      if (name == "content-length") {
        QEL_FUZZ_CHECK(!length, head);
        std::size_t n = 0;
        const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        QEL_FUZZ_CHECK(ec == std::errc{} && p == value.data() + value.size(), line);
        length = n;
      } else if (name == "x-content-type-options") {
        nosniff = value == "nosniff";
      } else if (name == "connection") {
        QEL_FUZZ_CHECK(value == "close" || value == "keep-alive", line);
        close = value == "close";
      }
    }
    QEL_FUZZ_CHECK(length.has_value(), head);
    QEL_FUZZ_CHECK(nosniff, head);
    out.remove_prefix(head_end + 4);
    QEL_FUZZ_CHECK(out.size() >= *length, head);
    out.remove_prefix(*length);
    ++count;
    if (close) QEL_FUZZ_CHECK(out.empty(), in);
  }
  QEL_FUZZ_CHECK(count <= max_answers(in), in);
  return count;
}

// Connects to the harness's listener (asynchronously: a blocking connect is cut short by the
// fuzzer's timer signal), writes the pieces and reads everything the server sends.
asio::awaitable<void> client(std::vector<std::string_view> pieces, std::string& got, bool& done) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  tcp::socket sock(ex);
  auto [cec] = co_await sock.async_connect(world().acceptor.local_endpoint(), asio::as_tuple(asio::use_awaitable));
  QEL_FUZZ_CHECK(!cec, cec.message());
  for (const auto piece : pieces) {
    auto [wec, n] = co_await asio::async_write(sock, asio::buffer(piece.data(), piece.size()),
                                               asio::as_tuple(asio::use_awaitable));
    if (wec) break;  // the server may end the connection before it has read everything
    // Let the server read this piece before the next arrives.
    for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);
  char buf[16384];
  for (;;) {
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got.append(buf, n);
    if (rec) break;
  }
  done = true;
}

// Accepts one connection and serves it as the program's server does.
asio::awaitable<void> serve_one() {
  auto [ec, sock] = co_await world().acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  QEL_FUZZ_CHECK(!ec, ec.message());
  (void)co_await qel_app::proxy::handle_connection(std::move(sock), world().shared);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  const std::size_t cuts = data[0] % 8;
  const std::string_view stream = qel_fuzz::as_text(data + 1, size - 1);
  if (stream.size() > 64 * 1024) return 0;

  // Cut positions spread over the stream, moved by the bytes at them.
  std::vector<std::size_t> at;
  for (std::size_t k = 1; k <= cuts && !stream.empty(); ++k) {
    std::size_t p = stream.size() * k / (cuts + 1);
    p = (p + static_cast<unsigned char>(stream[p])) % (stream.size() + 1);
    at.push_back(p);
  }
  std::sort(at.begin(), at.end());
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (const std::size_t p : at) {
    pieces.push_back(stream.substr(from, p - from));
    from = p;
  }
  pieces.push_back(stream.substr(from));

  std::string got;
  bool done = false;
  asio::co_spawn(w.io, serve_one(), asio::detached);
  asio::co_spawn(w.io, client(std::move(pieces), got, done), asio::detached);
  w.io.restart();
  w.io.run();
  QEL_FUZZ_CHECK(done, stream);
  check_answers(got, stream);
  return 0;
}
