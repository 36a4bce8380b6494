// The HTTP client's text helpers: lossy UTF-8, status texts, form encoding, header lookup.
#include <gtest/gtest.h>

#include "qel_core/http/client.hpp"
#include "qel_core/text.hpp"

namespace http = qel_core::http;

namespace {

struct LossyCase {
  const char* name;
  std::string in;
  std::string out;
};

// A sequence that starts well and breaks off gives one replacement for its valid start, so E2 82
// at the end yields one. Bytes that can never begin or continue a valid sequence at their place
// are replaced one by one, as in the overlong and surrogate rows. After E2 the ASCII byte 28 is
// kept as "(", since it is not part of the broken sequence.
TEST(HttpText, LossyUtf8ReplacesEachMaximalIllFormedPart) {
  // This is U+FFFD, the replacement character, in UTF-8.
  const std::string R = "\xEF\xBF\xBD";
  const LossyCase cases[] = {
      {"ascii", "plain", "plain"},
      {"valid multi-byte", "caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a" + R + "z"},
      {"truncated 3-byte at end", "a\xE2\x82", "a" + R},
      {"truncated 4-byte then ascii", "\xF0\x9F\x98z", R + "z"},
      {"overlong 2-byte", "\xC0\xAF", R + R},
      {"overlong 3-byte", "\xE0\x80\xAF", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"invalid lead bytes", "\xFF\xFE", R + R},
      {"valid after broken", "\xE2\x28\xA1", R + "(" + R},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qel_core::text::sanitize_utf8(c.in), c.out) << c.name;
}

TEST(HttpText, StatusTextHasTheStandardPhrase) {
  EXPECT_EQ(http::status_text(200), "200 OK");
  EXPECT_EQ(http::status_text(401), "401 Unauthorized");
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  EXPECT_EQ(http::status_text(429), "429 Too Many Requests");
  EXPECT_EQ(http::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http::status_text(503), "503 Service Unavailable");
  // A code without a known phrase gives the bare number, with no trailing space.
  EXPECT_EQ(http::status_text(599), "599");
}

TEST(HttpText, FormEncoding) {
  // Form encoding writes a space as a plus sign and escapes the colon.
  EXPECT_EQ(http::form_urlencode({{"client_id", "abc"}, {"scopes", "chat:read user:read:follows"}}),
            "client_id=abc&scopes=chat%3Aread+user%3Aread%3Afollows");
  // Names are escaped as well as values. The tilde is encoded and the asterisk kept, whereas
  // percent_encode leaves the tilde alone.
  EXPECT_EQ(http::form_urlencode({{"a&b", "x=y/z~*"}}), "a%26b=x%3Dy%2Fz%7E*");
  EXPECT_EQ(http::form_urlencode({{"e", "\xC3\xA9"}}), "e=%C3%A9");
  EXPECT_EQ(http::form_urlencode({}), "");
}

TEST(HttpText, HeaderLookupIgnoresCaseAndTakesTheFirst) {
  http::Headers h = {{"Content-Type", "a"}, {"X-Dup", "1"}, {"x-dup", "2"}};
  EXPECT_EQ(http::find_header(h, "content-type"), "a");
  // Both spellings match, and the entry earlier in the list wins over the later "2".
  EXPECT_EQ(http::find_header(h, "X-DUP"), "1");
  EXPECT_FALSE(http::find_header(h, "Content-Length"));
}

}  // namespace
