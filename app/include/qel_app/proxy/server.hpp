// The local HTTP/1.1 server on 127.0.0.1 that serves the embedded page, the documents published
// at run time under /qel/, and the media proxy under /proxy.
//
// Each connection is a session and each request it reads goes to a handler. The session frames
// requests properly: the header block is read up to its blank line (16 KiB at most), bytes past
// it start the next request, so split and pipelined requests are served in order (framing.hpp);
// it refuses what is too large or malformed, and what comes from a page other than ours (its
// origin or host), and keeps or ends the connection as the answer says. The handler turns a
// checked request into its answer without a socket; only the media proxy, which relays as it
// reads, is handed the connection (route.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "qel_app/proxy/framing.hpp"
#include "qel_core/error.hpp"
#include "qel_core/http/client.hpp"

namespace qel_core::http {
class HttpClient;
}

namespace qel_app::proxy {

class AdSkip;

// How long one upstream fetch of the media proxy may take, redirects and body together: an
// upstream that stays silent past it is answered 502 (or, once a segment's head is out, its
// connection is ended short). The proxy asks the shared HTTP client with a limit of its own so
// that tests can shorten it (ServerOptions); shipped, a fetch for the player waits what every
// request of that client waits.
inline constexpr std::chrono::milliseconds kUpstreamLimit = qel_core::http::kSharedClientTimeLimit;

// The page files: relative path ("index.html", "assets/x.js") to bytes. Read-only once built.
class WwwRoot {
public:
  WwwRoot() : WwwRoot(std::map<std::string, std::string>{}) {}
  explicit WwwRoot(std::map<std::string, std::string> files);
  // Leading "/" removed, "\" turned into "/", then the name itself or "./" + name.
  std::optional<std::string> get(std::string_view path) const;
  std::size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }
  const std::map<std::string, std::string>& files() const { return files_; }
  // What the page-file answers send as "Content-Security-Policy": the policy of index.html's
  // meta element with framing forbidden ("frame-ancestors 'none'" alone without one).
  const std::string& content_security_policy() const { return csp_; }

private:
  std::map<std::string, std::string> files_;
  std::string csp_;
};

// Documents published while the program runs, keyed by path ("/qel/emotes.json").
class ExtraPages {
public:
  struct Entry {
    std::string content_type;
    std::string body;
  };
  void put_json(std::string_view path, std::string body);
  void put(std::string_view path, std::string content_type, std::string body);
  std::optional<Entry> get(std::string_view path) const;

private:
  mutable std::mutex mu_;
  std::map<std::string, Entry> pages_;
};

// The text before the first "?", with a "/" put in front when it lacks one.
std::string normalize_extra_path(std::string_view path);

// The content type for a file name, by the text after its last "." (exact, case-sensitive).
std::string_view content_type(std::string_view file_name);

// One whole answer, as write_resp writes it. An answer that does not keep the connection alive
// ("Connection: close") ends it once written.
struct Answer {
  std::uint16_t status = 200;
  std::string reason;
  Headers headers;  // in the order written
  std::string body;
  bool keep_alive = true;
};

// The page-file route: "/" and "/?..." give index.html; names holding ".." are refused.
Answer serve_static(std::string_view target, const WwwRoot& www, bool keep_alive);

// A request the session has read whole and let through: it comes from our own page.
struct CheckedRequest {
  std::string method;  // as sent; routes compare it without regard to case
  std::string target;  // path with any query
  bool keep_alive = true;
};

// A request for the media proxy route, which writes its own answer as it relays (serve_proxy).
struct ProxyRelay {
  std::string target;  // the whole target, query included
  bool keep_alive = true;
};

using Handled = std::variant<Answer, ProxyRelay>;

// The routes: OPTIONS answers the cross-origin preflight for any target; GET goes to the media
// proxy ("/proxy..."), to a published document ("/qel/..."), else to a page file; any other
// method is answered 405 and ends the connection.
Handled handle_request(const CheckedRequest& req, const WwwRoot& www, const ExtraPages& extra);

struct ServerOptions {
  std::string bind_address = "127.0.0.1";
  // Where the port is kept between runs (empty: the system chooses one at every start). The
  // port named there is taken again when it is free; the file is written after a bind when it
  // named no usable port, and left alone when another listener holds its port (another instance).
  std::filesystem::path port_file;
  // How long a connection may stay silent while the server waits for (the rest of) a request.
  std::chrono::milliseconds idle_limit{10'000};
  // How long one upstream fetch of the media proxy may take (kUpstreamLimit).
  std::chrono::milliseconds upstream_limit{kUpstreamLimit};
};

// Which upstream failures of the media proxy the boot log named lately. The player retries a
// failed request several times and climbs its recovery ladder over it, so one lasting fault is
// many failed requests; it is named once, and again once the quiet time since has passed (a
// fault that lasts is named about once a minute).
class UpstreamNotes {
public:
  explicit UpstreamNotes(std::chrono::milliseconds quiet = std::chrono::seconds(60)) : quiet_(quiet) {}
  // True when `key` was not noted within the quiet time; it is then noted as of now.
  bool first(const std::string& key);

private:
  std::mutex mu_;
  std::chrono::milliseconds quiet_;
  std::map<std::string, std::chrono::steady_clock::time_point> seen_;
};

// Everything a connection task holds.
struct ServerShared {
  std::shared_ptr<const WwwRoot> www;
  std::shared_ptr<qel_core::http::HttpClient> http;
  std::shared_ptr<ExtraPages> extra;
  std::shared_ptr<AdSkip> ad_skip;
  std::uint16_t port = 0;
  std::string own_origin;  // "http://127.0.0.1:<port>"
  std::string own_host;    // "127.0.0.1:<port>"
  std::chrono::milliseconds idle_limit{10'000};
  std::chrono::milliseconds upstream_limit{kUpstreamLimit};
  std::shared_ptr<UpstreamNotes> notes = std::make_shared<UpstreamNotes>();
};

// Runs the session of one accepted connection until it ends. Never throws.
boost::asio::awaitable<qel_core::Result<void>> handle_connection(
    Stream s, std::shared_ptr<const ServerShared> shared);

// Binds a listener to 127.0.0.1, on the port kept in `opts.port_file` when it is free, else on
// one the system chooses; starts the accept loop on `ex` as an independent task and returns the
// port. A failed accept is logged and retried after a pause.
qel_core::Result<std::uint16_t> bind_and_serve(const boost::asio::any_io_executor& ex,
                                               std::shared_ptr<const WwwRoot> www,
                                               std::shared_ptr<qel_core::http::HttpClient> http,
                                               std::shared_ptr<ExtraPages> extra,
                                               std::shared_ptr<AdSkip> ad_skip,
                                               const ServerOptions& opts = {});

}  // namespace qel_app::proxy
