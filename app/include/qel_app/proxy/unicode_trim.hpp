// Trimming text of Unicode spaces, shared by the playlist rules and the player's URL resolver:
// each trims as its counterpart on the page's side does, with its own set of spaces.
//
// The text must be valid UTF-8 (both callers make it so first).
#pragma once

#include <cstddef>
#include <string_view>

namespace qel_app::proxy::unicode {

// Decodes one code point of valid UTF-8 at s[i].
inline char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) { len = 1; return c; }
  if (c < 0xE0) { len = 2; return (char32_t{c} & 0x1F) << 6 | (b(i + 1) & 0x3F); }
  if (c < 0xF0) {
    len = 3;
    return (char32_t{c} & 0x0F) << 12 | (char32_t{b(i + 1)} & 0x3F) << 6 | (b(i + 2) & 0x3F);
  }
  len = 4;
  return (char32_t{c} & 0x07) << 18 | (char32_t{b(i + 1)} & 0x3F) << 12 |
         (char32_t{b(i + 2)} & 0x3F) << 6 | (b(i + 3) & 0x3F);
}

// Decodes the code point that ends just before s[end].
inline char32_t decode_before(std::string_view s, std::size_t end, std::size_t& len) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
  return decode_at(s, start, len);
}

inline bool is_common_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}
// Unicode White_Space: what a playlist line is trimmed of before it is judged.
inline bool is_line_space(char32_t c) { return is_common_space(c) || c == 0x85; }
// What the page's script trims from a URL before resolving it.
inline bool is_script_space(char32_t c) { return is_common_space(c) || c == 0xFEFF; }

// `s` without the leading and trailing code points `pred` accepts.
template <class Pred>
std::string_view trim_by(std::string_view s, Pred pred) {
  std::size_t a = 0;
  while (a < s.size()) {
    std::size_t len = 0;
    const char32_t c = decode_at(s, a, len);
    if (!pred(c)) break;
    a += len;
  }
  std::size_t z = s.size();
  while (z > a) {
    std::size_t len = 0;
    const char32_t c = decode_before(s, z, len);
    if (!pred(c)) break;
    z -= len;
  }
  return s.substr(a, z - a);
}

}  // namespace qel_app::proxy::unicode
