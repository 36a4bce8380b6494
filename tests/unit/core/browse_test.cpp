// The browse and search answer readers and request bodies, without a network: the lenient
// member rules, the cursor rule, the record keys and the page JSON of each record.
#include <gtest/gtest.h>

#include <functional>

#include "qel_core/gql/browse.hpp"

namespace {

using nlohmann::json;
namespace gql = qel_core::gql;

// `has_next` is json rather than bool so that a case can put a text or null where the flag
// belongs; `edges` may likewise be something other than an array.
json categories_answer(json edges, json has_next) {
  return {{"data", {{"games", {{"edges", std::move(edges)}, {"pageInfo", {{"hasNextPage", std::move(has_next)}}}}}}}};
}

// An empty `id` gives a node that the reader leaves out, while its edge can still carry a cursor.
json category_node(std::string id, std::string name = "Chess") {
  return {{"id", std::move(id)}, {"name", name}, {"displayName", name}, {"boxArtURL", "https://img.test/a.jpg"},
          {"viewersCount", 10}, {"tags", json::array()}};
}

// Most texts are built from `login`, so a value read from the wrong member shows up in a
// comparison. Of the four tags two have a usable name; the empty one and the one without "name"
// must vanish. An empty `login` gives a node that maps to nothing.
json stream_node(std::string login) {
  return {{"id", "s-" + login},
          {"title", "Title of " + login},
          {"viewersCount", 7},
          {"createdAt", "2020-01-01T00:00:00Z"},
          {"previewImageURL", "https://img.test/" + login + "-440x248.jpg"},
          {"game", {{"id", "g1"}, {"name", "chess"}, {"displayName", "Chess"}}},
          {"broadcaster",
           {{"id", "b-" + login},
            {"login", login},
            {"displayName", "Big " + login},
            {"profileImageURL", "https://img.test/" + login + "-70.png"},
            {"broadcastSettings", {{"language", "ru"}}}}},
          {"freeformTags", {{{"name", "speedrun"}}, {{"name", ""}}, {{"nope", "x"}}, {{"name", "any%"}}}}};
}

TEST(BrowseBodies, CarryTheOperationItsVariablesAndANullCursor) {
  const json cats = gql::categories_body(std::nullopt, 60);
  EXPECT_EQ(cats["operationName"], "BrowsePage_AllCategories");
  // Whole objects are compared, so a first page must send "cursor" as an explicit null; leaving
  // the key out would fail here.
  EXPECT_EQ(cats["variables"], (json{{"cursor", nullptr}, {"limit", 60}}));
  EXPECT_TRUE(cats["query"].get<std::string>().starts_with("query BrowsePage_AllCategories($limit: Int, $cursor: Cursor)"));
  // The writer's order: operationName, query, variables; the variables sorted too.
  const std::string text = gql::directory_streams_body(std::string("c1"), 30).dump();
  // nlohmann::json keeps object keys sorted, which makes the dumped text predictable. The start
  // and end are checked as text, and the long query between them is left free to change.
  EXPECT_TRUE(text.starts_with("{\"operationName\":\"DirectoryStreams\",\"query\":\"query DirectoryStreams(")) << text;
  EXPECT_TRUE(text.ends_with(",\"variables\":{\"after\":\"c1\",\"first\":30}}")) << text;

  EXPECT_EQ(gql::game_streams_body("Just Chatting", std::nullopt, 60)["variables"],
            (json{{"after", nullptr}, {"first", 60}, {"name", "Just Chatting"}}));
  // The search term travels as a variable, while the platform is written into the query text
  // itself, which is why the two are looked for in different places.
  const json search = gql::search_body("foo");
  EXPECT_EQ(search["variables"], (json{{"query", "foo"}}));
  EXPECT_NE(search["query"].get<std::string>().find("platform: \"web\""), std::string::npos);
}

// The dumped text is compared as a whole, so an added, missing or renamed key fails, and so does a
// default field that is no longer written. Empty texts and empty lists are written out rather than
// dropped.
TEST(BrowseJson, EveryRecordHasExactlyItsKeysInAscendingOrder) {
  gql::CategoryItem c{"1", "chess", "Chess", "https://img.test/b.jpg", 5, {"Strategy"}};
  EXPECT_EQ(json(c).dump(),
            R"({"boxArtUrl":"https://img.test/b.jpg","displayName":"Chess","id":"1","name":"chess",)"
            R"("tags":["Strategy"],"viewersCount":5})");
  gql::BrowseStreamItem s;
  s.login = "foo";
  // A negative count is passed on as it is, neither clamped to 0 nor hidden.
  s.viewer_count = -3;
  EXPECT_EQ(json(s).dump(),
            R"({"displayName":"","duration":"","gameId":"","gameName":"","id":"","language":"","login":"foo",)"
            R"("profileImageUrl":"","startedAt":"","tags":[],"thumbnailUrl":"","title":"","viewerCount":-3})");
  gql::SearchChannelItem h;
  h.login = "foo";
  h.is_live = true;
  h.viewer_count = 9;
  EXPECT_EQ(json(h).dump(),
            R"({"displayName":"","gameName":"","id":"","isLive":true,"login":"foo","profileImageUrl":"",)"
            R"("title":"","viewerCount":9})");
  EXPECT_EQ(json(std::vector<gql::CategoryItem>{c, c}).size(), 2u);
}

// One page mixes good and odd edges, to show that a bad member costs its own value and a bad node
// its own record, never the rest of the page.
TEST(BrowseCategories, ReadsNodesNamesTagsAndNumbersLeniently) {
  json edges = json::array();
  // The empty name is filled from the display name. Among the tags, "IRL" wins over "irl", an
  // empty localized name falls back to "talk", and the entry with neither text and the plain
  // string are dropped, leaving {"IRL", "talk"}.
  edges.push_back({{"cursor", "c1"},
                   {"node",
                    {{"id", "1"}, {"name", ""}, {"displayName", "Just Chatting"}, {"boxArtURL", "https://img.test/j.jpg"},
                     {"viewersCount", 300000},
                     {"tags",
                      {{{"tagName", "irl"}, {"localizedName", "IRL"}},
                       {{"tagName", "talk"}, {"localizedName", ""}},
                       {{"tagName", ""}, {"localizedName", nullptr}},
                       "not an object"}}}}});
  edges.push_back({{"cursor", "c2"}, {"node", category_node("")}});  // no id: left out
  edges.push_back({{"cursor", "c3"}});                               // no node: left out
  // The name fallback also works the other way: with a null display name, "chess" serves as both.
  edges.push_back({{"node", {{"id", "4"}, {"name", "chess"}, {"displayName", nullptr}, {"viewersCount", 12.5}}}});
  edges.push_back({{"node", {{"id", "5"}, {"viewersCount", "12"}, {"boxArtURL", 7}}}});
  // This is 2^64 - 1, which nlohmann holds as an unsigned number. It does not fit a signed 64-bit
  // count and must read as 0, not wrap to -1.
  edges.push_back({{"node", {{"id", "6"}, {"viewersCount", 18446744073709551615ull}}}});

  const auto page = gql::parse_categories(categories_answer(edges, true));
  // Six edges go in and those with ids 1, 4, 5 and 6 come out, so the indexes below do not match
  // the edge positions: items[1] is id 4.
  ASSERT_EQ(page.items.size(), 4u);
  EXPECT_EQ(page.items[0], (gql::CategoryItem{"1", "Just Chatting", "Just Chatting", "https://img.test/j.jpg", 300000,
                                              {"IRL", "talk"}}));
  EXPECT_EQ(page.items[1].name, "chess");
  EXPECT_EQ(page.items[1].display_name, "chess");
  EXPECT_EQ(page.items[1].viewers_count, 0) << "a fraction is no count";
  EXPECT_EQ(page.items[2].viewers_count, 0) << "a decimal text is no count here";
  EXPECT_EQ(page.items[2].name, "");
  EXPECT_EQ(page.items[2].box_art_url, "");
  EXPECT_EQ(page.items[3].viewers_count, 0) << "beyond the signed range";
  // The last text cursor of the page, taken also from an edge that was left out.
  EXPECT_EQ(page.next_cursor, "c3");
}

// A next cursor is given when the flag is the JSON value true and some edge has a text cursor.
// `count` shows that the records are still read when there is no cursor to go on with.
TEST(BrowseCategories, NextCursorNeedsATrueNextPageAndATextCursor) {
  struct Case {
    const char* what;
    json answer;
    std::optional<std::string> next;
    std::size_t count;
  };
  const json one_edge = json::array({{{"cursor", "c1"}, {"node", category_node("1")}}});
  // The cursor is a number here. It is not turned into "5"; the page simply counts as having no
  // cursor.
  const json no_cursor = json::array({{{"cursor", 5}, {"node", category_node("1")}}});
  // The text "true" is not taken for the flag. The later cases break the answer at one level after
  // another, from the edges up to the root, and each must give an empty page instead of throwing.
  const std::vector<Case> cases = {
      {"next page", categories_answer(one_edge, true), "c1", 1},
      {"last page", categories_answer(one_edge, false), std::nullopt, 1},
      {"next page as a text", categories_answer(one_edge, "true"), std::nullopt, 1},
      {"next page null", categories_answer(one_edge, nullptr), std::nullopt, 1},
      {"next page but no text cursor", categories_answer(no_cursor, true), std::nullopt, 1},
      {"empty edges", categories_answer(json::array(), true), std::nullopt, 0},
      {"edges not an array", categories_answer(json::object(), true), std::nullopt, 0},
      {"no games", {{"data", {{"games", nullptr}}}}, std::nullopt, 0},
      {"only errors", {{"errors", {{{"message", "boom"}}}}}, std::nullopt, 0},
      {"not an object", json::array({1, 2}), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto page = gql::parse_categories(c.answer);
    EXPECT_EQ(page.items.size(), c.count);
    EXPECT_EQ(page.next_cursor, c.next);
  }
}

TEST(BrowseStreams, NodeMapping) {
  const auto s = gql::map_stream_node(stream_node("foo"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "s-foo");
  EXPECT_EQ(s->login, "foo");
  EXPECT_EQ(s->display_name, "Big foo");
  EXPECT_EQ(s->profile_image_url, "https://img.test/foo-70.png");
  EXPECT_EQ(s->title, "Title of foo");
  EXPECT_EQ(s->game_name, "Chess");
  EXPECT_EQ(s->game_id, "g1");
  EXPECT_EQ(s->viewer_count, 7);
  EXPECT_EQ(s->thumbnail_url, "https://img.test/foo-440x248.jpg");
  EXPECT_EQ(s->started_at, "2020-01-01T00:00:00Z");
  // The duration is measured from `createdAt` to the present, so its value changes between runs.
  // The checks therefore look at its shape: an hours part followed by minutes, with no larger unit
  // in place of the hours.
  EXPECT_TRUE(s->duration.ends_with("m")) << s->duration;
  EXPECT_NE(s->duration.find("h "), std::string::npos) << "years of uptime count in hours: " << s->duration;
  EXPECT_EQ(s->language, "ru");
  EXPECT_EQ(s->tags, (std::vector<std::string>{"speedrun", "any%"}));
}

// Each case spoils one member of a good node through `change` and looks at the mapped result
// through `check`, so a failure points to a single rule. A missing or unusable login loses the
// whole record; the other faults cost one field.
TEST(BrowseStreams, NodeMappingEdgeCases) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::function<void(const std::optional<gql::BrowseStreamItem>&)> check;
  };
  // Counts are narrowed to 32 bits: 2^32 + 5 is 4294967301, whose low 32 bits are 5, and 2^31
  // becomes -2147483648. A count given as text reads as 0 here, unlike in search hits, where
  // "1234" is accepted.
  const std::vector<Case> cases = {
      {"no broadcaster", [](json& n) { n.erase("broadcaster"); }, [](auto& s) { EXPECT_FALSE(s); }},
      {"empty login", [](json& n) { n["broadcaster"]["login"] = ""; }, [](auto& s) { EXPECT_FALSE(s); }},
      {"login not a text", [](json& n) { n["broadcaster"]["login"] = 12; }, [](auto& s) { EXPECT_FALSE(s); }},
      {"no display name", [](json& n) { n["broadcaster"]["displayName"] = nullptr; },
       [](auto& s) { EXPECT_EQ(s->display_name, "foo"); }},
      {"count beyond 32 bits keeps its low bits", [](json& n) { n["viewersCount"] = (1ll << 32) + 5; },
       [](auto& s) { EXPECT_EQ(s->viewer_count, 5); }},
      {"count of 2^31 wraps negative", [](json& n) { n["viewersCount"] = 1ll << 31; },
       [](auto& s) { EXPECT_EQ(s->viewer_count, INT32_MIN); }},
      {"fractional count", [](json& n) { n["viewersCount"] = 12.5; }, [](auto& s) { EXPECT_EQ(s->viewer_count, 0); }},
      {"count as text", [](json& n) { n["viewersCount"] = "12"; }, [](auto& s) { EXPECT_EQ(s->viewer_count, 0); }},
      {"unreadable start", [](json& n) { n["createdAt"] = "yesterday"; },
       [](auto& s) { EXPECT_EQ(s->duration, ""); }},
      {"game display name null falls to its name", [](json& n) { n["game"]["displayName"] = nullptr; },
       [](auto& s) { EXPECT_EQ(s->game_name, "chess"); }},
      {"empty game display name stays empty", [](json& n) { n["game"]["displayName"] = ""; },
       [](auto& s) { EXPECT_EQ(s->game_name, ""); }},
      {"no game", [](json& n) { n["game"] = nullptr; },
       [](auto& s) {
         EXPECT_EQ(s->game_name, "");
         EXPECT_EQ(s->game_id, "");
       }},
      {"tags not an array", [](json& n) { n["freeformTags"] = "speedrun"; },
       [](auto& s) { EXPECT_TRUE(s->tags.empty()); }},
      {"no broadcast settings", [](json& n) { n["broadcaster"].erase("broadcastSettings"); },
       [](auto& s) { EXPECT_EQ(s->language, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The node is built anew for each case, so one case's change cannot leak into the next.
    json node = stream_node("foo");
    c.change(node);
    c.check(gql::map_stream_node(node));
  }
}

// Unlike the category list, this reader hands back the cursor and the next-page flag separately
// and adds `had_edges`, leaving the caller to decide whether to go on.
TEST(BrowseStreams, DirectoryPageReportsEdgesCursorAndNextPage) {
  // The second edge has no login and the fourth no node, so "a" and "c" remain. The third keeps
  // its record despite a null cursor, and the fourth still supplies the last cursor, "c4".
  json edges = json::array({{{"cursor", "c1"}, {"node", stream_node("a")}},
                            {{"cursor", "c2"}, {"node", stream_node("")}},
                            {{"cursor", nullptr}, {"node", stream_node("c")}},
                            {{"cursor", "c4"}}});
  const json answer = {{"data", {{"streams", {{"edges", edges}, {"pageInfo", {{"hasNextPage", true}}}}}}}};
  const auto page = gql::parse_directory_streams(answer);
  EXPECT_TRUE(page.had_edges);
  EXPECT_TRUE(page.has_next);
  EXPECT_EQ(page.last_cursor, "c4");
  ASSERT_EQ(page.items.size(), 2u);
  EXPECT_EQ(page.items[0].login, "a");
  EXPECT_EQ(page.items[1].login, "c");

  // `had_edges` follows the edge list and not the flag: it is false here although hasNextPage is
  // true.
  const json empty = {{"data", {{"streams", {{"edges", json::array()}, {"pageInfo", {{"hasNextPage", true}}}}}}}};
  EXPECT_FALSE(gql::parse_directory_streams(empty).had_edges);
  EXPECT_FALSE(gql::parse_directory_streams(json::object()).had_edges);
}

TEST(BrowseStreams, CategoryPageNamesEveryRecordAfterItsCategory) {
  auto answer = [](json game) { return json{{"data", {{"game", std::move(game)}}}}; };
  // The extra braces make "edges" an array with one object in it; nlohmann takes a brace list for
  // an object when each element is a pair that starts with a text.
  const json streams = {{"edges", {{{"cursor", "k1"}, {"node", stream_node("a")}}}},
                        {"pageInfo", {{"hasNextPage", true}}}};

  // The node's own game is "g1" and "Chess", yet the record must carry "g9" and the outer display
  // name: the category that was asked for overrides what the stream says.
  auto page = gql::parse_game_streams(answer({{"id", "g9"}, {"displayName", "Шахматы"}, {"streams", streams}}), "chess");
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].game_name, "Шахматы");
  EXPECT_EQ(page.items[0].game_id, "g9");
  EXPECT_EQ(page.next_cursor, "k1");

  page = gql::parse_game_streams(answer({{"id", "g9"}, {"displayName", nullptr}, {"streams", streams}}), "chess");
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].game_name, "chess") << "the name asked for stands in";

  page = gql::parse_game_streams(answer({{"id", "g9"}, {"displayName", ""}, {"streams", streams}}), "chess");
  EXPECT_EQ(page.items[0].game_name, "") << "a text display name is kept even when empty";

  // These compare with a default page, so both the records and the cursor must be empty. In the
  // last case hasNextPage is true, but with null edges there is no cursor to give.
  EXPECT_EQ(gql::parse_game_streams(answer(nullptr), "nope"), gql::StreamPage{});
  EXPECT_EQ(gql::parse_game_streams(answer({{"id", "g9"}}), "chess"), gql::StreamPage{});
  page = gql::parse_game_streams(answer({{"id", "g9"}, {"streams", {{"edges", nullptr},
                                                                     {"pageInfo", {{"hasNextPage", true}}}}}}),
                                 "chess");
  EXPECT_EQ(page, gql::StreamPage{});
}

// A hit needs a login, and whether it is live follows from its "stream" being an object. Title,
// game and count are taken from that stream.
TEST(Search, ReadsHitsLiveOrNot) {
  const json answer = json::parse(R"({"data":{"searchFor":{"channels":{"items":[
    {"id":"1","login":"foo","displayName":"Foo","profileImageURL":"https://img.test/foo.png",
     "stream":{"id":"s","title":"Live now","viewersCount":"1234","game":{"name":"Chess"}}},
    {"id":"2","login":"bar","displayName":"","stream":null},
    {"id":"3","login":"","displayName":"Nobody"},
    {"id":"4","login":"baz","stream":{"title":"t","viewersCount":2.5}},
    {"id":"5","login":"qux","stream":{"title":"t"}},
    "not an object"
  ]}}}})");
  const auto hits = gql::parse_search(answer);
  // Six items give four hits: the one with an empty login and the plain string are dropped, so
  // hits[2] is "baz" and hits[3] is "qux".
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0], (gql::SearchChannelItem{"1", "foo", "Foo", "https://img.test/foo.png", true, "Live now", "Chess",
                                             1234}));
  // The empty display name falls back to the login here, whereas an empty game display name in the
  // stream mapping stays empty.
  EXPECT_EQ(hits[1], (gql::SearchChannelItem{"2", "bar", "bar", "", false, "", "", 0}));
  EXPECT_EQ(hits[2].login, "baz");
  EXPECT_TRUE(hits[2].is_live);
  EXPECT_EQ(hits[2].viewer_count, 0) << "a fraction reads as 0";
  EXPECT_EQ(hits[3].viewer_count, 0) << "a missing count reads as 0";

  // A text in place of the item list and a null "data" both read as no hits.
  EXPECT_TRUE(gql::parse_search({{"data", {{"searchFor", {{"channels", {{"items", "x"}}}}}}}}).empty());
  EXPECT_TRUE(gql::parse_search({{"data", nullptr}}).empty());
}

}  // namespace
