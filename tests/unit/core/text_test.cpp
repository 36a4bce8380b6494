// The shared ASCII helpers: case folding, case-blind comparison and hex digits.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
