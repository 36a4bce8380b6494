// The one HTTP client of the program: libcurl's multi interface driven by a Boost.Asio executor.
//
// Contract in short:
// - `HttpClient` is a cheap, copyable handle; copies share one connection pool. Every member
//   function may be called from any thread and from many coroutines at once: all libcurl work
//   runs on a strand of the executor given at creation. Completions resume the awaiting
//   coroutine on its own executor.
// - Nothing here throws across the interface; failures are `Error::http(...)` values whose text
//   is libcurl's own (connect refused, time-out, TLS verification, reset, ...).
// - An answer with any status is a success at this level: the status is reported, never turned
//   into an error. Callers apply their own status rules.
// - Redirects are not followed unless `ClientOptions::follow_redirects` is set; when they are,
//   libcurl drops "Authorization" and cookies on a move to another host, and only http and
//   https are allowed.
// - TLS peers are always verified: the system store, plus `ca_file` when given.
// - Awaiting coroutines may be cancelled (for example with awaitable operators); the transfer is
//   then dropped and the call completes with an `Http` error.
// - A client must not outlive the io_context of its executor. When that context shuts down
//   (destroyed, or the worker's runtime stopped), the client drops the transfers still in
//   flight: the coroutines awaiting them are destroyed with them, never resumed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "qel_core/error.hpp"
#include "qel_core/text.hpp"

namespace qel_core::http {

// Header fields in the order they are sent or were received; names keep their case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, name compared without regard to ASCII case.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// Standard reason phrase of a status ("Not Found" for 404), empty for a code that has none.
std::string_view reason_phrase(int status);
// The status as shown in error texts: "404 Not Found"; just the number when there is no phrase.
std::string status_text(int status);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a blank is "+", every
// other byte is "%XX" with upper-case hex.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);

struct ClientOptions {
  std::string user_agent;                              // sent with every request; empty sends none
  std::optional<std::chrono::milliseconds> connect_timeout;  // none: libcurl's default
  std::optional<std::chrono::milliseconds> timeout;          // whole request, none: no limit
  // Idle connections kept for reuse, per host; 0 leaves libcurl's own cache size. libcurl keeps
  // one cache per client, so the bound is applied as (this) x (hosts seen so far).
  std::size_t max_idle_per_host = 0;
  // An idle connection older than this is not reused; none: libcurl's default (118 s).
  std::optional<std::chrono::seconds> idle_timeout;
  std::string ca_file;  // extra PEM CA certificates trusted besides the system store
  bool follow_redirects = false;
};

// The whole-request limit of the program's one shared client (its `ClientOptions::timeout`):
// what a request through it that names no limit of its own waits at most.
inline constexpr std::chrono::milliseconds kSharedClientTimeLimit{20'000};

struct Request {
  std::string method = "GET";  // GET, POST, HEAD or any other token
  std::string url;             // absolute http or https URL
  Headers headers;             // sent in this order after the client's own (Host, User-Agent, Accept)
  std::string body;            // sent as is when not empty, or always for POST
  std::optional<std::chrono::milliseconds> timeout;  // overrides ClientOptions::timeout
};

struct Response {
  int status = 0;
  Headers headers;   // of the final answer, wire order
  std::string body;  // raw bytes

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  // The body as text, invalid UTF-8 replaced by U+FFFD.
  std::string text() const { return qel_core::text::sanitize_utf8(body); }
  bool is_success() const { return status >= 200 && status <= 299; }
};

class HttpClient;

// A response whose body is read piece by piece. Reading is what lets the transfer go on: while
// the pieces already received and not yet taken pass the `buffer_limit` given to `open`, libcurl
// is paused, so a slow reader slows the sender instead of filling memory. Dropping the stream
// before its end aborts the transfer. Move-only; one reader at a time.
class ResponseStream {
public:
  struct State;

  ResponseStream() = default;
  explicit ResponseStream(std::shared_ptr<State> state);
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;
  ~ResponseStream();

  int status() const;
  const Headers& headers() const;
  std::optional<std::string> header(std::string_view name) const { return find_header(headers(), name); }

  // The next piece of the body (never empty), nullopt at the clean end, or an `Http` error when
  // the transfer failed part-way (a cut connection, a time-out). After the end or an error every
  // further call gives the same answer.
  boost::asio::awaitable<Result<std::optional<std::string>>> next();
  // Reads the rest of the body into one string.
  boost::asio::awaitable<Result<std::string>> read_all();

private:
  std::shared_ptr<State> state_;
};

class HttpClient {
public:
  struct Impl;

  // Builds a client on `ex` (any executor of an io_context; a multi-threaded one is fine).
  // Fails with an `Http` error when libcurl cannot be set up or `ca_file` cannot be read.
  static Result<HttpClient> create(boost::asio::any_io_executor ex, ClientOptions options = {});

  // The whole answer. Fails only when no complete answer arrived (connect, TLS, send, time-out,
  // cut body).
  boost::asio::awaitable<Result<Response>> send(Request request);
  boost::asio::awaitable<Result<Response>> get(std::string url, Headers headers = {});
  // POST with the JSON text of `body` and "Content-Type: application/json" after `headers`.
  boost::asio::awaitable<Result<Response>> post_json(std::string url, Headers headers, const nlohmann::json& body);
  // POST of form fields, "Content-Type: application/x-www-form-urlencoded" after `headers`;
  // `timeout`, when given, overrides the client's whole-request limit for this request.
  boost::asio::awaitable<Result<Response>> post_form(std::string url, Headers headers,
                                                     const std::vector<std::pair<std::string, std::string>>& fields,
                                                     std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Completes when the status and headers are in; the body is then read from the stream.
  // `buffer_limit` bounds the bytes held between the network and the reader.
  boost::asio::awaitable<Result<ResponseStream>> open(Request request, std::size_t buffer_limit = 256 * 1024);

  const ClientOptions& options() const;
  boost::asio::any_io_executor executor() const;

  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
  // Defined by the tests that check a client is let go.
  friend struct HttpClientProbe;

  // Expires once every handle to this client and every transfer of it are gone, connection
  // pool included.
  std::weak_ptr<const void> watch() const { return impl_; }

  std::shared_ptr<Impl> impl_;
};

}  // namespace qel_core::http
