// Stream start times and uptime labels.
#include "qel_core/service/time.hpp"

#include <array>
#include <chrono>
#include <limits>

#include "qel_core/text.hpp"

namespace qel_core::service {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A sum can only overflow when both operands have the same sign, so the sign of `b` alone tells
// which limit was crossed.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}

// An overflowing product has no zero factor, so differing signs mean it went below the minimum.
std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kMin : kMax;
  return r;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A whole text as a decimal integer of type T: an optional "+" (or "-" for signed types), then
// digits only.
template <class T>
std::optional<T> parse_int(std::string_view s) {
  return text::parse_decimal<T>(s, {.plus = true, .minus = true});
}

// The first three pieces of `s` split at `sep`; nothing when there are fewer.
std::optional<std::array<std::string_view, 3>> first_three(std::string_view s, char sep) {
  // Text after a third separator is dropped: "a:b:c:d" gives a, b and c.
  std::array<std::string_view, 3> out;
  for (int i = 0; i < 3; ++i) {
    auto pos = s.find(sep);
    if (pos == std::string_view::npos) {
      if (i < 2) return std::nullopt;
      out[i] = s;
      break;
    }
    out[i] = s.substr(0, pos);
    s.remove_prefix(pos + 1);
  }
  return out;
}

}  // namespace

std::int64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 reads as 0, so callers never get a negative time.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// Counts days from 1970-01-01 with years that begin in March, which puts the leap day last. For
// 1970-01-01: y = 1969, era = 4, yoe = 369, m = 10, doy = 307, doe = 135081, and 584388 + 135081 -
// 719469 = 0.
std::optional<std::int64_t> civil_unix_days(std::int32_t year, std::uint32_t month, std::uint32_t day) {
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
  // Division truncates toward zero, so negative years are shifted to round down: y = -1 gives era
  // -1 and yoe 399, which keeps yoe within 0 to 399.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  std::int64_t m = month > 2 ? month - 3 : month + 9;
  // The fraction is the number of days before month `m`, counted from March: 0, 31, 61 and so on.
  // `day` is added without subtracting one, and the final constant allows for that.
  std::int64_t doy = (153 * m + 2) / 5 + day;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719469;
}

// Gives nothing when the date, the time or one of their pieces is absent or not a number. A text
// without a zone is read as UTC. For example, "1970-01-02T01:00:00+01:00" gives 86400 + 3600 -
// 3600 = 86400.
std::optional<std::int64_t> parse_rfc3339_unix(std::string_view text) {
  std::string_view s = trim(text);
  if (s.empty()) return std::nullopt;

  std::int64_t offset = 0;  // seconds added to the local time to get UTC
  if (s.back() == 'Z' || s.back() == 'z') {
    s.remove_suffix(1);
  } else if (s.size() >= 6 && (s[s.size() - 6] == '+' || (s[s.size() - 6] == '-' && s[s.size() - 3] == ':'))) {
    const bool plus = s[s.size() - 6] == '+';
    std::string_view five = s.substr(s.size() - 5);
    auto colon = five.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto h = parse_int<std::int64_t>(five.substr(0, colon));
    auto m = parse_int<std::int64_t>(five.substr(colon + 1));
    if (!h || !m) return std::nullopt;
    std::int64_t off = *h * 3600 + *m * 60;
    // A zone ahead of UTC has to be taken off the local time: "+02:00" gives -7200.
    offset = plus ? -off : off;
    s.remove_suffix(6);
  }

  auto split = s.find('T');
  if (split == std::string_view::npos) split = s.find(' ');
  if (split == std::string_view::npos) return std::nullopt;
  std::string_view date = s.substr(0, split);
  std::string_view time = s.substr(split + 1);

  auto dp = first_three(date, '-');
  if (!dp) return std::nullopt;
  auto year = parse_int<std::int32_t>((*dp)[0]);
  auto month = parse_int<std::uint32_t>((*dp)[1]);
  auto day = parse_int<std::uint32_t>((*dp)[2]);
  if (!year || !month || !day) return std::nullopt;

  // Fractions of a second are cut off, not rounded: "15.987" counts as 15.
  if (auto dot = time.find('.'); dot != std::string_view::npos) time = time.substr(0, dot);
  auto tp = first_three(time, ':');
  if (!tp) return std::nullopt;
  auto hh = parse_int<std::uint32_t>((*tp)[0]);
  auto mm = parse_int<std::uint32_t>((*tp)[1]);
  auto ss = parse_int<std::uint32_t>((*tp)[2]);
  if (!hh || !mm || !ss) return std::nullopt;

  auto days = civil_unix_days(*year, *month, *day);
  if (!days) return std::nullopt;
  std::int64_t r = sat_mul(*days, 86400);
  r = sat_add(r, static_cast<std::int64_t>(*hh) * 3600);
  r = sat_add(r, static_cast<std::int64_t>(*mm) * 60);
  r = sat_add(r, static_cast<std::int64_t>(*ss));
  return sat_add(r, offset);
}

// Anything under a minute, negative values included, shows as "1m". 3599 gives "59m" and 3600
// gives "1h 0m". Hours do not roll over into days: 90061 gives "25h 1m".
std::string duration_label_from_elapsed(std::int64_t elapsed) {
  const std::int64_t s = elapsed > 0 ? elapsed : 0;
  if (elapsed < 3600) {
    if (s < 60) return "1m";
    return std::to_string(s / 60) + "m";
  }
  return std::to_string(s / 3600) + "h " + std::to_string((s % 3600) / 60) + "m";
}

std::string duration_from_started(std::string_view started_at) {
  auto start = parse_rfc3339_unix(started_at);
  if (!start) return {};
  std::int64_t e;
  // unix_now is never negative, so the subtraction can only overflow for a hugely negative start,
  // which ends up as the maximum.
  if (__builtin_sub_overflow(unix_now(), *start, &e)) e = *start > 0 ? kMin : kMax;
  return duration_label_from_elapsed(e);
}

}  // namespace qel_core::service
