// Reading CommunityTab answers: the path to the chatters, the lenient count and the role lists.
#include <gtest/gtest.h>

#include "qel_core/gql/chatters.hpp"

namespace {

using nlohmann::json;
using qel_core::gql::ChattersResult;
using qel_core::gql::parse_chatters;

// Builds a full answer around one chatters value. A braced list whose elements are pairs starting
// with a string becomes a JSON object, so the nesting reads data, user, channel, chatters.
json answer_with(const json& chatters) { return {{"data", {{"user", {{"id", "1"}, {"channel", {{"id", "1"}, {"chatters", chatters}}}}}}}}; }

TEST(ChattersParse, MissingStepsOnThePathGiveTheEmptyResult) {
  // The path is cut at a different step from row to row, by absence, by null or by a value of the
  // wrong kind such as a string for user; each must equal a default result.
  const std::vector<json> answers = {
      json::object(),
      json::array(),
      {{"data", nullptr}},
      {{"data", {{"user", nullptr}}}},
      {{"data", {{"user", {{"channel", nullptr}}}}}},
      {{"data", {{"user", {{"channel", {{"chatters", nullptr}}}}}}}},
      {{"data", {{"user", {{"channel", {{"chatters", json::array({1})}}}}}}}},
      {{"data", {{"user", "foo"}}}},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.dump());
    EXPECT_EQ(parse_chatters(a), ChattersResult{});
  }
}

TEST(ChattersParse, CountIsReadLeniently) {
  // Numeric text must be a number from end to end, so "4x" gives 0, not 4. 3.5 is not cut to 3,
  // and 9223372036854775808, one above the 64-bit maximum, gives 0 instead of being clamped.
  const std::vector<std::pair<json, std::int64_t>> cases = {
      {7, 7},
      {"42", 42},
      {"-3", -3},
      {"4x", 0},
      {3.5, 0},
      {nullptr, 0},
      {true, 0},
      {"9223372036854775808", 0},
  };
  for (const auto& [count, want] : cases) {
    SCOPED_TRACE(count.dump());
    EXPECT_EQ(parse_chatters(answer_with({{"count", count}})).count, want);
  }
  EXPECT_EQ(parse_chatters(answer_with(json::object())).count, 0) << "no count member";
}

TEST(ChattersParse, RoleListsKeepTheirOrderAndSkipEntriesWithoutATextLogin) {
  // Of the seven viewers three survive, "z", "a" and the empty login, since an empty text is still
  // text. The string under vips empties that list alone.
  const json chatters = {
      {"count", 9},
      {"broadcasters", {{{"login", "owner"}}}},
      {"moderators", {{{"login", "mod_b"}}, {{"login", "mod_a"}}}},
      {"vips", "not a list"},
      {"viewers",
       {{{"login", "z"}}, {{"name", "no-login"}}, {{"login", 5}}, "text", nullptr, {{"login", "a"}}, {{"login", ""}}}},
  };
  const ChattersResult r = parse_chatters(answer_with(chatters));
  EXPECT_EQ(r.count, 9);
  EXPECT_EQ(r.broadcasters, (std::vector<std::string>{"owner"}));
  EXPECT_EQ(r.moderators, (std::vector<std::string>{"mod_b", "mod_a"}));
  EXPECT_TRUE(r.vips.empty());
  EXPECT_EQ(r.viewers, (std::vector<std::string>{"z", "a", ""}));
}

TEST(ChattersParse, QueryBodyIsTheCommunityTabQueryForTheLogin) {
  const json body = qel_core::gql::chatters_body("foo");
  // dump() writes members sorted by key, so the expected text does not depend on the order in
  // which the body was filled.
  EXPECT_EQ(body.dump(),
            R"({"operationName":"CommunityTab","query":"query CommunityTab($login: String!) { user(login: $login) { id )"
            R"(channel { id chatters { count broadcasters { login } moderators { login } vips { login } viewers { )"
            R"(login } } } } }","variables":{"login":"foo"}})");
  EXPECT_EQ(body["query"].get<std::string>().size(), 177u);
}

}  // namespace
