#include "qel_app/proxy/route.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "qel_app/proxy/framing.hpp"
#include "qel_app/base/boot_log.hpp"
#include "qel_core/http/client.hpp"
#include "qel_core/text.hpp"

namespace qel_app::proxy {

namespace asio = boost::asio;
using asio::awaitable;
using qel_core::Error;
using qel_core::Result;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr int kMaxRedirects = 10;
// Bytes the HTTP client may hold between the network and this relay: enough to keep a loopback
// or LAN link busy while a piece is being written, far below one segment.
constexpr std::size_t kRelayBuffer = 256 * 1024;

constexpr std::string_view kMpegUrl = "application/vnd.apple.mpegurl";
constexpr std::string_view kMpegTs = "video/mp2t";
constexpr std::string_view kCrLf = "\r\n";

// A target as the proxy fetches it.
struct Target {
  std::string fetch_url;  // what goes to the HTTP client: no fragment
  std::string path;       // decoded path, for the playlist test
};

// Browsers send a URL's spaces, quotes and non-ASCII bytes percent-encoded; do the same before
// the strict parse, so that every URL the player can ask for is one we can fetch. A "%" that
// does not start an escape is sent as "%25" for the same reason.
std::string escape_for_parse(std::string_view s) {
  return qel_core::text::percent_encode(s, qel_core::text::kWholeUrl);
}

// The allow-list judges the host the client will connect to, so a host that only decodes to an
// allowed name (percent escapes in it) is refused rather than guessed at.
std::optional<Target> check_url(const boost::urls::url_view& u, const AdSkip& ads) {
  const auto scheme = u.scheme_id();
  if (scheme != boost::urls::scheme::https && scheme != boost::urls::scheme::http) return std::nullopt;
  std::string host;
  switch (u.host_type()) {
    case boost::urls::host_type::name:
      if (u.encoded_host().find('%') != boost::urls::pct_string_view::npos) return std::nullopt;
      host = u.encoded_host();
      break;
    case boost::urls::host_type::ipv4:
      host = u.encoded_host();
      break;
    case boost::urls::host_type::ipv6:
    case boost::urls::host_type::ipvfuture:
      host = u.encoded_host_address();
      host = "[" + host + "]";
      break;
    default:
      break;
  }
  if (!ads.allowed(host)) return std::nullopt;
  boost::urls::url fetch(u);
  fetch.remove_fragment();
  return Target{std::string(fetch.buffer()), std::string(u.path())};
}

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

bool starts_with_http_scheme(std::string_view s) {
  const auto starts = [&](std::string_view prefix) {
    return s.size() >= prefix.size() && qel_core::text::to_lower(s.substr(0, prefix.size())) == prefix;
  };
  return starts("http://") || starts("https://");
}

// Text the URL parser may see. Boost.URL 1.81 breaks its own invariant on some text that names
// no host ("https:?", "x:]", a scheme and then a lone bracket; its debug build asserts), so only
// text that begins with "http://" or "https://" (the scheme in any letter case), the only kind
// the route fetches, is parsed at all. A control character is in no URL the player asks for.
bool parseable_target(std::string_view s) { return starts_with_http_scheme(s) && !has_control(s); }

// Whether a reference begins with a scheme ("x:" before any "/", "?" or "#").
bool has_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  for (const char c : s.substr(1)) {
    if (c == ':') return true;
    const auto b = static_cast<unsigned char>(c);
    if (!std::isalnum(b) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

std::optional<Target> parse_target(std::string_view text, const AdSkip& ads) {
  if (!parseable_target(text)) return std::nullopt;
  const std::string escaped = escape_for_parse(text);
  auto parsed = boost::urls::parse_absolute_uri(escaped);
  if (!parsed) {
    // An absolute URI with a fragment is a URI, not an "absolute-URI"; both are fine here.
    auto with_fragment = boost::urls::parse_uri(escaped);
    if (!with_fragment) return std::nullopt;
    return check_url(*with_fragment, ads);
  }
  return check_url(*parsed, ads);
}

// Where a redirect points, checked like the first target.
std::optional<Target> redirect_target(const std::string& from, std::string_view location,
                                      const AdSkip& ads) {
  // A relative reference resolves against the request's URL, which met the same rule; one with
  // a scheme of its own must meet it itself.
  if (has_control(location) || (has_scheme(location) && !starts_with_http_scheme(location))) return std::nullopt;
  const std::string escaped = escape_for_parse(location);  // the views below point into it
  auto base = boost::urls::parse_uri(from);
  auto ref = boost::urls::parse_uri_reference(escaped);
  if (!base || !ref) return std::nullopt;
  boost::urls::url dest;
  if (!boost::urls::resolve(*base, *ref, dest)) return std::nullopt;
  return check_url(dest, ads);
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool printable_header_value(std::string_view v) {
  for (const char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return false;
  }
  return true;
}

std::optional<std::uint64_t> announced_length(const qel_core::http::ResponseStream& up) {
  const auto v = up.header("Content-Length");
  if (!v) return std::nullopt;
  return qel_core::text::parse_decimal<std::uint64_t>(*v);
}

std::string client_error_text(const Error& e) {
  if (const auto* cause = e.source()) return cause->text();
  return e.to_string();
}

Error connection_ends(std::string why) { return Error::msg(std::move(why)); }

// The words of a failure with every number in them left out: libcurl's texts carry the time a
// connect or a time-out took and the bytes that came, which differ from one try to the next of
// the same fault.
std::string without_counts(std::string_view what) {
  std::string out;
  for (std::size_t i = 0; i < what.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(what[i])) == 0) {
      out.push_back(what[i]);
    } else if (out.empty() || out.back() != '#') {
      out.push_back('#');
    }
  }
  return out;
}

// One boot-log line for an upstream that failed the player: what was fetched, without its query
// (a master playlist's carries the playback token), and what went wrong. The same fault of the
// same URL again (the player's retries, the next rung of its ladder) is logged only when `notes`
// has not seen it lately; `fault` is what tells it from another fault there: the status, or the
// error's words.
void note(UpstreamNotes* notes, bool playlist, std::string_view url, std::string_view what, std::string_view fault) {
  const std::string_view bare = url.substr(0, url.find_first_of("?#"));
  std::string line = playlist ? "proxy: playlist " : "proxy: segment ";
  line.append(bare).append(" ");
  if (notes != nullptr && !notes->first(line + std::string(fault))) return;
  line.append(what);
  boot_log(line);
}

// A failure told by its words; their counts do not make it another fault.
void note_upstream(UpstreamNotes* notes, bool playlist, std::string_view url, std::string_view what) {
  note(notes, playlist, url, what, without_counts(what));
}

// An error status relayed: each status is a fault of its own.
void note_status(UpstreamNotes* notes, bool playlist, std::string_view url, int status) {
  const std::string what = "answered " + qel_core::http::status_text(status);
  note(notes, playlist, url, what, what);
}

// Whether an answer the player takes for a playlist is one: an optional byte-order mark, then
// "#EXTM3U". A captive portal's page or an empty body is not.
bool looks_like_playlist(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  return body.starts_with("#EXTM3U");
}

bool is_success(int status) { return status >= 200 && status <= 299; }

awaitable<Result<void>> answer_forbidden(Stream& s, bool keep_alive) {
  const Headers h{{"Access-Control-Allow-Origin", "*"}};
  co_return co_await write_resp(s, 403, "Forbidden", h, "forbidden", keep_alive);
}

awaitable<Result<void>> answer_bad_gateway(Stream& s, std::string text, UpstreamNotes* notes, bool playlist,
                                           std::string_view url) {
  note_upstream(notes, playlist, url, "failed: " + text);
  const Headers h{{"Access-Control-Allow-Origin", "*"}};
  auto r = co_await write_resp(s, 502, "Bad Gateway", h, text, false);
  if (!r) co_return r;
  co_return connection_ends("upstream: " + text);
}

awaitable<Result<void>> write_all(Stream& s, const std::vector<asio::const_buffer>& bufs) {
  auto [ec, n] = co_await asio::async_write(s, bufs, use_tuple);
  if (ec) co_return Error::io(ec);
  (void)n;
  co_return qel_core::ok();
}

// An error answer is no segment to keep: cached, it would answer every retry of the player for
// the next hour without asking upstream again.
std::string segment_head(int status, bool keep_alive, std::optional<std::uint64_t> length,
                         std::string_view content_type) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " OK\r\n";
  h += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  if (length) {
    h += "Content-Length: " + std::to_string(*length) + "\r\n";
  } else {
    h += "Transfer-Encoding: chunked\r\n";
  }
  h += "Content-Type: ";
  h += content_type;
  h += "\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Private-Network: true\r\n";
  h += is_success(status) ? "Cache-Control: max-age=3600\r\n" : "Cache-Control: no-store\r\n";
  h += "X-Content-Type-Options: nosniff\r\n\r\n";
  return h;
}

// Streams the body through: each piece is written before the next one is read. A segment whose
// upstream fails part-way must never look complete to the player, so the connection then ends
// without the rest of the length, and without the last chunk of a chunked answer.
awaitable<Result<void>> relay_segment(Stream& s, qel_core::http::ResponseStream& up, int status,
                                      std::string_view content_type, bool keep_alive, std::string_view url,
                                      UpstreamNotes* notes) {
  const std::optional<std::uint64_t> length = announced_length(up);
  const std::string head = segment_head(status, keep_alive, length, content_type);
  // Buffer lists are named locals: GCC 12 mishandles braced lists inside co_await expressions.
  const std::vector<asio::const_buffer> head_buf{asio::buffer(head)};
  if (auto r = co_await write_all(s, head_buf); !r) co_return r;

  std::uint64_t sent = 0;
  for (;;) {
    auto piece = co_await up.next();
    if (!piece) {
      const std::string why = client_error_text(piece.error());
      note_upstream(notes, false, url, "cut after " + std::to_string(sent) + " bytes: " + why);
      co_return connection_ends("upstream cut: " + why);
    }
    if (!*piece) break;
    const std::string& bytes = **piece;
    if (bytes.empty()) continue;
    if (length) {
      if (bytes.size() > *length - sent) {
        note_upstream(notes, false, url, "cut: more bytes than its length of " + std::to_string(*length));
        co_return connection_ends("upstream sent more than announced");
      }
      sent += bytes.size();
      const std::vector<asio::const_buffer> body_buf{asio::buffer(bytes)};
      if (auto r = co_await write_all(s, body_buf); !r) co_return r;
    } else {
      const std::string size_line = chunk_size_line(bytes.size());
      const std::vector<asio::const_buffer> bufs{asio::buffer(size_line), asio::buffer(bytes),
                                                 asio::buffer(kCrLf)};
      if (auto r = co_await write_all(s, bufs); !r) co_return r;
      sent += bytes.size();
    }
  }
  if (length && sent != *length) {
    note_upstream(notes, false, url, "cut after " + std::to_string(sent) + " of " + std::to_string(*length) + " bytes");
    co_return connection_ends("upstream ended short of its length");
  }
  if (!length) {
    const std::vector<asio::const_buffer> last_chunk{asio::buffer(kLastChunk)};
    if (auto r = co_await write_all(s, last_chunk); !r) co_return r;
  }
  co_return qel_core::ok();
}

}  // namespace

awaitable<Result<void>> serve_proxy(std::string_view target_sv,
                                    const std::shared_ptr<qel_core::http::HttpClient>& http,
                                    AdSkip& ads, Stream& s, bool keep_alive,
                                    ProxyLimits limits) {
  const std::string url_text = query_param(target_sv, "url");
  std::optional<Target> target = parse_target(url_text, ads);
  if (!target) co_return co_await answer_forbidden(s, keep_alive);

  if (ads.is_ad(url_text)) {
    const Headers h{{"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-store"}};
    co_return co_await write_resp(s, 204, "No Content", h, {}, keep_alive);
  }

  // Before the answer's type is known, the URL's path says what the player asked for.
  const bool asked_playlist = target->path.ends_with(".m3u8");
  const std::string& asked = target->fetch_url;
  if (!http) co_return co_await answer_bad_gateway(s, "no HTTP client", limits.notes, asked_playlist, asked);

  // Fetch, following redirects ourselves so that every hop meets the allow-list. The limit holds
  // for all hops together and, through the client, for the body too.
  const auto deadline = std::chrono::steady_clock::now() + limits.upstream_limit;
  std::optional<qel_core::http::ResponseStream> up;
  std::string current = target->fetch_url;
  for (int hop = 0;; ++hop) {
    qel_core::http::Request req;
    req.url = current;
    req.timeout = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             deadline - std::chrono::steady_clock::now()));
    auto opened = co_await http->open(std::move(req), kRelayBuffer);
    if (!opened) co_return co_await answer_bad_gateway(s, client_error_text(opened.error()), limits.notes, asked_playlist, asked);
    const int status = opened->status();
    const auto location = opened->header("Location");
    if (!is_redirect(status) || !location) {
      up.emplace(std::move(*opened));
      break;
    }
    if (hop == kMaxRedirects) co_return co_await answer_bad_gateway(s, "too many redirects", limits.notes, asked_playlist, asked);
    auto next = redirect_target(current, *location, ads);
    if (!next) {
      co_return co_await answer_bad_gateway(s, "redirect to a host that is not allowed", limits.notes, asked_playlist, asked);
    }
    current = next->fetch_url;
  }

  const int status = up->status();
  std::string content_type;
  if (auto ct = up->header("Content-Type"); ct && printable_header_value(*ct)) {
    content_type = *ct;
  } else {
    content_type = target->path.ends_with(".m3u8") ? kMpegUrl : kMpegTs;
  }

  const bool playlist = target->path.ends_with(".m3u8") ||
                        content_type.find("mpegurl") != std::string::npos ||
                        content_type.find("m3u8") != std::string::npos;
  if (!is_success(status)) note_status(limits.notes, playlist, asked, status);
  if (!playlist) co_return co_await relay_segment(s, *up, status, content_type, keep_alive, asked, limits.notes);

  auto body = co_await up->read_all();
  if (!body) {
    const std::string why = client_error_text(body.error());
    note_upstream(limits.notes, true, asked, "cut: " + why);
    const Headers h{{"Access-Control-Allow-Origin", "*"}};
    auto r = co_await write_resp(s, 502, "Bad Gateway", h, why, false);
    if (!r) co_return r;
    co_return connection_ends("upstream: " + why);
  }
  // Passed on as it came (the player says what it makes of it), but named here: a sign-in page
  // of a captive network or a service's error page answered with 200.
  if (is_success(status) && !looks_like_playlist(*body)) {
    note_upstream(limits.notes, true, asked, "is not a playlist (" + qel_core::http::status_text(status) + ", " +
                                   std::to_string(body->size()) + " bytes)");
  }
  // Entries are resolved against the URL as the player asked for it: that is the base it
  // resolves them against too, so the remembered URLs match its later requests exactly.
  ads.remember_playlist(*body, url_text);
  const std::string cleaned = ads.clean_for_player(*body, url_text);
  const Headers h{{"Access-Control-Allow-Origin", "*"},
                  {"Access-Control-Allow-Private-Network", "true"},
                  {"Content-Type", content_type},
                  {"Cache-Control", "no-cache, no-store, must-revalidate"}};
  co_return co_await write_resp(s, static_cast<std::uint16_t>(status), "OK", h, cleaned, keep_alive);
}

}  // namespace qel_app::proxy
