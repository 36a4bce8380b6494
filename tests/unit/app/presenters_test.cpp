/*
 * Checks how channels, settings and chat messages are turned into the JSON and script text the
 * page receives. The first tests call the pure functions directly and compare colours, initials
 * and whole JSON dumps. The chat tests fill a shared, locked emote index and read the resulting
 * HTML. The last one sends through a UiProxy into a Recorder, which keeps the posted scripts in
 * order so that their exact opening text can be compared.
 */
#include "qel_app/page/presenters.hpp"

#include <gtest/gtest.h>

namespace {

using qel_core::AppConfig;
using qel_core::FollowedChannel;

TEST(Presenters, AvatarColourIsStablePerLogin) {
  EXPECT_EQ(qel_app::avatar_color("abc"), "#9b36e2");
  EXPECT_EQ(qel_app::avatar_color(""), "#553ebc");
  // These logins have no fixed colour here; they only have to stay within the channel ranges
  // below, and the last one covers non-ASCII bytes.
  for (const char* login : {"a", "zz", "some_long_login_123", "\xC3\xA9t\xC3\xA9"}) {
    const std::string c = qel_app::avatar_color(login);
    ASSERT_EQ(c.size(), 7u);
    const int r = std::stoi(c.substr(1, 2), nullptr, 16);
    const int g = std::stoi(c.substr(3, 2), nullptr, 16);
    const int b = std::stoi(c.substr(5, 2), nullptr, 16);
    // Red has two separate bands: "abc" gives 0x9b in the upper one and the empty login gives 0x55
    // in the lower.
    EXPECT_TRUE((r >= 0x50 && r <= 0x5F) || (r >= 0x90 && r <= 0x9F)) << c;
    EXPECT_TRUE(g >= 0x30 && g <= 0x6F) << c;
    EXPECT_GE(b, 0xA0) << c;
  }
}

TEST(Presenters, InitialsUseTheFullUpperCaseOfTheFirstCharacter) {
  struct Case {
    const char* name;
    const char* want;
  };
  // Names are UTF-8 bytes, and the result can be longer than one character, as with SS. That
  // literal is split in two because a hex escape would otherwise swallow the "a" of "ach".
  const Case cases[] = {
      {"", "?"},
      {"alice", "A"},
      {"Bob", "B"},
      {"\xC3\xA9lodie", "\xC3\x89"},         // é -> É
      {"\xC3\x9F" "ach", "SS"},              // ß -> SS
      {"\xD0\xB6\xD0\xB5\xD0\xBD\xD1\x8F", "\xD0\x96"},  // Cyrillic zhe
      {"\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80"},  // an emoji has no case
      {"9lives", "9"},
  };
  for (const auto& c : cases) EXPECT_EQ(qel_app::initials(c.name), c.want) << c.name;
}

TEST(Presenters, FollowItemForLiveAndOfflineChannels) {
  FollowedChannel live{"1", "abc", "abc", "https://img/a.png", true, "Title", "Game", 42,
                       "https://thumb", "2024-01-15T10:00:00Z", "1h 5m"};
  EXPECT_EQ(qel_app::follow_json(live).dump(),
            R"({"avatarColor":"#9b36e2","displayName":"abc","duration":"1h 5m","gameName":"Game",)"
            R"("id":"1","initials":"A","isLive":true,"login":"abc","profileImageUrl":"https://img/a.png",)"
            R"("startedAt":"2024-01-15T10:00:00Z","statusLabel":"LIVE","streamTitle":"Title",)"
            R"("thumbnailUrl":"https://thumb","viewerCount":42})");

  // The initials become "?" because the display name is empty; the login "zed" is not used in its
  // place.
  FollowedChannel off{"2", "zed", "", "", false, "", "", 0, "", "", ""};
  auto j = qel_app::follow_json(off);
  EXPECT_EQ(j["initials"], "?");
  EXPECT_EQ(j["statusLabel"], "");
  EXPECT_EQ(j["isLive"], false);
  EXPECT_EQ(j["viewerCount"], 0);
  EXPECT_EQ(j["duration"], "");
}

TEST(Presenters, ConfigPayload) {
  EXPECT_EQ(qel_app::config_json(AppConfig{}, "http://127.0.0.1:5").dump(),
            R"({"authed":false,"hasTvToken":false,"proxyBase":"http://127.0.0.1:5","username":""})");
  // The two flags are independent: this config turns hasTvToken on while authed stays false.
  AppConfig signed_in{{"", "", "viewer", "oauth:"}};  // a TV token that is only the prefix
  auto j = qel_app::config_json(signed_in, "http://127.0.0.1:9");
  EXPECT_EQ(j["authed"], false);
  EXPECT_EQ(j["hasTvToken"], true);
  EXPECT_EQ(j["username"], "viewer");
}

}  // namespace

namespace {

using qel_core::chat::ChatMessage;
using qel_core::chat::ChatPart;

// Records what the presenters post.
class Recorder final : public qel_app::UiSink {
public:
  bool post(qel_app::UiEvent ev) override {
    // std::get throws if the event holds another alternative, so a presenter posting something
    // other than a Dispatch fails the test.
    events.push_back(std::get<qel_app::ui::Dispatch>(ev).script);
    return true;
  }
  std::vector<std::string> events;
};

ChatMessage sample_message() {
  ChatMessage m;
  m.id = "m1";
  m.display_name = "Viewer";
  m.login = "viewer";
  m.color = "#ff0000";
  m.channel = "foo";
  m.badges = {{"moderator", "1", ""}};
  // One text holds both an emote code and markup, so a single message exercises replacement and
  // escaping.
  m.parts = {ChatPart::text("hello KEKW <b>")};
  return m;
}

TEST(Presenters, ChatItemAppliesTheEmoteIndexAndEscapes) {
  auto emotes = std::make_shared<qel_app::Locked<qel_core::emotes::EmoteIndex>>();
  auto badges = std::make_shared<qel_app::Locked<qel_core::helix::BadgeIndex>>();
  emotes->with_mut([](qel_core::emotes::EmoteIndex& idx) {
    qel_core::emotes::CachedEmote e;
    e.id = "7";
    e.code = "KEKW";
    e.url = "https://cdn.example/7.webp";
    idx.seventv.emplace("KEKW", e);
  });
  auto item = qel_app::chat_item_json(emotes, badges, sample_message(), false);
  const std::string html = item["messageHtml"];
  EXPECT_NE(html.find("https://cdn.example/7.webp"), std::string::npos) << html;
  EXPECT_NE(html.find("&lt;b&gt;"), std::string::npos) << html;
  EXPECT_EQ(item["avatarUrl"], "");
  EXPECT_EQ(item["isHistory"], false);
  EXPECT_EQ(item["username"], "viewer");
  // The message does carry a channel, "foo", but the item leaves it out.
  EXPECT_FALSE(item.contains("channel"));

  // A cleared index (new channel) leaves the word as text.
  emotes->set({});
  // The same shared pointers are passed again, so this also shows that the index is read at each
  // call.
  auto plain = qel_app::chat_item_json(emotes, badges, sample_message(), true);
  EXPECT_EQ(plain["messageHtml"].get<std::string>().find("<img"), std::string::npos);
  EXPECT_EQ(plain["isHistory"], true);
}

TEST(Presenters, PushChatPostsOneItemArrayAndPushConfigPostsConfig) {
  auto rec = std::make_shared<Recorder>();
  qel_app::UiProxy proxy(rec);
  // Null emote and badge indexes are accepted here, and the message is still posted.
  qel_app::push_chat(proxy, nullptr, nullptr, sample_message());
  qel_app::push_config(proxy, qel_core::AppConfig{}, "http://127.0.0.1:1");
  // This must be an ASSERT: the lines below index events and would read past its end if a post
  // were missing.
  ASSERT_EQ(rec->events.size(), 2u);
  // rfind with position 0 can match only at the start, so a result of 0 means the script begins
  // with this text. The "[{" shows that a single chat item is still sent inside an array.
  EXPECT_EQ(rec->events[0].rfind("window.__qel&&window.__qel.dispatch(\"chat\",[{", 0), 0u) << rec->events[0];
  EXPECT_NE(rec->events[0].find("}])"), std::string::npos);
  EXPECT_EQ(rec->events[1].rfind("window.__qel&&window.__qel.dispatch(\"config\",{\"authed\":false", 0), 0u);
}

}  // namespace
