// Small text helpers shared by every module: lenient UTF-8 decoding, Unicode and ASCII
// lower-casing, the Unicode white-space test and trimming, decimal numbers, hex digits, percent
// escapes and query strings. Everything here works on bytes that may come straight off a socket.
#pragma once

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qel_core::text {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, following the "maximal subpart" rule
// that browsers and most decoders use, so one bad byte costs one replacement character.
std::string sanitize_utf8(std::string_view s);

// Decodes the code point starting at `s[i]` and advances `i` past it. An ill-formed sequence
// yields U+FFFD and advances by one byte.
char32_t next_code_point(std::string_view s, std::size_t& i);

// Appends the UTF-8 form of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

// Unicode simple lower-case mapping of every code point (ASCII fast path).
std::string to_lower(std::string_view s);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// `s` without the Unicode white space at both ends (a view into `s`).
std::string_view trim_white_space(std::string_view s);

// `s` without the code points `drop` accepts at both ends (a view into `s`). An ill-formed
// sequence is read as U+FFFD, as `next_code_point` does.
std::string_view trim_code_points(std::string_view s, bool (*drop)(char32_t));

// ASCII letters A-Z lower-cased, every other byte kept (protocol names: headers, hosts, schemes).
char ascii_lower(char c);
std::string ascii_lower(std::string_view s);

// Equal but for the case of ASCII letters.
bool iequals_ascii(std::string_view a, std::string_view b);

// The value of one hex digit (either case), or -1 for any other byte.
int hex_value(char c);

// The leading signs a decimal number may carry; at most one is ever taken.
struct DecimalSigns {
  bool plus = false;
  bool minus = false;  // only for a signed type
};

// The whole of `s` as a decimal number of type T: the sign `signs` allows, then one or more
// ASCII digits, within T's range; nothing for anything else (blanks, a second sign, a fraction).
template <class T>
std::optional<T> parse_decimal(std::string_view s, DecimalSigns signs = {}) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  std::size_t digits = 0;
  if (!s.empty() && s.front() == '+' && signs.plus) {
    s.remove_prefix(1);
  } else if (!s.empty() && s.front() == '-' && signs.minus && std::is_signed_v<T>) {
    digits = 1;  // the minus stays for from_chars, so that the most negative value fits
  }
  if (digits == s.size()) return std::nullopt;
  for (std::size_t i = digits; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Which bytes a percent-encoding keeps. ASCII letters and digits always stay; every other byte
// that the rules do not keep becomes "%XX" with upper-case digits.
struct PercentRules {
  std::string_view kept;       // the further bytes that stay as they are
  bool space_as_plus = false;  // a blank is "+" rather than "%20"
  bool keep_escapes = false;   // a "%" that starts a "%XX" escape stays, so escapes are not doubled
};

// The unreserved bytes (- . _ ~): safe inside one path segment or one query value.
inline constexpr PercentRules kUnreserved{"-._~"};
// A form field (application/x-www-form-urlencoded) as browsers write it: "*" stays and "~" does
// not, a blank is "+"; what a form reader expects, which differs from a URL's rules.
inline constexpr PercentRules kFormField{"*-._", true};
// A whole URL as browsers send it: the delimiters (: / ? # [ ] @ ! $ & ' ( ) * + , ; =) keep
// their meaning and the escapes already there stay, only what may not stand in a URL at all
// (blanks, quotes, other bytes, a stray "%") is escaped.
inline constexpr PercentRules kWholeUrl{"-._~:/?#[]@!$&'()*+,;=", false, true};

std::string percent_encode(std::string_view s, const PercentRules& rules = kUnreserved);

// One value of a query string: "+" is a space, "%XX" a byte (a "%" that starts no escape stays),
// and the bytes are then made valid UTF-8 as `sanitize_utf8` does.
std::string decode_query_value(std::string_view s);

// The "key=value" pieces of a query string (what follows the "?"), in their order and as they
// stand: split at "&", then at the first "=" of each piece; a piece without "=" is left out.
std::vector<std::pair<std::string_view, std::string_view>> query_pieces(std::string_view query);

}  // namespace qel_core::text
