// The pure helpers of the REST and GraphQL modules and the stream times they share.
#include <gtest/gtest.h>

#include <regex>

#include "qel_core/gql/transport.hpp"
#include "qel_core/helix/client.hpp"
#include "qel_core/service/time.hpp"
#include "qel_core/text.hpp"

namespace helix = qel_core::helix;
namespace gql = qel_core::gql;
namespace service = qel_core::service;
using nlohmann::json;

namespace {

// Encoding works on bytes, with upper-case hex digits, so a two-byte character gives two groups. A
// space becomes %20 here, while form encoding turns it into a plus sign.
TEST(Urlencoding, KeepsUnreservedAndEncodesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"aZ_0.9~-", "aZ_0.9~-"},
      {"a b", "a%20b"},
      {"#", "%23"},
      {"+", "%2B"},
      {"/", "%2F"},
      {"?&=%", "%3F%26%3D%25"},
      {"\xC3\xA9", "%C3%A9"},
      {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},  // a four-byte emoji: four groups
      {"\n", "%0A"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(qel_core::text::percent_encode(in), out) << in;
}

TEST(FirstData, FirstElementOrNoData) {
  // The nested braces build an object whose "data" is an array of two objects, each with an id.
  auto ok = helix::first_data(json{{"data", {{{"id", "1"}}, {{"id", "2"}}}}});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["id"], "1");
  // An empty array, an object in place of the array, a missing member and a null body all have to
  // give the same error.
  for (const json& bad : {json{{"data", json::array()}}, json{{"data", json::object()}}, json::object(), json(nullptr)}) {
    auto r = helix::first_data(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), "helix: no data");
  }
}

TEST(ParseUser, NeedsAnId) {
  // The numeric id 7 comes back as the text "7".
  auto u = helix::parse_user(json{{"id", 7}, {"login", "abc"}, {"display_name", "Abc"}, {"profile_image_url", "u"}});
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (helix::User{"7", "abc", "Abc", "u"}));
  // An empty id is refused just like a missing one.
  EXPECT_FALSE(helix::parse_user(json{{"id", ""}, {"login", "abc"}}));
  EXPECT_FALSE(helix::parse_user(json{{"login", "abc"}}));
}

// An offset is subtracted from the local time: 12:00 at +02:00 and 05:00 at -05:00 are both 10:00
// UTC. Fractions of a second are dropped, outer whitespace is trimmed, and a time without a zone
// counts as UTC. The last two forms show that a plus sign before a number and surplus fields after
// the third are accepted.
TEST(Rfc3339, SameInstantInEveryAcceptedForm) {
  const std::int64_t want = 1705312800;  // 2024-01-15 10:00:00 UTC
  for (const char* s : {"2024-01-15T10:00:00Z", "2024-01-15T10:00:00z", "2024-01-15T10:00:00.123456Z",
                        "2024-01-15 10:00:00", "2024-01-15T12:00:00+02:00", "2024-01-15T05:00:00-05:00",
                        "  2024-01-15T10:00:00Z\n", "2024-01-15T10:30:00+00:30", "+2024-+01-+15T10:00:00",
                        "2024-01-15-99T10:00:00:99Z"}) {
    auto r = service::parse_rfc3339_unix(s);
    ASSERT_TRUE(r) << s;
    EXPECT_EQ(*r, want) << s;
  }
}

TEST(Rfc3339, EdgesAndFailures) {
  EXPECT_EQ(service::parse_rfc3339_unix("1970-01-01T00:00:00Z"), 0);
  // Times before 1970 are valid and negative, so -1 cannot serve as a failure mark; failures give
  // an empty result.
  EXPECT_EQ(service::parse_rfc3339_unix("1969-12-31T23:59:59Z"), -1);
  EXPECT_EQ(service::parse_rfc3339_unix("2000-02-29T00:00:00Z"), 951782400);
  // No range checks: hour 25 and second 60 simply add up; 31 February is 2 March in 2024.
  EXPECT_EQ(service::parse_rfc3339_unix("2024-01-15T25:00:60Z"), 1705312800 + 15 * 3600 + 60);
  EXPECT_EQ(service::parse_rfc3339_unix("2024-02-31T00:00:00Z"), service::parse_rfc3339_unix("2024-03-02T00:00:00Z"));
  // Month and day do have limits, 1 to 12 and 1 to 31, unlike the hour and second above. Missing
  // seconds, a negative second and extra characters after the offset fail as well.
  for (const char* s : {"2024-01-15", "2024-01-15T10:00", "2024-13-01T00:00:00Z", "2024-00-01T00:00:00Z",
                        "2024-01-32T00:00:00Z", "", "   ", "2024-01-15T10:00:00+0200x", "x024-01-15T10:00:00Z",
                        "2024-01-15T10:00:-1Z", "2024-01-15T10:00:00+02300"}) {
    EXPECT_FALSE(service::parse_rfc3339_unix(s)) << s;
  }
}

TEST(CivilDays, StandardComputation) {
  EXPECT_EQ(service::civil_unix_days(1970, 1, 1), 0);
  EXPECT_EQ(service::civil_unix_days(1969, 12, 31), -1);
  EXPECT_EQ(service::civil_unix_days(2000, 3, 1), 11017);
  // 370 years of 365 days make 135050, and the 90 leap days from 1600 to 1969 bring it to 135140;
  // 1700, 1800 and 1900 have none.
  EXPECT_EQ(service::civil_unix_days(1600, 1, 1), -135140);
  // The day is checked against 31 and not against the month's length, so the three days beyond 28
  // February run on into March.
  EXPECT_EQ(service::civil_unix_days(2023, 2, 31), service::civil_unix_days(2023, 3, 3));
  EXPECT_FALSE(service::civil_unix_days(2024, 0, 1));
  EXPECT_FALSE(service::civil_unix_days(2024, 13, 1));
  EXPECT_FALSE(service::civil_unix_days(2024, 1, 0));
  EXPECT_FALSE(service::civil_unix_days(2024, 1, 32));
}

// Seconds are cut off, not rounded, and anything under a minute, negative values included, reads
// "1m". Hours do not roll over into days: 25 * 3600 + 61 seconds gives "25h 1m". The lowest 64-bit
// value is in the table because flipping its sign would overflow.
TEST(ElapsedLabel, Table) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {-5, "1m"}, {0, "1m"}, {59, "1m"}, {60, "1m"}, {119, "1m"}, {120, "2m"}, {3599, "59m"},
      {3600, "1h 0m"}, {3660, "1h 1m"}, {25 * 3600 + 61, "25h 1m"}, {27 * 3600 + 5 * 60 + 59, "27h 5m"},
      {std::numeric_limits<std::int64_t>::min(), "1m"},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(service::duration_label_from_elapsed(e), want) << e;
}

TEST(ElapsedLabel, FromStartTime) {
  // A start time that cannot be parsed gives an empty label, unlike one in the future, which gives
  // the shortest label.
  EXPECT_EQ(service::duration_from_started("not a time"), "");
  EXPECT_EQ(service::duration_from_started(""), "");
  EXPECT_EQ(service::duration_from_started("2999-01-01T00:00:00Z"), "1m");  // in the future
  auto long_ago = service::duration_from_started("1970-01-01T00:00:00Z");
  // The elapsed time grows with the clock, so only the form of the label can be checked.
  EXPECT_TRUE(std::regex_match(long_ago, std::regex(R"(\d+h \d+m)"))) << long_ago;
}

TEST(LiveThumb, Placeholders) {
  EXPECT_EQ(helix::live_thumb_url("https://x/live_user_a-{width}x{height}.jpg"), "https://x/live_user_a-160x90.jpg");
  // Every occurrence of a placeholder is replaced, not just the first.
  EXPECT_EQ(helix::live_thumb_url("{width}{width}/{height}"), "160160/90");
  EXPECT_EQ(helix::live_thumb_url("plain.jpg"), "plain.jpg");
}

TEST(Gql, UuidLayout) {
  // 12345678 is bc614e in hex, which fills the first group after padding to eight digits.
  EXPECT_EQ(gql::uuid_from_nanos(12345678), "00bc614e-0000-4ff6-9b97-79b97ff61d5b");
  // The fixed 4 is the version digit of a UUID, and the digit 8, 9, a or b marks its variant.
  std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // Zero and the largest value are included so that padding and overflow cannot break the group
  // lengths.
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, ~std::uint64_t{0}, std::uint64_t{1705312800123456789}})
    EXPECT_TRUE(std::regex_match(gql::uuid_from_nanos(n), shape)) << n;
  EXPECT_TRUE(std::regex_match(gql::generate_uuid(), shape));
}

TEST(Gql, SessionIds) {
  auto [device, session] = gql::session_ids_from_nanos(0x1234abcd);
  // 24 zeros and the eight digits of the input make 32; the literal is split to keep the two
  // apart.
  EXPECT_EQ(device, "000000000000000000000000" "1234abcd");
  EXPECT_EQ(session, "0000000000000000");
  EXPECT_EQ(gql::session_ids_from_nanos(1).first, std::string(31, '0') + "1");
  auto first = gql::session_ids();
  EXPECT_EQ(first.second, "0000000000000000");
  EXPECT_EQ(first.first.size(), 32u);
  // A 64-bit count fills at most 16 hex digits, so the front half of the 32 stays zero.
  EXPECT_EQ(first.first.substr(0, 16), std::string(16, '0'));
  EXPECT_NE(first.first, std::string(32, '0'));
  EXPECT_EQ(gql::session_ids(), first);  // computed once
}

// A string has to be one optional sign followed by digits and nothing else; a leading space, an
// exponent or a lone sign gives 0. Values outside the signed 64-bit range also give 0 and are not
// clamped to the limit. Floats, booleans, null and containers count as 0 too, so a caller cannot
// tell these cases from a real zero.
TEST(Gql, JsonI64) {
  const std::pair<json, std::int64_t> cases[] = {
      {"42", 42}, {42, 42}, {"-7", -7}, {"+5", 5}, {"0", 0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", 0}, {json(9223372036854775808ULL), 0},
      {json::parse("18446744073709551616"), 0},  // beyond 64 bits: read as a float
      {"+", 0}, {"-", 0}, {"4x", 0}, {"", 0}, {" 4", 0}, {"+-4", 0}, {"1e3", 0},
      {1.5, 0}, {true, 0}, {false, 0}, {nullptr, 0}, {json::array({1}), 0}, {json::object(), 0},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(gql::json_i64(v), want) << v.dump();
  EXPECT_EQ(gql::json_i64(nullptr), 0);
  json o = {{"a", "12"}};
  EXPECT_EQ(gql::json_i64(o, "a"), 12);
  EXPECT_EQ(gql::json_i64(o, "missing"), 0);
}

// The limit counts bytes, not characters. If byte 200 falls inside a character, nothing is cut, so
// the result can be longer than 200: the split body below has 199 + 2 + 50 = 251 bytes.
TEST(Gql, Cut200OnlyBetweenCharacters) {
  std::string ascii(1000, 'a');
  EXPECT_EQ(gql::cut_body_200(ascii), std::string(200, 'a'));
  EXPECT_EQ(gql::cut_body_200(std::string(200, 'a')), std::string(200, 'a'));
  // A two-byte character at bytes 199 and 200: the cut would split it, so the body stays whole.
  std::string split = std::string(199, 'a') + "\xC3\xA9" + std::string(50, 'b');
  EXPECT_EQ(gql::cut_body_200(split), split);
  // A character starting at byte 200 is cut off cleanly.
  std::string clean = std::string(200, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(gql::cut_body_200(clean), std::string(200, 'a'));
}

}  // namespace
