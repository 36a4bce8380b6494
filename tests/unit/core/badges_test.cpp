/*
 * Parses Helix badge answers into a flat map of image URLs, then queries and merges that map.
 * Parsing writes keys of the form "set/version" plus the bare set name, and lookup falls back from
 * the first to the second. The tests read and fill `urls` directly, so they fix the key format
 * too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qel_core/helix/badges.hpp"

using qel_core::helix::BadgeIndex;
using qel_core::helix::parse_helix_badges;

TEST(ParseHelixBadges, VersionAndSetKeys) {
  auto answer = nlohmann::json::parse(R"({"data":[
    {"set_id":"subscriber","versions":[
      {"id":"1","image_url_1x":"https://b/1x-1"},
      {"id":"2","image_url_1x":"https://b/1x-2","image_url_2x":"https://b/2x-2"},
      {"id":"3","image_url_1x":"https://b/1x-3","image_url_2x":""},
      {"id":4,"image_url_2x":"https://b/2x-4"},
      {"id":null,"image_url_2x":"https://b/none"}]},
    {"set_id":"vip","versions":"not an array"},
    {"set_id":"","versions":[{"id":"1","image_url_2x":"https://b/x"}]},
    {"versions":[{"id":"1","image_url_2x":"https://b/y"}]}
  ]})");
  // Versions 1, 2 and 4 plus the bare "subscriber" make four keys. Version 3 is missing because
  // its empty 2x text counts as present, so its 1x image is not used.
  BadgeIndex idx = parse_helix_badges(answer);
  EXPECT_EQ(idx.urls.size(), 4u);
  EXPECT_EQ(idx.urls.at("subscriber/1"), "https://b/1x-1");
  EXPECT_EQ(idx.urls.at("subscriber/2"), "https://b/2x-2");
  EXPECT_EQ(idx.urls.at("subscriber/4"), "https://b/2x-4");
  EXPECT_EQ(idx.urls.at("subscriber"), "https://b/1x-1");
  EXPECT_FALSE(idx.urls.contains("subscriber/3"));
}

TEST(ParseHelixBadges, NonAnswersGiveEmptyIndex) {
  for (const char* text : {"null", "[]", "{}", R"({"data":{}})", R"({"data":[1,"x",null]})"}) {
    EXPECT_TRUE(parse_helix_badges(nlohmann::json::parse(text)).empty()) << text;
  }
}

TEST(BadgeIndex, LookupAndMerge) {
  BadgeIndex empty;
  EXPECT_FALSE(empty.lookup("subscriber", "1"));
  BadgeIndex idx;
  idx.urls = {{"subscriber/1", "v1"}, {"subscriber", "set"}, {"subscriber/0", "old"}};
  EXPECT_EQ(idx.lookup("subscriber", "1"), "v1");
  EXPECT_EQ(idx.lookup("subscriber", "5"), "set");
  EXPECT_FALSE(idx.lookup("Subscriber", "1"));
  EXPECT_FALSE(idx.lookup("vip", "1"));
  BadgeIndex other;
  other.urls = {{"subscriber/0", "new"}, {"vip/1", "vip"}};
  // On a shared key the merged-in value wins: "old" becomes "new".
  idx.merge(other);
  EXPECT_EQ(idx.urls.at("subscriber/0"), "new");
  EXPECT_EQ(idx.urls.at("vip/1"), "vip");
  EXPECT_EQ(idx.urls.at("subscriber/1"), "v1");
}
