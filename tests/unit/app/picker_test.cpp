// The emote picker's document: lock rules, the JSON shape, and publishing it to the local
// server's pages with the script that makes the page fetch it.
#include <gtest/gtest.h>

#include "boot_log.hpp"
#include "paths.hpp"
#include "qel_app/page/picker.hpp"
#include "ui_recorder.hpp"

using namespace qel_app;
using nlohmann::json;
using qel_core::emotes::CachedEmote;
using qel_core::emotes::EmoteIndex;
using qel_core::emotes::TwitchCategory;

namespace {

CachedEmote emote(std::string id, std::string code, std::string kind = "", bool owned = false) {
  CachedEmote e;
  e.id = std::move(id);
  e.code = std::move(code);
  e.url = "https://img.test/" + e.id;
  e.kind = std::move(kind);
  e.owned = owned;
  return e;
}

struct LockCase {
  const char* kind;
  const char* provider;
  bool owned, subscribed, following, locked;
};

}  // namespace

TEST(EmoteEntryJson, LockRules) {
  const LockCase cases[] = {
      {"follower", "twitch", false, true, false, true},       {"follower", "twitch", false, false, true, false},
      {"subscriptions", "twitch", false, false, true, true},  {"subscriptions", "twitch", false, true, false, false},
      {"subscriptions", "twitch", true, false, false, false}, {"bitstier", "twitch", false, true, true, true},
      {"bitstier", "twitch", true, false, false, false},      {"globals", "twitch", false, false, false, false},
      {"", "twitch", false, false, false, false},             {"subscriptions", "bttv", false, false, false, false},
      {"follower", "7tv", false, false, false, false},        {"Follower", "twitch", false, false, false, false},
  };
  for (const auto& c : cases) {
    const json entry = emote_entry_json(emote("1", "c", c.kind, c.owned), c.provider, c.subscribed, c.following);
    EXPECT_EQ(entry["locked"], c.locked) << c.kind << " " << c.provider << " owned=" << c.owned
                                         << " sub=" << c.subscribed << " follow=" << c.following;
  }
}

TEST(EmoteEntryJson, Shape) {
  auto e = emote("e1", "Kappa");
  e.animated = true;
  EXPECT_EQ(emote_entry_json(e, "7tv", false, false).dump(),
            R"({"animated":true,"code":"Kappa","fallback":"https://img.test/e1","id":"e1","locked":false,)"
            R"("provider":"7tv","url":"https://img.test/e1"})");
}

TEST(PickerDocument, CategoriesAndSortedProviderLists) {
  EmoteIndex index;
  for (const char* code : {"b", "A", "c"}) index.bttv.emplace(code, emote(std::string("b-") + code, code));
  index.seventv.emplace("EZ", emote("s1", "EZ"));
  index.twitch.emplace("Kappa", emote("25", "Kappa"));  // the Twitch map is not listed: categories are
  const std::vector<TwitchCategory> cats = {{"Follower", "https://img.test/foo.png", {emote("f", "fol", "follower")}},
                                            {"Global", "", {emote("25", "Kappa")}}};
  const json doc = picker_document(cats, index, false, false);
  ASSERT_EQ(doc.size(), 3u);
  std::vector<std::string> bttv;
  for (const auto& e : doc["bttv"]) {
    bttv.push_back(e["code"]);
    EXPECT_EQ(e["provider"], "bttv");
  }
  EXPECT_EQ(bttv, (std::vector<std::string>{"A", "b", "c"}));
  EXPECT_EQ(doc["sevenTv"][0]["provider"], "7tv");
  ASSERT_EQ(doc["twitch"].size(), 2u);
  EXPECT_EQ(doc["twitch"][0]["avatarUrl"], "https://img.test/foo.png");
  EXPECT_EQ(doc["twitch"][0]["category"], "Follower");
  EXPECT_EQ(doc["twitch"][0]["emotes"][0]["locked"], true);
  EXPECT_EQ(doc["twitch"][1]["avatarUrl"], nullptr);
  EXPECT_EQ(doc["twitch"][1]["emotes"][0]["provider"], "twitch");
  EXPECT_EQ(doc.dump().find(" "), std::string::npos) << "compact JSON";
}

class Publish : public ::testing::Test {
protected:
  std::shared_ptr<qel_test::UiRecorder> ui_ = std::make_shared<qel_test::UiRecorder>();
  UiProxy proxy_{ui_};
  proxy::ExtraPages extra_;
  PickerGate gate_;
};

TEST_F(Publish, StoresTheDocumentAndTellsThePage) {
  EXPECT_EQ(emotes_fetch_script(),
            "fetch('/qel/emotes.json',{cache:'no-store'}).then(function(r){return r.json()}).then(function(p){"
            "window.__qel&&window.__qel.dispatch('emotes.replace',p)}).catch(function(){})");
  const std::vector<TwitchCategory> cats = {{"Follower", "", {emote("f", "fol", "follower")}}};
  publish_emote_index(proxy_, extra_, gate_, cats, EmoteIndex{});
  auto page = extra_.get("/qel/emotes.json");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "application/json; charset=utf-8");
  EXPECT_EQ(json::parse(page->body)["twitch"][0]["emotes"][0]["locked"], true);
  EXPECT_EQ(gate_.categories.get(), cats);
  EXPECT_EQ(ui_->texts(), std::vector<std::string>{emotes_fetch_script()});
  // A script of its own, never joined with the page events around it.
  EXPECT_TRUE(std::holds_alternative<ui::Script>(ui_->messages().at(0)));
}

TEST_F(Publish, RepublishFollowsTheGateAndTheSharedIndex) {
  auto shared = std::make_shared<Locked<EmoteIndex>>();
  // Nothing published yet this run: nothing to republish.
  republish_picker(proxy_, extra_, shared, gate_);
  EXPECT_FALSE(extra_.get("/qel/emotes.json"));
  EXPECT_TRUE(ui_->texts().empty());

  const std::vector<TwitchCategory> cats = {
      {"Follower", "", {emote("f", "fol", "follower"), emote("s", "sub", "subscriptions")}}};
  publish_emote_index(proxy_, extra_, gate_, cats, EmoteIndex{});
  gate_.following.set(true);
  shared->with_mut([&](EmoteIndex& i) { i.bttv.emplace("catJAM", emote("b1", "catJAM")); });
  republish_picker(proxy_, extra_, shared, gate_);
  const json doc = json::parse(extra_.get("/qel/emotes.json")->body);
  EXPECT_EQ(doc["twitch"][0]["emotes"][0]["locked"], false);
  EXPECT_EQ(doc["twitch"][0]["emotes"][1]["locked"], true);
  EXPECT_EQ(doc["bttv"][0]["code"], "catJAM");
  EXPECT_EQ(ui_->texts().size(), 2u);
}

TEST_F(Publish, TextThatCannotBeJsonKeepsTheEarlierDocument) {
  qel_test::TempDir data;
  qel_test::ScopedEnv local("LOCALAPPDATA", data.path().c_str());
  publish_emote_index(proxy_, extra_, gate_, {{"Global", "", {emote("1", "Kappa")}}}, EmoteIndex{});
  const std::string before = extra_.get("/qel/emotes.json")->body;

  publish_emote_index(proxy_, extra_, gate_, {{"Global", "", {emote("2", "bad\xff")}}}, EmoteIndex{});
  EXPECT_EQ(extra_.get("/qel/emotes.json")->body, before);
  EXPECT_EQ(ui_->texts().size(), 1u) << "no fetch script for a document that was not stored";
  const std::string log = qel_test::log_messages(qel_test::read_file(data.path() / "PlivonChat" / "qel-boot.log"));
  EXPECT_EQ(log.rfind("emotes json: ", 0), 0u) << log;
}
