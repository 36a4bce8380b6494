/*
 * Handles the HTTP/1.1 text of the local proxy: finds where a request head ends, parses it, writes
 * answers and formats chunk sizes. Parsing does not stop at a fault but records it in the
 * RequestHead, and repeated Origin and Host values are all collected, so the decision to refuse is
 * left to the caller. Write errors come back as a Result.
 */
#include "qel_app/proxy/framing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "qel_core/text.hpp"

namespace qel_app::proxy {

namespace {

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Gives the offset of the blank line and the length of its separator; the body starts at their
// sum. "GET / HTTP/1.1\r\n\r\n" gives {14, 4}, so the body starts at 18.
std::optional<std::pair<std::size_t, std::size_t>> find_head_end(std::string_view buf) {
  std::optional<std::pair<std::size_t, std::size_t>> best;
  if (auto p = buf.find("\r\n\r\n"); p != std::string_view::npos) best = {{p, 4}};
  if (auto p = buf.find("\n\n"); p != std::string_view::npos && (!best || p < best->first)) best = {{p, 2}};
  // "\r\n\r\n" at p also contains "\n\r\n" at p + 1. Taking only a strictly earlier match keeps
  // the full four-byte separator.
  if (auto p = buf.find("\n\r\n"); p != std::string_view::npos && (!best || p < best->first)) best = {{p, 3}};
  return best;
}

RequestHead parse_request_head(std::string_view head) {
  RequestHead r;
  const auto lf = head.find('\n');
  std::string_view line = head.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view rest = lf == std::string_view::npos ? std::string_view{} : head.substr(lf + 1);

  // The line's own ending is already off, so a carriage return found here is a stray one and marks
  // the request malformed, as a tab does.
  for (char ch : line) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) r.malformed = true;
  }
  // Pieces are split at every single space, as the page's requests are written.
  std::vector<std::string_view> pieces;
  // At least one piece is always pushed, so pieces[0] exists even for an empty line. Two spaces in
  // a row give an empty piece: "GET  / HTTP/1.1" has an empty target, and "/" in the version's
  // place marks it malformed.
  for (std::size_t start = 0;;) {
    const auto sp = line.find(' ', start);
    pieces.push_back(line.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  r.method = qel_core::text::sanitize_utf8(pieces[0]);
  r.target = pieces.size() > 1 ? qel_core::text::sanitize_utf8(pieces[1]) : std::string("/");
  for (char ch : pieces[0]) {
    if (!is_tchar(static_cast<unsigned char>(ch))) r.malformed = true;
  }
  if (pieces.size() > 2 && pieces[2].substr(0, 5) != "HTTP/") r.malformed = true;

  r.keep_alive = qel_core::text::ascii_lower(head).find("connection: close") == std::string::npos;

  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view h = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!h.empty() && h.back() == '\r') h.remove_suffix(1);
    const auto colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = h.substr(0, colon);
    const std::string_view value = trim_ows(h.substr(colon + 1));
    if (qel_core::text::iequals_ascii(name, "origin")) {
      r.origins.emplace_back(value);
    } else if (qel_core::text::iequals_ascii(name, "host")) {
      r.hosts.emplace_back(value);
    } else if (qel_core::text::iequals_ascii(name, "content-length")) {
      const auto n = qel_core::text::parse_decimal<std::uint64_t>(value);
      // Repeated lengths must agree: 5 and 5 is accepted as 5, while 5 and 6 sets bad_length and
      // keeps the first value.
      if (!n || (r.content_length && *r.content_length != *n)) {
        r.bad_length = true;
      } else {
        r.content_length = n;
      }
    }
  }
  return r;
}

// The arguments are references and views, so the caller must keep the stream, headers and body
// alive until the awaited write ends. Connection and Content-Length are written here; the same
// names in `extra` would appear twice.
boost::asio::awaitable<qel_core::Result<void>> write_resp(Stream& s, std::uint16_t status,
                                                          std::string_view reason, const Headers& extra,
                                                          std::string_view body, bool keep_alive) {
  std::string head = "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += reason;
  head += "\r\nConnection: ";
  head += keep_alive ? "keep-alive" : "close";
  head += "\r\nContent-Length: ";
  head += std::to_string(body.size());
  head += "\r\n";
  for (const auto& [name, value] : extra) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  // No answer of this server lets the engine guess a type other than the one it names.
  head += "X-Content-Type-Options: nosniff\r\n\r\n";
  namespace asio = boost::asio;
  // With as_tuple a failed write yields an error code instead of throwing.
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(head), use_tuple);
  if (ec) co_return qel_core::Error::io(ec);
  if (!body.empty()) {
    auto [ec2, n2] = co_await asio::async_write(s, asio::buffer(body.data(), body.size()), use_tuple);
    if (ec2) co_return qel_core::Error::io(ec2);
  }
  co_return qel_core::ok();
}

std::string chunk_size_line(std::size_t n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Digits come out lowest first and are put in front: 26 gives 'A', then '1', so "1A\r\n". The
  // body runs once even for zero, giving the "0\r\n" that starts the closing chunk.
  do {
    out.insert(out.begin(), kHex[n & 15]);
    n >>= 4;
  } while (n);
  out += "\r\n";
  return out;
}

}  // namespace qel_app::proxy
