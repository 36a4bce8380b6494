// The local server's answers read back from raw bytes, for the tests that talk to it over a
// socket of their own. Header-only.
#pragma once

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel_test {

// One answer of the local server as it came off the wire.
struct HttpAnswer {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                     // de-chunked when chunked
  std::vector<std::string> chunk_sizes;  // the size lines as sent
  bool chunked = false;
  bool complete = false;  // the framing (length or last chunk) was satisfied

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    }
    return std::nullopt;
  }
};

// Parses `raw` as far as it goes; `complete` says whether a whole answer is in it, and `used`
// how many bytes it took.
inline HttpAnswer parse_answer(const std::string& raw, std::size_t& used) {
  HttpAnswer a;
  used = 0;
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return a;
  const std::string head = raw.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  a.status_line = head.substr(0, line_end);
  if (a.status_line.size() >= 12) a.status = std::stoi(a.status_line.substr(9, 3));
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) a.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  std::size_t p = head_end + 4;
  if (a.header("Transfer-Encoding") == "chunked") {
    a.chunked = true;
    for (;;) {
      const std::size_t e = raw.find("\r\n", p);
      if (e == std::string::npos) {
        a.body += raw.substr(p);
        return a;
      }
      const std::string size_line = raw.substr(p, e - p);
      const std::size_t n = std::stoul(size_line, nullptr, 16);
      a.chunk_sizes.push_back(size_line);
      if (raw.size() < e + 2 + n + 2) {
        a.body += raw.substr(e + 2, std::min(n, raw.size() - (e + 2)));
        return a;
      }
      a.body += raw.substr(e + 2, n);
      p = e + 2 + n + 2;
      if (n == 0) {
        a.complete = true;
        used = p;
        return a;
      }
    }
  }
  const std::size_t length = std::stoul(a.header("Content-Length").value_or("0"));
  a.body = raw.substr(p, length);
  if (raw.size() >= p + length) {
    a.complete = true;
    used = p + length;
  }
  return a;
}

}  // namespace qel_test
