// The shared text helpers: case folding, case-blind comparison, hex digits, decimal numbers,
// trimming by code point and the pieces of a query string.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel_core/text.hpp"

namespace text = qel_core::text;

namespace {

TEST(Text, AsciiLowerFoldsOnlyAsciiLetters) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Content-Length", "content-length"},
      {"AZaz09@[`{", "azaz09@[`{"},
      {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},  // bytes of a non-ASCII letter stay as they are
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(text::ascii_lower(c.in), c.out) << c.in;
}

TEST(Text, IequalsAsciiIgnoresOnlyAsciiCase) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"", "", true},
      {"Origin", "origin", true},
      {"HOST", "host", true},
      {"host", "hos", false},
      {"hosts", "host", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII, not folded
  };
  for (const auto& c : cases) EXPECT_EQ(text::iequals_ascii(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(Text, HexValueOfEachDigitAndMinusOneOtherwise) {
  const struct {
    char c;
    int value;
  } cases[] = {
      {'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
      {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1},
      {'\xFF', -1},
  };
  for (const auto& c : cases) EXPECT_EQ(text::hex_value(c.c), c.value) << static_cast<int>(c.c);
}

// One row per input the readers of the program differ on; one column per set of rules in use:
// digits only (lengths), a plus (chat positions), either sign (costs, counts, dates) and a minus
// alone (playlist sequence numbers, which then refuse a value below zero).
TEST(Text, ParseDecimalTakesOnlyTheSignsItIsAllowed) {
  using U = std::optional<std::uint64_t>;
  using I = std::optional<std::int64_t>;
  const std::nullopt_t no = std::nullopt;
  const struct {
    std::string in;
    U digits_only, plus;
    I either, minus_only;
  } cases[] = {
      {"", no, no, no, no},
      {"0", 0, 0, 0, 0},
      {"7", 7, 7, 7, 7},
      {"007", 7, 7, 7, 7},
      {"+7", no, 7, 7, no},
      {"-7", no, no, -7, -7},
      {"-0", no, no, 0, 0},
      {"+", no, no, no, no},
      {"-", no, no, no, no},
      {"+-7", no, no, no, no},
      {"-+7", no, no, no, no},
      {"++7", no, no, no, no},
      {"--7", no, no, no, no},
      {" 7", no, no, no, no},
      {"7 ", no, no, no, no},
      {"7.0", no, no, no, no},
      {"1e3", no, no, no, no},
      {"0x1F", no, no, no, no},
      {"\xD9\xA3", no, no, no, no},  // ARABIC-INDIC DIGIT THREE: digits are ASCII only
      {std::string("7\0", 2), no, no, no, no},
      {"9223372036854775807", 9223372036854775807u, 9223372036854775807u, INT64_MAX, INT64_MAX},
      {"9223372036854775808", 9223372036854775808u, 9223372036854775808u, no, no},
      {"-9223372036854775808", no, no, INT64_MIN, INT64_MIN},
      {"-9223372036854775809", no, no, no, no},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX, no, no},
      {"+18446744073709551615", no, UINT64_MAX, no, no},
      {"18446744073709551616", no, no, no, no},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::parse_decimal<std::uint64_t>(c.in), c.digits_only);
    EXPECT_EQ(text::parse_decimal<std::uint64_t>(c.in, {.plus = true}), c.plus);
    EXPECT_EQ(text::parse_decimal<std::int64_t>(c.in, {.plus = true, .minus = true}), c.either);
    EXPECT_EQ(text::parse_decimal<std::int64_t>(c.in, {.minus = true}), c.minus_only);
  }
}

TEST(Text, ParseDecimalKeepsToTheRangeOfItsType) {
  // A date's month and hour are unsigned: a minus is refused even where the rules allow one.
  EXPECT_EQ(text::parse_decimal<std::uint32_t>("-0", {.plus = true, .minus = true}), std::nullopt);
  EXPECT_EQ(text::parse_decimal<std::uint32_t>("+4294967295", {.plus = true, .minus = true}), 4294967295u);
  EXPECT_EQ(text::parse_decimal<std::uint32_t>("4294967296", {.plus = true, .minus = true}), std::nullopt);
  EXPECT_EQ(text::parse_decimal<std::int32_t>("-2147483648", {.plus = true, .minus = true}), INT32_MIN);
  EXPECT_EQ(text::parse_decimal<std::int32_t>("2147483648", {.plus = true, .minus = true}), std::nullopt);
}

bool is_x(char32_t c) { return c == U'x'; }
bool is_sign(char32_t c) { return c == U'\u00B1'; }

TEST(Text, TrimCodePointsDropsWhatItIsToldAtBothEndsOnly) {
  const struct {
    std::string in;
    bool (*drop)(char32_t);
    std::string out;
  } cases[] = {
      {"", is_x, ""},
      {"xxx", is_x, ""},
      {"xaxbx", is_x, "axb"},
      {"\xC2\xB1" "a\xC2\xB1" "b\xC2\xB1\xC2\xB1", is_sign, "a\xC2\xB1" "b"},  // whole code points
      {"\xC2\xB1\xFF\xC2\xB1", is_sign, "\xFF"},  // an ill-formed byte is kept, like U+FFFD
      {"\xC2" "a", is_sign, "\xC2" "a"},          // a cut sequence is no code point of its own
      {" \t\xE3\x80\x80" "a b\xC2\x85", text::is_white_space, "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim_code_points(c.in, c.drop), c.out) << c.in;
  EXPECT_EQ(text::trim_white_space("\xE2\x80\xA8 a \xC2\xA0"), "a");
}

TEST(Text, QueryPiecesSplitAtAmpersandsThenAtTheFirstEquals) {
  using Pieces = std::vector<std::pair<std::string_view, std::string_view>>;
  const struct {
    std::string_view in;
    Pieces out;
  } cases[] = {
      {"", {}},
      {"a", {}},
      {"a=", {{"a", ""}}},
      {"=b", {{"", "b"}}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"a&b=2&a=3", {{"b", "2"}, {"a", "3"}}},
      {"u%72l=%41+b", {{"u%72l", "%41+b"}}},  // nothing is decoded
      {"a=?b", {{"a", "?b"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(text::query_pieces(c.in), c.out) << c.in;
}

// The three rule sets meet different readers: a value inside a URL, a form reader and the URL
// parser the proxy hands whole URLs to. Each row is the same input under all three.
TEST(Text, PercentEncodeRulesDifferOnlyWhereTheirReadersDo) {
  const struct {
    std::string_view in;
    std::string_view value;  // kUnreserved
    std::string_view form;   // kFormField
    std::string_view url;    // kWholeUrl
  } cases[] = {
      {"aZ09-._", "aZ09-._", "aZ09-._", "aZ09-._"},
      {"~", "~", "%7E", "~"},
      {"*", "%2A", "*", "*"},
      {"a b", "a%20b", "a+b", "a%20b"},
      {"+", "%2B", "%2B", "+"},
      {"https://h/p?q=1&r#f", "https%3A%2F%2Fh%2Fp%3Fq%3D1%26r%23f", "https%3A%2F%2Fh%2Fp%3Fq%3D1%26r%23f",
       "https://h/p?q=1&r#f"},
      {"%41", "%2541", "%2541", "%41"},  // an escape stays only in a whole URL
      {"%4", "%254", "%254", "%254"},    // a "%" that starts no escape is escaped everywhere
      {"%zz%", "%25zz%25", "%25zz%25", "%25zz%25"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D", "%22%3C%3E%5C%5E%60%7B%7C%7D", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9", "%C3%A9"},
      {std::string_view("\0\n\x7F", 3), "%00%0A%7F", "%00%0A%7F", "%00%0A%7F"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::percent_encode(c.in), c.value) << c.in;
    EXPECT_EQ(text::percent_encode(c.in, text::kUnreserved), c.value) << c.in;
    EXPECT_EQ(text::percent_encode(c.in, text::kFormField), c.form) << c.in;
    EXPECT_EQ(text::percent_encode(c.in, text::kWholeUrl), c.url) << c.in;
  }
}

}  // namespace
