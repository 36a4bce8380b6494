#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel_app/proxy/framing.hpp"
#include "qel_app/proxy/port_file.hpp"
#include "qel_app/proxy/route.hpp"
#include "qel_app/proxy/server.hpp"
#include "qel_app/base/boot_log.hpp"
#include "qel_core/text.hpp"

namespace qel_app::proxy {

namespace asio = boost::asio;
using asio::awaitable;
using qel_core::Error;
using qel_core::Result;

namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr auto kAcceptPause = std::chrono::milliseconds(200);
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 256 * 1024;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Waits for the next bytes with the idle limit; nothing when the limit passed, the read failed
// or the peer closed.
awaitable<std::optional<std::size_t>> read_some(Stream& s, char* data, std::size_t size,
                                                std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(s.get_executor());
  timer.expires_after(limit);
  auto r = co_await (s.async_read_some(asio::buffer(data, size), use_tuple) ||
                     timer.async_wait(use_tuple));
  if (r.index() != 0) co_return std::nullopt;
  auto [ec, n] = std::get<0>(r);
  if (ec || n == 0) co_return std::nullopt;
  co_return n;
}

// Ends a connection the server chose to end after an answer. Closing a socket with unread
// input makes the system reset the connection, and a reset can destroy the answer before the
// client reads it; so stop sending first and let the client's remaining bytes drain briefly.
awaitable<void> linger_close(Stream& s, std::vector<char>& chunk) {
  boost::system::error_code ignored;
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    auto n = co_await read_some(s, chunk.data(), chunk.size(), kLingerTime);
    if (!n) break;
    drained += *n;
  }
  s.close(ignored);
}

// Every socket of the server is closed on exec. The window's web engine starts its helper
// processes while connections are already open; a helper that inherited one would hold it open
// after the server ended it, so the client would not hear of the end and would keep waiting on
// that connection. A connection is therefore accepted with the flag already set, not given it
// afterwards, when a helper may have been started in between.
awaitable<void> accept_loop(asio::ip::tcp::acceptor acceptor,
                            std::shared_ptr<const ServerShared> shared) {
  auto ex = acceptor.get_executor();
  boost::system::error_code ec;
  const auto protocol = acceptor.local_endpoint(ec).protocol();
  for (;;) {
    auto [wait_ec] = co_await acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, use_tuple);
    ec = wait_ec;
    int fd = -1;
    if (!ec) {
      fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int err = errno;
        // Nothing to take after all, or a client that gave up before it was taken.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
        ec.assign(err, boost::system::system_category());
      }
    }
    Stream sock(asio::make_strand(ex));
    if (!ec) {
      sock.assign(protocol, fd, ec);
      if (ec) ::close(fd);
    }
    if (ec) {
      if (!acceptor.is_open()) co_return;
      // Running out of descriptors or a connection reset before accept must not stop the page
      // from ever loading again: note it, give the system a moment, keep accepting.
      boot_log("proxy accept failed: " + ec.message());
      asio::steady_timer pause(ex);
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    auto conn_ex = sock.get_executor();
    asio::co_spawn(conn_ex, handle_connection(std::move(sock), shared), asio::detached);
  }
}

}  // namespace

bool UpstreamNotes::first(const std::string& key) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  // Faults long over are forgotten, so the set stays as small as the faults of the last minute.
  if (seen_.size() > 256) std::erase_if(seen_, [&](const auto& e) { return now - e.second >= quiet_; });
  auto [it, added] = seen_.try_emplace(key, now);
  if (!added && now - it->second < quiet_) return false;
  it->second = now;
  return true;
}

std::optional<std::string> WwwRoot::get(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string name(path);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  if (auto it = files_.find(name); it != files_.end()) return it->second;
  if (auto it = files_.find("./" + name); it != files_.end()) return it->second;
  return std::nullopt;
}

std::string normalize_extra_path(std::string_view path) {
  path = path.substr(0, path.find('?'));
  std::string out;
  if (path.empty() || path.front() != '/') out.push_back('/');
  out.append(path);
  return out;
}

void ExtraPages::put_json(std::string_view path, std::string body) {
  put(path, "application/json; charset=utf-8", std::move(body));
}

void ExtraPages::put(std::string_view path, std::string content_type, std::string body) {
  auto key = normalize_extra_path(path);
  std::lock_guard lk(mu_);
  pages_.insert_or_assign(std::move(key), Entry{std::move(content_type), std::move(body)});
}

std::optional<ExtraPages::Entry> ExtraPages::get(std::string_view path) const {
  auto key = normalize_extra_path(path);
  std::lock_guard lk(mu_);
  auto it = pages_.find(key);
  if (it == pages_.end()) return std::nullopt;
  return it->second;
}

std::string_view content_type(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? file_name : file_name.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> table[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "application/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"m3u8", "application/vnd.apple.mpegurl"},
      {"ts", "video/mp2t"},
      {"mp4", "video/mp4"},
      {"m4s", "video/mp4"},
  };
  for (const auto& [e, t] : table) {
    if (e == ext) return t;
  }
  return "application/octet-stream";
}

namespace {

// The policy of a page's meta element, or nothing. Our own page writes it as
// <meta http-equiv="Content-Security-Policy" content="...">.
std::optional<std::string> meta_policy(std::string_view html) {
  const std::size_t at = qel_core::text::ascii_lower(html).find("http-equiv=\"content-security-policy\"");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t tag_end = html.find('>', at);
  const std::string_view tag = html.substr(at, tag_end == std::string_view::npos ? std::string_view::npos : tag_end - at);
  constexpr std::string_view kContent = "content=\"";
  const std::size_t c = tag.find(kContent);
  if (c == std::string_view::npos) return std::nullopt;
  const std::size_t start = c + kContent.size();
  const std::size_t end = tag.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(tag.substr(start, end - start));
}

}  // namespace

WwwRoot::WwwRoot(std::map<std::string, std::string> files) : files_(std::move(files)) {
  // A policy in a meta element cannot forbid framing; the header carries the page's own policy
  // with framing forbidden, so one policy is written in one place, the page.
  const auto index = get("index.html");
  const auto policy = index ? meta_policy(*index) : std::nullopt;
  csp_ = policy && !policy->empty() ? *policy + "; frame-ancestors 'none'" : "frame-ancestors 'none'";
}

Answer serve_static(std::string_view target, const WwwRoot& www, bool keep_alive) {
  const Headers policy{{"Content-Security-Policy", www.content_security_policy()}};
  std::string name;
  if (target == "/" || target.substr(0, 2) == "/?") {
    name = "index.html";
  } else {
    std::string_view path = target.substr(0, target.find('?'));
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    name.assign(path);
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
  }
  if (name.find("..") != std::string::npos) return {403, "Forbidden", policy, "forbidden", keep_alive};
  if (auto bytes = www.get(name)) {
    Headers h{{"Content-Type", std::string(content_type(name))}, {"Cache-Control", "no-store"}, policy.front()};
    return {200, "OK", std::move(h), std::move(*bytes), keep_alive};
  }
  return {404, "Not Found", policy, "not found", keep_alive};
}

namespace {

Answer serve_document(std::string_view path, const ExtraPages& extra, bool keep_alive) {
  if (auto doc = extra.get(path)) {
    Headers found{{"Content-Type", std::move(doc->content_type)},
                  {"Cache-Control", "no-store"},
                  {"Access-Control-Allow-Origin", "*"}};
    return {200, "OK", std::move(found), std::move(doc->body), keep_alive};
  }
  return {404, "Not Found", {{"Access-Control-Allow-Origin", "*"}}, "not found", keep_alive};
}

Answer preflight(bool keep_alive) {
  Headers cors{{"Access-Control-Allow-Origin", "*"},
               {"Access-Control-Allow-Methods", "GET, OPTIONS"},
               {"Access-Control-Allow-Headers", "*"},
               {"Access-Control-Allow-Private-Network", "true"}};
  return {204, "No Content", std::move(cors), {}, keep_alive};
}

// A plain text answer without extra headers.
Answer refused(std::uint16_t status, std::string_view reason, std::string_view body, bool keep_alive) {
  return {status, std::string(reason), {}, std::string(body), keep_alive};
}

// One after which the session ends the connection.
Answer closing(std::uint16_t status, std::string_view reason, std::string_view body) {
  return refused(status, reason, body, false);
}

}  // namespace

Handled handle_request(const CheckedRequest& req, const WwwRoot& www, const ExtraPages& extra) {
  const std::string method = qel_core::text::ascii_lower(req.method);
  const std::string_view target = req.target;
  const std::string_view path = target.substr(0, target.find('?'));
  if (method == "options") return preflight(req.keep_alive);
  if (method != "get") return closing(405, "Method Not Allowed", {});
  if (target.substr(0, 6) == "/proxy") return ProxyRelay{req.target, req.keep_alive};
  if (path.substr(0, 5) == "/qel/") return serve_document(path, extra, req.keep_alive);
  return serve_static(target, www, req.keep_alive);
}

namespace {

// One connection, request after request: reads each one whole and checks it, answers it
// through the handler, and ends the connection when an answer says so or the client goes
// quiet. A refusal of the session's own (too large, malformed, another page's) is answered the
// same way as the handler's answers.
class Session {
public:
  Session(Stream s, std::shared_ptr<const ServerShared> shared)
      : stream_(std::move(s)), shared_(std::move(shared)), chunk_(kReadChunk, 0) {}

  awaitable<Result<void>> run() {
    boost::system::error_code ignored;
    stream_.set_option(asio::ip::tcp::no_delay(true), ignored);
    for (;;) {
      auto incoming = co_await next_request();
      if (!incoming) co_return qel_core::ok();
      const Handled handled = std::holds_alternative<CheckedRequest>(*incoming)
                                  ? handle_request(std::get<CheckedRequest>(*incoming), *shared_->www, *shared_->extra)
                                  : Handled(std::get<Answer>(*incoming));
      auto written = co_await write(handled);
      // An answer that failed part-way (a 502, a cut segment) ends the connection like every
      // other close: stop sending, then drain, so no reset destroys what was sent.
      if (!written || !keeps_alive(handled)) {
        co_await linger_close(stream_, chunk_);
        co_return written;
      }
    }
  }

private:
  // A request for the handler, or the session's own answer refusing it.
  using Incoming = std::variant<CheckedRequest, Answer>;

  struct HeadRead {
    enum { complete, too_large, ended } state = ended;
    std::string text;  // the header block without the blank line that ends it
  };

  static bool keeps_alive(const Handled& h) {
    return std::visit([](const auto& a) { return a.keep_alive; }, h);
  }

  // The page's own requests name our origin, if any, and our host. A page elsewhere that
  // rebinds its own host name to loopback still sends that name.
  bool from_elsewhere(const RequestHead& req) const {
    for (const auto& o : req.origins) {
      if (o != shared_->own_origin) return true;
    }
    return req.hosts.size() != 1 || req.hosts.front() != shared_->own_host;
  }

  // The next request, read and checked; nothing when the connection ended before one came.
  awaitable<std::optional<Incoming>> next_request() {
    const HeadRead head = co_await read_head();
    if (head.state == HeadRead::ended) co_return std::nullopt;
    if (head.state == HeadRead::too_large) {
      co_return Incoming(closing(431, "Request Header Fields Too Large", "header too large"));
    }
    const RequestHead req = parse_request_head(head.text);
    if (req.malformed || req.bad_length) co_return Incoming(closing(400, "Bad Request", "bad request"));
    if (!co_await skip_body(req.content_length.value_or(0))) co_return std::nullopt;
    // Refused whatever it asks, yet the connection stays as the request said: it is framed.
    if (from_elsewhere(req)) co_return Incoming(refused(403, "Forbidden", "forbidden", req.keep_alive));
    CheckedRequest checked{req.method, req.target, req.keep_alive};
    co_return Incoming(std::move(checked));
  }

  // Skips blank lines between requests, then collects the whole header block; the bytes after
  // it stay for the body and the next request.
  awaitable<HeadRead> read_head() {
    HeadRead out;
    std::optional<std::pair<std::size_t, std::size_t>> end;
    for (;;) {
      const auto first = pending_.find_first_not_of("\r\n");
      pending_.erase(0, first == std::string::npos ? pending_.size() : first);
      end = find_head_end(pending_);
      if (end || pending_.size() > kMaxHead) break;
      if (!co_await read_more()) co_return out;
    }
    if (!end || end->first > kMaxHead) {
      out.state = HeadRead::too_large;
      co_return out;
    }
    out.state = HeadRead::complete;
    out.text = pending_.substr(0, end->first);
    pending_.erase(0, end->first + end->second);
    co_return out;
  }

  // A body is not used by any route; it is skipped so that it is not taken for the next
  // request. False when the connection ended first.
  awaitable<bool> skip_body(std::uint64_t left) {
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, pending_.size()));
    pending_.erase(0, take);
    left -= take;
    while (left > 0) {
      if (!co_await read_more()) co_return false;
      const auto used = static_cast<std::size_t>(std::min<std::uint64_t>(left, pending_.size()));
      pending_.erase(0, used);
      left -= used;
    }
    co_return true;
  }

  // Appends the next bytes to `pending_`; false when the idle limit passed or the peer closed.
  awaitable<bool> read_more() {
    auto n = co_await read_some(stream_, chunk_.data(), chunk_.size(), shared_->idle_limit);
    if (!n) co_return false;
    pending_.append(chunk_.data(), *n);
    co_return true;
  }

  awaitable<Result<void>> write(const Handled& handled) {
    if (const auto* relay = std::get_if<ProxyRelay>(&handled)) {
      const ProxyLimits limits{shared_->upstream_limit, shared_->notes.get()};
      co_return co_await serve_proxy(relay->target, shared_->http, *shared_->ad_skip, stream_,
                                     relay->keep_alive, limits);
    }
    const auto& a = std::get<Answer>(handled);
    co_return co_await write_resp(stream_, a.status, a.reason, a.headers, a.body, a.keep_alive);
  }

  Stream stream_;
  std::shared_ptr<const ServerShared> shared_;
  std::string pending_;  // bytes received but not yet used: the start of the next request
  std::vector<char> chunk_;
};

}  // namespace

awaitable<Result<void>> handle_connection(Stream s, std::shared_ptr<const ServerShared> shared) {
  try {
    Session session(std::move(s), std::move(shared));
    co_return co_await session.run();
  } catch (const std::exception& e) {
    co_return Error::msg(e.what());
  }
}

namespace {

// A listener on `ep`, closed on exec from the start like every connection it accepts (see
// accept_loop). SO_REUSEADDR, on every listener: the connections a run ends itself wait out their
// time on its port after it has gone, and the next run may take that port only when both carry
// the option (the connections inherit it from the listener). Linux still refuses a second
// listener on a port that one already listens on, so two instances never share one.
Result<asio::ip::tcp::acceptor> open_listener(const asio::any_io_executor& ex, const asio::ip::tcp::endpoint& ep) {
  boost::system::error_code ec;
  asio::ip::tcp::acceptor acceptor(ex);
  const int listen_fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) return Error::io(boost::system::error_code(errno, boost::system::system_category()));
  if (acceptor.assign(ep.protocol(), listen_fd, ec); ec) {
    ::close(listen_fd);
    return Error::io(ec);
  }
  if (acceptor.non_blocking(true, ec); ec) return Error::io(ec);
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return Error::io(ec);
  if (acceptor.bind(ep, ec); ec) return Error::io(ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return Error::io(ec);
  return acceptor;
}

// The port the last run kept, when there is a usable one; a bad file is only noted.
std::uint16_t kept_port(const std::filesystem::path& file) {
  if (file.empty()) return 0;
  auto kept = read_port_file(file);
  if (!kept.problem.empty()) {
    boot_log("proxy port file " + file.string() + " ignored: " + kept.problem);
  }
  return kept.port.value_or(0);
}

}  // namespace

Result<std::uint16_t> bind_and_serve(const asio::any_io_executor& ex, std::shared_ptr<const WwwRoot> www,
                                     std::shared_ptr<qel_core::http::HttpClient> http,
                                     std::shared_ptr<ExtraPages> extra,
                                     std::shared_ptr<AdSkip> ad_skip, const ServerOptions& opts) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(opts.bind_address, ec);
  if (ec) {
    return Error::io(qel_core::error::IoError(ec, "could not resolve to any address"));
  }
  const std::uint16_t wanted = kept_port(opts.port_file);
  auto listener = open_listener(ex, asio::ip::tcp::endpoint(addr, wanted));
  bool wanted_held = false;  // another listener has the kept port
  if (wanted != 0 && !listener) {
    // Held, most likely by another instance of the program whose page keeps that origin: this
    // one takes any port and leaves the file to it. A port that cannot be had at all (one the
    // system keeps for itself) is replaced in the file.
    const auto* io = dynamic_cast<const qel_core::error::IoError*>(listener.error().source());
    wanted_held = io != nullptr && io->code().value() == EADDRINUSE;
    boot_log("proxy port " + std::to_string(wanted) + " not free (" + listener.error().to_string() +
             "), the system chooses one");
    listener = open_listener(ex, asio::ip::tcp::endpoint(addr, 0));
  }
  if (!listener) return std::move(listener).error();
  asio::ip::tcp::acceptor acceptor = std::move(listener).value();
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return Error::io(ec);

  if (!opts.port_file.empty() && !wanted_held && local.port() != wanted) {
    if (auto w = write_port_file(opts.port_file, local.port()); !w) {
      boot_log("proxy port file " + opts.port_file.string() + " not written: " + w.error().to_string());
    }
  }

  auto shared = std::make_shared<ServerShared>();
  shared->www = std::move(www);
  shared->http = std::move(http);
  shared->extra = extra ? std::move(extra) : std::make_shared<ExtraPages>();
  shared->ad_skip = std::move(ad_skip);
  shared->port = local.port();
  shared->own_host = "127.0.0.1:" + std::to_string(shared->port);
  shared->own_origin = "http://" + shared->own_host;
  shared->idle_limit = opts.idle_limit;
  shared->upstream_limit = opts.upstream_limit;
  if (!shared->www) shared->www = std::make_shared<WwwRoot>();

  const auto port = shared->port;
  asio::co_spawn(ex, accept_loop(std::move(acceptor), std::move(shared)), asio::detached);
  return port;
}

}  // namespace qel_app::proxy
