/*
 * Checks how third-party emote lists get into an EmoteIndex and how chat text then uses it. The
 * merge functions read BTTV and 7TV JSON into maps keyed by emote code, skipping malformed entries
 * and building image URLs. Lookup, the sorted listings and apply_word_emotes read those maps, the
 * last one turning whole words of text parts into emote parts. push_unique works apart from the
 * index, on a plain list of emotes. Each test builds its own index or list, so no state passes
 * between them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qel_core/emotes/index.hpp"

using qel_core::chat::ChatPart;
using qel_core::emotes::CachedEmote;
using qel_core::emotes::EmoteIndex;
using qel_core::emotes::apply_word_emotes;
using qel_core::emotes::merge_7tv_set;
using qel_core::emotes::merge_bttv;
using qel_core::emotes::push_unique;

namespace {
// Neither base ends in a slash, because the expected URLs add "/emote/..." directly to it.
const std::string kBttvImg = "https://bttv-img.test";
const std::string k7tvImg = "https://7tv-img.test";

// The default URL is a mere filler for tests that compare ids, codes or order and not images.
CachedEmote emote(std::string id, std::string code, std::string url = "u") {
  CachedEmote e;
  e.id = std::move(id);
  e.code = std::move(code);
  e.url = std::move(url);
  return e;
}
}  // namespace

// A bare array and an object with two lists are both accepted, and later merges add to the same
// map.
TEST(MergeBttv, ChannelSharedAndGlobalForms) {
  EmoteIndex idx;
  // Two of the six entries survive: an empty or missing code, a numeric id and a numeric code each
  // drop the entry. The text "yes" does not count as animated, so "Still" gets a .png where
  // "catJAM" gets a .gif.
  merge_bttv(idx, nlohmann::json::parse(R"([
      {"id":"g1","code":"catJAM","animated":true},
      {"id":"g2","code":"Still","animated":"yes"},
      {"id":"g3","code":""},
      {"id":"g4"},
      {"id":5,"code":"Numeric"},
      {"id":"g6","code":7}])"),
             kBttvImg);
  ASSERT_EQ(idx.bttv.size(), 2u);
  EXPECT_EQ(idx.bttv.at("catJAM").url, kBttvImg + "/emote/g1/2x.gif");
  EXPECT_TRUE(idx.bttv.at("catJAM").animated);
  EXPECT_EQ(idx.bttv.at("Still").url, kBttvImg + "/emote/g2/2x.png");
  EXPECT_FALSE(idx.bttv.at("Still").animated);

  merge_bttv(idx, nlohmann::json::parse(R"({
      "channelEmotes":[{"id":"c1","code":"Same"},{"id":"c2","code":"catJAM"}],
      "sharedEmotes":[{"id":"s1","code":"Same","animated":false}]})"),
             kBttvImg);
  // Both lists hold "Same"; the shared one is merged after the channel one and overwrites it.
  EXPECT_EQ(idx.bttv.at("Same").id, "s1");
  EXPECT_EQ(idx.bttv.at("catJAM").id, "c2");  // channel replaces global
  merge_bttv(idx, nlohmann::json::parse(R"({"message":"user not found"})"), kBttvImg);
  merge_bttv(idx, nlohmann::json::parse("null"), kBttvImg);
  // An error object and null change nothing, so the three codes are still catJAM, Still and Same.
  EXPECT_EQ(idx.bttv.size(), 3u);
  EXPECT_TRUE(idx.twitch.empty());
  EXPECT_TRUE(idx.seventv.empty());
}

TEST(Merge7tv, UrlForms) {
  EmoteIndex idx;
  // Five of the eight entries survive; the empty id, the numeric id and the missing name are
  // skipped. A host URL starting with "//" gets "https:" in front, trailing slashes go, and
  // "/2x.webp" is added. Without a usable host URL the address is built from the image base and
  // the id.
  merge_7tv_set(idx, nlohmann::json::parse(R"({"emotes":[
      {"id":"a","name":"Proto","data":{"host":{"url":"//cdn.test/emote/a"},"animated":true}},
      {"id":"b","name":"Full","data":{"host":{"url":"https://cdn.test/emote/b///"}}},
      {"id":"c","name":"NoData"},
      {"id":"d","name":"BadHost","data":{"host":{"url":5},"animated":"no"}},
      {"id":"e","name":"Short","data":{"host":{"url":"htt"}}},
      {"id":"","name":"EmptyId"},
      {"id":1,"name":"NumId"},
      {"id":"f"}]})"),
                k7tvImg);
  ASSERT_EQ(idx.seventv.size(), 5u);
  EXPECT_EQ(idx.seventv.at("Proto").url, "https://cdn.test/emote/a/2x.webp");
  EXPECT_TRUE(idx.seventv.at("Proto").animated);
  EXPECT_EQ(idx.seventv.at("Full").url, "https://cdn.test/emote/b/2x.webp");
  EXPECT_EQ(idx.seventv.at("NoData").url, k7tvImg + "/emote/c/2x.webp");
  EXPECT_EQ(idx.seventv.at("BadHost").url, k7tvImg + "/emote/d/2x.webp");
  EXPECT_FALSE(idx.seventv.at("BadHost").animated);
  // A text too short to hold a scheme is still taken as a host URL and prefixed, not replaced by
  // the fallback.
  EXPECT_EQ(idx.seventv.at("Short").url, "https:htt/2x.webp");
  for (const char* nothing : {"{}", R"({"emotes":[]})", R"({"emotes":{}})", "null", "[]"}) {
    EmoteIndex empty;
    merge_7tv_set(empty, nlohmann::json::parse(nothing), k7tvImg);
    EXPECT_TRUE(empty.seventv.empty()) << nothing;
  }
}

TEST(EmoteIndex, LookupOrderIsExact) {
  EmoteIndex idx;
  idx.twitch.emplace("LUL", emote("t", "LUL"));
  idx.bttv.emplace("LUL", emote("b", "LUL"));
  idx.seventv.emplace("LUL", emote("7", "LUL"));
  idx.bttv.emplace("OnlyB", emote("b2", "OnlyB"));
  idx.twitch.emplace("Kappa", emote("25", "Kappa"));
  // Stops the test before the next line would dereference a null pointer.
  ASSERT_TRUE(idx.lookup("LUL"));
  EXPECT_EQ(idx.lookup("LUL")->id, "7");
  EXPECT_EQ(idx.lookup("OnlyB")->id, "b2");
  EXPECT_EQ(idx.lookup("Kappa")->id, "25");
  // Codes match byte for byte: neither case nor a leading space is forgiven, and a miss gives
  // null.
  EXPECT_EQ(idx.lookup("lul"), nullptr);
  EXPECT_EQ(idx.lookup(" LUL"), nullptr);
}

TEST(EmoteIndex, ListingsSortCaseInsensitively) {
  EmoteIndex idx;
  for (const char* code : {"b", "A", "ab", "Ä", "B2", "a"}) idx.bttv.emplace(code, emote(code, code));
  std::vector<std::string> codes;
  for (const auto& e : idx.list_bttv()) codes.push_back(e.code);
  ASSERT_EQ(codes.size(), 6u);
  // "A" and "a" tie; both come before "ab", which comes before "b"; "ä" sorts after ASCII.
  EXPECT_TRUE((codes[0] == "A" && codes[1] == "a") || (codes[0] == "a" && codes[1] == "A"));
  // The tied pair is checked apart since its order is left open; the other four have one fixed
  // order.
  EXPECT_EQ(std::vector<std::string>(codes.begin() + 2, codes.end()),
            (std::vector<std::string>{"ab", "b", "B2", "Ä"}));
  EXPECT_TRUE(idx.list_seventv().empty());
}

// A word becomes an emote only when it equals a code as a whole, so "Kappa," stays text.
// Whitespace is kept as it was, double spaces included, and text parts that end up side by side
// are joined, as "a" and " b" become "a b". Emote parts already in the input pass through
// unchanged.
TEST(ApplyWordEmotes, WordsPunctuationAndSpaces) {
  EmoteIndex idx;
  idx.twitch.emplace("Kappa", emote("25", "Kappa", "https://k"));
  idx.seventv.emplace("\xC3\xA9moji", emote("7", "\xC3\xA9moji", "https://7"));
  struct Case {
    std::vector<ChatPart> in;
    std::vector<ChatPart> want;
  };
  const auto X = [](std::string t) { return ChatPart::text(std::move(t)); };
  const auto K = ChatPart::emote("Kappa", "https://k");
  std::vector<Case> cases = {
      {{X("hi  Kappa, Kappa")}, {X("hi  Kappa, "), K}},
      {{X("a"), X(" b")}, {X("a b")}},
      {{X("Kappa")}, {K}},
      {{X("Kappa\tKappa")}, {K, X("\t"), K}},
      {{X("x\xC2\xA0" "Kappa\xE3\x80\x80" "y")}, {X("x\xC2\xA0"), K, X("\xE3\x80\x80" "y")}},  // NBSP, ideographic space
      {{X("kappa KAPPA")}, {X("kappa KAPPA")}},
      {{K, X(" Kappa")}, {K, X(" "), K}},
      {{X("\xC3\xA9moji!")}, {X("\xC3\xA9moji!")}},
      {{X("\xC3\xA9moji")}, {ChatPart::emote("\xC3\xA9moji", "https://7")}},
      {{}, {}},
  };
  // The row index is printed on failure, as the rows have no names.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(apply_word_emotes(cases[i].in, idx), cases[i].want) << i;
}

TEST(PushUnique, IdOrCodeMatches) {
  std::vector<CachedEmote> list{emote("1", "A"), emote("2", "B")};
  CachedEmote owned = emote("9", "B");
  owned.owned = true;
  // The code "B" matches although the id differs, so nothing is added, but the owned flag carries
  // over to the entry already there.
  push_unique(list, owned);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[1].owned);
  EXPECT_FALSE(list[0].owned);
  // Here the id matches and the code differs; the entry stays as it was, since the newcomer is not
  // owned.
  push_unique(list, emote("1", "Other"));
  EXPECT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].owned);
  push_unique(list, emote("3", "C"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].code, "C");
}
