/*
 * Reports a broken property on standard error and aborts; the detail goes through `shown` first,
 * so raw fuzz bytes reach the report as printable ASCII.
 */
#include "fuzz_check.hpp"

#include <cstdio>
#include <cstdlib>

#include "qel_core/text.hpp"

namespace qel_fuzz {

void fail(const char* file, int line, const char* what, std::string_view detail) {
  std::fprintf(stderr, "\n%s:%d: property broken: %s\n  %s\n", file, line, what, shown(detail).c_str());
  std::fflush(stderr);
  std::abort();
}

bool valid_utf8(std::string_view s) { return qel_core::text::is_valid_utf8(s); }

std::string shown(std::string_view s) {
  // Counts input bytes, not output: 600 control bytes become 2400 characters before the dots.
  constexpr std::size_t kMax = 600;
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < kMax; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Doubled so a literal `\x0a` in the input differs from an escaped newline byte.
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (s.size() > kMax) out += "...";
  return out;
}

}  // namespace qel_fuzz
