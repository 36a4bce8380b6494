// Reading members of outside JSON answers: a member of the wrong type reads as missing.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "qel_core/json_read.hpp"

namespace jr = qel_core::json_read;
using nlohmann::json;

namespace {

// One object holding a member of every JSON type, so each reader is asked about all of them.
const json& every_type() {
  // Built once and returned by reference, so pointers into it stay valid for the whole run. The
  // member called huge is the largest unsigned 64-bit value, which a signed one cannot hold.
  static const json o = {{"s", "text"},     {"empty", ""},           {"i", 42},
                         {"neg", -3},       {"big", 12345678901234LL}, {"max", std::numeric_limits<std::int64_t>::max()},
                         {"min", std::numeric_limits<std::int64_t>::min()},
                         {"huge", std::numeric_limits<std::uint64_t>::max()},
                         {"f", 1.5},        {"whole_f", 2.0},        {"digits", "12"},
                         {"t", true},       {"false", false},        {"n", nullptr},
                         {"a", json::array({1})}, {"o", {{"k", "v"}}}};
  return o;
}

TEST(JsonRead, EachReaderTakesOnlyItsOwnType) {
  // One row gives what each reader must answer for a key. An empty optional means the reader finds
  // no value of its type there.
  struct Case {
    const char* key;
    std::optional<std::string> text;
    std::optional<std::int64_t> number;
    std::optional<bool> truth;
    bool object;
  };
  const Case cases[] = {
      {"s", "text", std::nullopt, std::nullopt, false},
      {"empty", "", std::nullopt, std::nullopt, false},
      {"i", std::nullopt, 42, std::nullopt, false},
      {"neg", std::nullopt, -3, std::nullopt, false},
      {"big", std::nullopt, 12345678901234LL, std::nullopt, false},
      {"max", std::nullopt, std::numeric_limits<std::int64_t>::max(), std::nullopt, false},
      {"min", std::nullopt, std::numeric_limits<std::int64_t>::min(), std::nullopt, false},
      // Beyond the signed range, a fraction and a decimal text are not whole numbers here.
      {"huge", std::nullopt, std::nullopt, std::nullopt, false},
      {"f", std::nullopt, std::nullopt, std::nullopt, false},
      {"whole_f", std::nullopt, std::nullopt, std::nullopt, false},
      {"digits", "12", std::nullopt, std::nullopt, false},
      {"t", std::nullopt, std::nullopt, true, false},
      {"false", std::nullopt, std::nullopt, false, false},
      {"n", std::nullopt, std::nullopt, std::nullopt, false},
      {"a", std::nullopt, std::nullopt, std::nullopt, false},
      {"o", std::nullopt, std::nullopt, std::nullopt, true},
      {"missing", std::nullopt, std::nullopt, std::nullopt, false},
  };
  const json& o = every_type();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Being present has nothing to do with the value: the member holding JSON null is found too,
    // and only the key that is not in the object gives a null pointer.
    EXPECT_EQ(jr::member(o, c.key) != nullptr, std::string_view(c.key) != "missing");
    EXPECT_EQ(jr::as_string(jr::member(o, c.key)), c.text);
    // string_member gives an empty text for a missing member, a wrong type and a truly empty text
    // alike. A caller that must tell these apart needs as_string, which answers nullopt for the
    // first two.
    EXPECT_EQ(jr::string_member(o, c.key), c.text.value_or(""));
    EXPECT_EQ(jr::int_member(o, c.key), c.number);
    EXPECT_EQ(jr::bool_member(o, c.key), c.truth.value_or(false));
    // The default replaces just what is not a boolean. A member that really is false stays false
    // although the default here is true.
    EXPECT_EQ(jr::bool_member(o, c.key, true), c.truth.value_or(true));
    EXPECT_EQ(jr::object_member(o, c.key) != nullptr, c.object);
  }
}

TEST(JsonRead, ANonObjectHasNoMembers) {
  // The array holds an object that does have the member s, to show that a lookup does not descend
  // into elements.
  for (const json& not_object : {json(nullptr), json::array({json{{"s", "x"}}}), json("s"), json(1)}) {
    SCOPED_TRACE(not_object.dump());
    EXPECT_EQ(jr::member(not_object, "s"), nullptr);
    // The pointer form follows the same rule, and a text key such as 0 is not taken as an array
    // index.
    EXPECT_EQ(jr::member(&not_object, "0"), nullptr);
    EXPECT_EQ(jr::string_member(not_object, "s"), "");
    EXPECT_EQ(jr::int_member(not_object, "s"), std::nullopt);
  }
  // A null pointer is a valid input, so the result of one lookup can go straight into the next
  // without a check in between.
  EXPECT_EQ(jr::member(nullptr, "s"), nullptr);
  EXPECT_EQ(jr::string_member(nullptr, "s"), "");
  EXPECT_TRUE(jr::bool_member(nullptr, "s", true));
}

TEST(JsonRead, ObjectPathStopsAtTheFirstStepThatIsNoObject) {
  const json answer = {{"data", {{"user", {{"channel", {{"id", "7"}}}, {"name", "x"}}}}}};
  const json* channel = jr::object_path(answer, {"data", "user", "channel"});
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(jr::string_member(channel, "id"), "7");
  // An empty path gives back the very object passed in, compared here by address. The result is a
  // pointer and not a copy, so the answer must outlive it.
  EXPECT_EQ(jr::object_path(answer, {}), &answer);
  EXPECT_EQ(jr::object_path(answer, {"data", "user", "name"}), nullptr);  // a text, not an object
  // The walk ends at the missing member and does not go on to look for channel.
  EXPECT_EQ(jr::object_path(answer, {"data", "nobody", "channel"}), nullptr);
  EXPECT_EQ(jr::object_path(nullptr, {"data"}), nullptr);
  // A walk may start from a missing member: the readers at the end then give their defaults.
  EXPECT_EQ(jr::string_member(jr::object_path(answer, {"data", "nobody"}), "id"), "");
}

TEST(JsonRead, StringOrNumberTakesTextsAndNumbers) {
  json o = {{"s", "text"}, {"i", 42}, {"big", 12345678901234LL}, {"neg", -3}, {"f", 1.5},
            {"t", true}, {"n", nullptr}, {"a", json::array({1})}, {"o", json::object()}};
  EXPECT_EQ(jr::string_or_number(o, "s"), "text");
  EXPECT_EQ(jr::string_or_number(o, "i"), "42");
  EXPECT_EQ(jr::string_or_number(o, "big"), "12345678901234");
  EXPECT_EQ(jr::string_or_number(o, "neg"), "-3");
  // Fractions are accepted here although int_member refuses them.
  EXPECT_EQ(jr::string_or_number(o, "f"), "1.5");
  // Booleans, null and containers are not turned into text; they read like a missing member.
  for (const char* k : {"t", "n", "a", "o", "missing"}) EXPECT_EQ(jr::string_or_number(o, k), "") << k;
  EXPECT_EQ(jr::string_or_number(json::array(), "s"), "");
}

TEST(JsonRead, ParseErrorCarriesLineAndColumn) {
  auto ok = jr::parse_json(R"({"a":1})");
  ASSERT_TRUE(ok);
  // Both positions count from 1. The stray x is on the second line after two blanks, the quoted a,
  // a colon and a blank, which makes it column 8.
  auto bad = jr::parse_json("{\n  \"a\": x\n}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), qel_core::error::ErrorKind::Json);
  // The position is not in the outer error but in its source. The cast gives null if the source is
  // missing or of another type, so it is checked before use.
  auto* cause = dynamic_cast<const qel_core::error::JsonError*>(bad.error().source());
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->line(), 2u);
  EXPECT_EQ(cause->column(), 8u);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(bad.error().to_string().rfind("json: ", 0), 0u);
  // The JSON library starts its own messages with this marker; it must not show up in ours.
  EXPECT_EQ(bad.error().to_string().find("[json.exception"), std::string::npos) << bad.error();
}

}  // namespace
