/*
 * Checks how Twitch replies become emote lists and how the matching requests are built.
 * parse_helix_emotes reads REST replies and parse_user_emotes the GraphQL reply, which also yields
 * a map from owner id to name and avatar. Both skip incomplete entries instead of failing as a
 * whole. The remaining tests pin the exact text of the user lookup paths and of the GraphQL body.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qel_core/helix/client.hpp"

using namespace qel_core::helix;

namespace {
const std::string kImg = "https://img.test";
}

TEST(ParseHelixEmotes, FieldsAndSkips) {
  auto list = parse_helix_emotes(nlohmann::json::parse(R"({"data":[
    {"id":"1","name":"Kappa","format":["static"],"emote_type":"globals","owner_id":"0"},
    {"id":"2","name":"Anim","format":["static","animated"],"emote_type":"subscriptions","owner_id":"77"},
    {"id":"3"},
    {"name":"NoId"},
    {"id":4,"name":"NumId","format":"animated"},
    {"id":"1","name":"Kappa"}]})"),
                                 kImg);
  // Six entries go in; the one without a name and the one without an id are dropped.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].url, kImg + "/emoticons/v2/1/default/dark/2.0");
  EXPECT_EQ(list[0].kind, "globals");
  EXPECT_FALSE(list[0].animated);
  EXPECT_TRUE(list[1].animated);
  EXPECT_EQ(list[1].owner, "77");
  EXPECT_FALSE(list[1].owned);
  EXPECT_EQ(list[2].id, "4");  // a number id reads as its digits
  // The format here is a plain string and not a list, so "animated" in it does not count.
  EXPECT_FALSE(list[2].animated);
  EXPECT_EQ(list[3].id, "1");  // duplicates are kept
  EXPECT_TRUE(parse_helix_emotes(nlohmann::json::parse(R"({"error":"x"})"), kImg).empty());
}

TEST(ParseUserEmotes, FirstOccurrenceAndOwners) {
  auto [list, owners] = parse_user_emotes(nlohmann::json::parse(R"({"data":{"currentUser":{"id":"viewer","emoteSets":[
    {"id":"s1","emotes":[
      {"id":"e1","token":"Own1","assetType":"ANIMATED","owner":{"id":"o1","login":"ownerone","displayName":"OwnerOne","profileImageURL":"https://a/1"}},
      {"id":"e2","token":"NoOwner","assetType":"STATIC"},
      {"id":"e3","token":"LoginOnly","owner":{"id":"o2","login":"logintwo"}},
      {"id":"","token":"EmptyId"},
      {"id":"e4","token":""}]},
    {"id":"s2","emotes":[
      {"id":"e1","token":"Again","owner":{"id":"o9","displayName":"Nine"}},
      {"id":"e5","token":"SameOwner","owner":{"id":"o1","displayName":"Renamed","profileImageURL":"https://a/other"}}]},
    {"id":"s3","emotes":null}]}}})"),
                                          kImg);
  // The four are e1, e2, e3 and e5. The second e1 is a repeat across sets, two entries have an
  // empty id or token, and the null list of set s3 is passed over.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].code, "Own1");
  EXPECT_TRUE(list[0].animated);
  EXPECT_TRUE(list[0].owned);
  EXPECT_EQ(list[0].kind, "subscriptions");
  EXPECT_EQ(list[0].owner, "o1");
  // An emote without an owner is given the id of the current user.
  EXPECT_EQ(list[1].owner, "viewer");
  EXPECT_FALSE(list[1].animated);
  EXPECT_EQ(list[3].code, "SameOwner");
  // The owner o9 is absent because its emote was a repeat, and the viewer gets no entry either.
  ASSERT_EQ(owners.size(), 2u);
  // The first entry for an owner stays, so the later "Renamed" and its avatar are ignored.
  EXPECT_EQ(owners.at("o1"), std::make_pair(std::string("OwnerOne"), std::string("https://a/1")));
  // The login stands in for a missing display name, and a missing avatar becomes an empty string.
  EXPECT_EQ(owners.at("o2"), std::make_pair(std::string("logintwo"), std::string()));
  auto empty = parse_user_emotes(nlohmann::json::parse(R"({"data":{}})"), kImg);
  EXPECT_TRUE(empty.first.empty());
  EXPECT_TRUE(empty.second.empty());
}

TEST(UsersByIds, RunsOfAHundredEncoded) {
  std::vector<std::string> ids;
  for (int i = 0; i < 150; ++i) ids.push_back(std::to_string(i));
  ids[3] = "a b";
  auto paths = users_by_ids_paths(ids);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_TRUE(paths[0].starts_with("/helix/users?id=0&id=1&id=2&id=a%20b&id=4"));
  // A path with n ids has n - 1 ampersands, the first id following the question mark: 100 ids give
  // 99 and the other 50 give 49.
  EXPECT_EQ(std::count(paths[0].begin(), paths[0].end(), '&'), 99);
  EXPECT_EQ(std::count(paths[1].begin(), paths[1].end(), '&'), 49);
  EXPECT_TRUE(paths[1].starts_with("/helix/users?id=100&"));
  EXPECT_TRUE(users_by_ids_paths({}).empty());
}

TEST(UserEmotesRequest, ExactBody) {
  // The two literals join without a gap, so the space after "login" at the end of the first one
  // keeps it apart from "emoteSets".
  EXPECT_EQ(user_emotes_request().dump(),
            R"({"operationName":"CurrentUserEmotesFull","query":"query CurrentUserEmotesFull { currentUser { id login )"
            R"(emoteSets { id emotes { id token assetType owner { id login displayName profileImageURL(width: 70) } } } } }"})");
}
