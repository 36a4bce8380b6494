/*
 * Checks, repairs and decodes UTF-8, and builds case folding, trimming and URL query handling on
 * top. sequence_length alone decides what is well formed, so validation, repair and decoding agree
 * on it. next_code_point turns one sequence into a number and advances the caller's index, which
 * is how to_lower and trim_code_points walk a text. The trimming functions and query_pieces return
 * views into their input, which has to outlive the result.
 */
#include "qel_core/text.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace qel_core::text {

namespace {

// Length of the well-formed sequence starting at s[i], or 0 when it is ill-formed. On failure
// `bad` is set to the length of the maximal ill-formed subpart (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // A lower second byte would be an overlong form of something below U+0800.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    // The second byte is limited at both ends of this range: below 90 after F0 is overlong, above
    // 8F after F4 exceeds U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      // The bytes before `k` were fine, so they form one bad unit: a text ending in E2 82 fails at
      // k = 2 and reports 2.
      bad = k;
      return 0;
    }
    const unsigned char t = b(i + k);
    // Only the second byte has the narrowed range; later ones take the full 80 to BF.
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

locale_t utf8_locale() {
  // Created once, on first use, and kept for the life of the process. It is null if the system
  // lacks this locale.
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, bad = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = sequence_length(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, bad = 0;
  while (i < s.size()) {
    const std::size_t n = sequence_length(s, i, bad);
    if (n == 0) {
      // One U+FFFD stands for each bad unit, not each byte: E2 82 followed by "z" becomes a single
      // mark and "z".
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// `i` must be inside `s`, as the first byte is read unchecked. Ill-formed input advances by one
// byte only, so a cut-off E2 82 yields U+FFFD twice, where sanitize_utf8 writes it once.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  std::size_t bad = 0;
  const std::size_t n = sequence_length(s, i, bad);
  if (n == 0) {
    i += 1;
    return 0xFFFD;
  }
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  char32_t cp = 0;
  switch (n) {
    case 1: cp = b(0); break;
    case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    // E2 82 AC gives 2000 + 80 + 2C = 20AC in hex.
    case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
  }
  i += n;
  return cp;
}

// Expects a valid code point; surrogates and values above U+10FFFF are not filtered out.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8_locale();
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += ascii_lower(static_cast<char>(c));
      ++i;
      continue;
    }
    const char32_t cp = next_code_point(s, i);
    char32_t lower = cp;
    // Without the locale, letters outside ASCII keep their case. Each code point maps to exactly
    // one other, though its byte length may change.
    if (loc != static_cast<locale_t>(nullptr)) lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
    append_utf8(out, lower);
  }
  return out;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view s) { return trim_code_points(s, is_white_space); }

// One forward pass, since UTF-8 is decoded from the front: `start` is fixed at the first kept code
// point and `end` moves past each later one. " a b " gives start 1 and end 4. If everything is
// dropped, the result is empty.
std::string_view trim_code_points(std::string_view s, bool (*drop)(char32_t)) {
  std::size_t i = 0, start = s.size(), end = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    if (!drop(next_code_point(s, i))) {
      if (start == s.size()) start = at;
      end = i;
    }
  }
  return start < end ? s.substr(start, end - start) : std::string_view{};
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Bytes outside ASCII have to match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_encode(std::string_view s, const PercentRules& rules) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const auto b = static_cast<unsigned char>(c);
    const bool alnum = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
    // Only the "%" is let through here; its two hex digits then pass as alphanumerics in the next
    // rounds, so "%2F" is not encoded twice.
    const bool escape = c == '%' && rules.keep_escapes && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
                        hex_value(s[i + 2]) >= 0;
    // A "%" listed in `rules.kept` has no effect, while a space listed there stays a space even
    // with `space_as_plus`.
    if (alnum || escape || (c != '%' && rules.kept.find(c) != std::string_view::npos)) {
      out.push_back(c);
    } else if (c == ' ' && rules.space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::string decode_query_value(std::string_view s) {
  std::string raw;
  raw.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      raw.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      raw.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      raw.push_back(c);
    }
  }
  // Repair waits until all bytes are decoded, because one character may span several escapes, as
  // in "%E2%82%AC".
  return sanitize_utf8(raw);
}

// Splits at the first "=" only and leaves out pieces without one: "a=1&b&c=2=3" gives (a, 1) and
// (c, 2=3). Names and values are still encoded, and duplicates stay in order.
std::vector<std::pair<std::string_view, std::string_view>> query_pieces(std::string_view query) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      out.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return out;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace qel_core::text
