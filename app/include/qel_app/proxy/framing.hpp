// HTTP/1.1 framing for the local server and its media proxy: where a request's header block
// ends, what is read from it, and how answers are written, whole or in chunks.
//
// Only the request line, "Connection", "Origin", "Host" and "Content-Length" are looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "qel_core/error.hpp"

namespace qel_app::proxy {

using Stream = boost::asio::ip::tcp::socket;
using Headers = std::vector<std::pair<std::string, std::string>>;

// What the server reads from one request's header block.
struct RequestHead {
  std::string method;
  std::string target;  // "/" when the request line has none
  bool keep_alive = true;
  bool malformed = false;          // answered 400
  std::vector<std::string> origins;  // every "Origin" value
  std::vector<std::string> hosts;    // every "Host" value
  std::optional<std::uint64_t> content_length;
  bool bad_length = false;  // a "Content-Length" that is not one decimal number
};

// Where the header block ends in `buf`: the position of the blank line and the length of the
// line ends that make it. Bare LF line ends are accepted as well as CR LF.
std::optional<std::pair<std::size_t, std::size_t>> find_head_end(std::string_view buf);

// Parses a header block (request line and header lines, without the blank line that ends it).
RequestHead parse_request_head(std::string_view head);

// Writes one whole answer: status line, "Connection", "Content-Length", the extra headers in
// order, "X-Content-Type-Options: nosniff", a blank line, then the body.
boost::asio::awaitable<qel_core::Result<void>> write_resp(Stream& s, std::uint16_t status,
                                                          std::string_view reason,
                                                          const Headers& extra,
                                                          std::string_view body, bool keep_alive);

// "1F40\r\n": the size line of one chunk of a chunked body, in upper-case hexadecimal.
std::string chunk_size_line(std::size_t n);

// The chunk that ends a chunked body (no trailers).
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace qel_app::proxy
