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

awaitable<Result<void>> answer_text(Stream& s, std::uint16_t status, std::string_view reason,
                                    std::string_view body, bool keep_alive) {
  const Headers none;
  co_return co_await write_resp(s, status, reason, none, body, keep_alive);
}

awaitable<Result<void>> serve_document(std::string_view path, const ExtraPages& extra, Stream& s,
                                       bool keep_alive) {
  // Header lists are named locals: GCC 12 mishandles braced lists inside co_await expressions.
  if (auto doc = extra.get(path)) {
    const Headers found{{"Content-Type", doc->content_type},
                        {"Cache-Control", "no-store"},
                        {"Access-Control-Allow-Origin", "*"}};
    co_return co_await write_resp(s, 200, "OK", found, doc->body, keep_alive);
  }
  const Headers missing{{"Access-Control-Allow-Origin", "*"}};
  co_return co_await write_resp(s, 404, "Not Found", missing, "not found", keep_alive);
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

awaitable<Result<void>> serve_static(std::string_view target, const WwwRoot& www, Stream& s,
                                     bool keep_alive) {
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
  if (name.find("..") != std::string::npos) {
    co_return co_await write_resp(s, 403, "Forbidden", policy, "forbidden", keep_alive);
  }
  if (auto bytes = www.get(name)) {
    const Headers h{{"Content-Type", std::string(content_type(name))},
                    {"Cache-Control", "no-store"},
                    policy.front()};
    co_return co_await write_resp(s, 200, "OK", h, *bytes, keep_alive);
  }
  co_return co_await write_resp(s, 404, "Not Found", policy, "not found", keep_alive);
}

awaitable<Result<void>> handle_connection(Stream s, std::shared_ptr<const ServerShared> shared) {
  try {
    boost::system::error_code ignored;
    s.set_option(asio::ip::tcp::no_delay(true), ignored);

    std::string pending;  // bytes received but not yet used: the start of the next request
    std::vector<char> chunk(kReadChunk, 0);

    for (;;) {
      // Skip blank lines between requests, then collect the whole header block.
      std::optional<std::pair<std::size_t, std::size_t>> end;
      for (;;) {
        const auto first = pending.find_first_not_of("\r\n");
        pending.erase(0, first == std::string::npos ? pending.size() : first);
        end = find_head_end(pending);
        if (end) break;
        if (pending.size() > kMaxHead) break;
        auto n = co_await read_some(s, chunk.data(), chunk.size(), shared->idle_limit);
        if (!n) co_return qel_core::ok();
        pending.append(chunk.data(), *n);
      }
      if (!end || end->first > kMaxHead) {
        auto r = co_await answer_text(s, 431, "Request Header Fields Too Large", "header too large", false);
        if (r) co_await linger_close(s, chunk);
        co_return r;
      }
      const std::string head = pending.substr(0, end->first);
      pending.erase(0, end->first + end->second);
      const RequestHead req = parse_request_head(head);

      if (req.malformed || req.bad_length) {
        auto r = co_await answer_text(s, 400, "Bad Request", "bad request", false);
        if (r) co_await linger_close(s, chunk);
        co_return r;
      }
      // A body is not used by any route; it is skipped so that it is not taken for the next
      // request.
      if (req.content_length) {
        std::uint64_t left = *req.content_length;
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, pending.size()));
        pending.erase(0, take);
        left -= take;
        while (left > 0) {
          auto n = co_await read_some(s, chunk.data(), chunk.size(), shared->idle_limit);
          if (!n) co_return qel_core::ok();
          const auto used = static_cast<std::size_t>(std::min<std::uint64_t>(left, *n));
          left -= used;
          if (used < *n) pending.append(chunk.data() + used, *n - used);
        }
      }

      const bool keep = req.keep_alive;
      bool foreign = false;
      for (const auto& o : req.origins) foreign |= (o != shared->own_origin);
      // A page elsewhere that rebinds its own host name to loopback still sends that name.
      foreign |= req.hosts.size() != 1 || req.hosts.front() != shared->own_host;

      const std::string method = qel_core::text::ascii_lower(req.method);
      const std::string_view target = req.target;
      const std::string_view path = target.substr(0, target.find('?'));
      Result<void> r = qel_core::ok();
      bool close_after = false;
      if (foreign) {
        r = co_await answer_text(s, 403, "Forbidden", "forbidden", keep);
      } else if (method == "options") {
        const Headers cors{{"Access-Control-Allow-Origin", "*"},
                           {"Access-Control-Allow-Methods", "GET, OPTIONS"},
                           {"Access-Control-Allow-Headers", "*"},
                           {"Access-Control-Allow-Private-Network", "true"}};
        r = co_await write_resp(s, 204, "No Content", cors, {}, keep);
      } else if (method == "get" && target.substr(0, 6) == "/proxy") {
        r = co_await serve_proxy(target, shared->http, *shared->ad_skip, s, keep,
                                 {shared->upstream_limit, shared->notes.get()});
      } else if (method == "get" && path.substr(0, 5) == "/qel/") {
        r = co_await serve_document(path, *shared->extra, s, keep);
      } else if (method == "get") {
        r = co_await serve_static(target, *shared->www, s, keep);
      } else {
        r = co_await answer_text(s, 405, "Method Not Allowed", {}, false);
        close_after = true;
      }
      if (!r) {
        // A route that ends the connection after its answer (a 502, a cut segment) goes the same
        // way as every other close: stop sending, then drain, so no reset destroys the answer.
        co_await linger_close(s, chunk);
        co_return r;
      }
      if (close_after || !keep) {
        co_await linger_close(s, chunk);
        co_return r;
      }
    }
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
