// The worker driven as the page drives it, without a window: qel:// URLs go through handle_qel,
// every posted page event is captured and read back, and the fake service plays the chat
// server over real TLS.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "fake_service.hpp"
#include "paths.hpp"
#include "qel_app/page/picker.hpp"
#include "qel_app/probe_hooks.hpp"
#include "qel_app/worker/worker.hpp"
#include "qel_core/http/client.hpp"
#include "ui_recorder.hpp"
#include "worker_harness.hpp"

namespace {

using namespace qel_app;
using namespace std::chrono_literals;
using nlohmann::json;

using qel_test::PageEvent;
using qel_test::parse_dispatch;

class WorkerFlow : public qel_test::WorkerHarness {};

const json kConnecting = {{"connected", false}, {"reconnecting", false}, {"state", "connecting"}};
const json kIdle = {{"connected", false}, {"reconnecting", false}, {"state", "idle"}};

TEST_F(WorkerFlow, ConnectChatSendReconnectAndBack) {
  start({});
  page("qel://ready");
  const auto cfg_at = wait_event("config");
  EXPECT_EQ(events()[cfg_at].payload["authed"], false);

  page("qel://connect?channel=%23Foo%20");
  const auto reset_at = wait_event("emotes.reset");
  const auto conn_at = wait_event("connection", reset_at, [](const json& p) { return p == kConnecting; });
  EXPECT_EQ(conn_at, reset_at + 1);
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #foo"; }));
  wait_event("connection", conn_at + 1, [](const json& p) { return p["connected"] == true; });

  server_says({"@badge-info=;badges=moderator/1;color=#1E90FF;display-name=Some1;emotes=;id=abc-1;"
               "user-id=5;room-id=9 :some1!some1@some1.tmi.test PRIVMSG #foo :hi <there> & all"});
  const auto chat_at = wait_event("chat", reset_at);
  const json item = events()[chat_at].payload;
  ASSERT_EQ(item.size(), 1u);
  EXPECT_EQ(item[0]["id"], "abc-1");
  EXPECT_EQ(item[0]["displayName"], "Some1");
  EXPECT_EQ(item[0]["username"], "some1");
  EXPECT_EQ(item[0]["color"], "#1E90FF");
  EXPECT_EQ(item[0]["isHistory"], false);
  EXPECT_EQ(item[0]["messageHtml"], "hi &lt;there&gt; &amp; all");

  // Two lines in the same second: both reach the server, both are echoed, with distinct ids.
  const std::size_t before_send = ui_->texts().size();
  page("qel://send?text=first%20line");
  page("qel://send?text=%2Fme%20waves");
  page("qel://send?text=%20%20");  // white space only: nothing at all
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "PRIVMSG #foo :/me waves"; }));
  EXPECT_TRUE(wait_chat_line([](const std::string& l) { return l == "PRIVMSG #foo :first line"; }));
  const auto echo1 = wait_event("chat", before_send);
  const auto echo2 = wait_event("chat", echo1 + 1);
  const auto echo1_item = events()[echo1].payload[0];
  const auto echo2_item = events()[echo2].payload[0];
  EXPECT_EQ(echo1_item["messageHtml"], "first line");
  EXPECT_EQ(echo2_item["messageHtml"], "waves");
  EXPECT_EQ(echo2_item["isAction"], true);
  EXPECT_NE(echo1_item["id"], echo2_item["id"]);
  EXPECT_EQ(echo1_item["id"].get<std::string>().rfind("local-", 0), 0u);

  // The server drops the connection: the page hears "reconnecting", and about two seconds later
  // the channel is joined again on a new connection.
  const std::size_t before_close = ui_->texts().size();
  const auto closed_at = std::chrono::steady_clock::now();
  fake_->control("POST", "chat/close", json::object());
  const auto lost_at = wait_event("connection", before_close, [](const json& p) { return p["state"] == "reconnecting"; });
  const json lost = events()[lost_at].payload;
  EXPECT_EQ(lost["connected"], false);
  EXPECT_EQ(lost["reconnecting"], true);
  EXPECT_EQ(lost["error"], "the chat server closed the connection");
  EXPECT_GE(lost["retryInMs"].get<long long>(), 1600) << lost.dump();
  EXPECT_LE(lost["retryInMs"].get<long long>(), 2400) << lost.dump();
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #foo"; }, 2));
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 1500ms);

  const std::size_t before_back = ui_->texts().size();
  page("qel://back");
  wait_event("connection", before_back, [](const json& p) { return p == kIdle; });
}

TEST_F(WorkerFlow, LinesOfTheOldConnectionNeverReachTheNextChannel) {
  start({});
  page("qel://connect?channel=foo");
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #foo"; }));
  wait_event("connection", 0, [](const json& p) { return p["connected"] == true; });

  std::vector<std::string> burst;
  for (int i = 0; i < 300; ++i) {
    burst.push_back("@display-name=A;id=foo-" + std::to_string(i) + " :a!a@a.tmi.test PRIVMSG #foo :line " +
                    std::to_string(i));
  }
  server_says(burst);
  wait_event("chat");  // the burst has started to arrive
  page("qel://connect?channel=bar");
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #bar"; }, 2));
  server_says({"@display-name=B;id=bar-1 :b!b@b.tmi.test PRIVMSG #bar :hello bar"});
  const auto evs = events();
  std::size_t bar_reset = 0;
  for (std::size_t i = 0; i < evs.size(); ++i) {
    if (evs[i].name == "emotes.reset") bar_reset = i;  // the last one is bar's
  }
  const auto bar_line = wait_event("chat", bar_reset, [](const json& p) { return p[0]["id"] == "bar-1"; });
  const auto all = events();
  for (std::size_t i = bar_reset; i <= bar_line; ++i) {
    if (all[i].name != "chat") continue;
    EXPECT_EQ(all[i].payload[0]["id"].get<std::string>().rfind("foo-", 0), std::string::npos)
        << "a line of foo arrived after bar was opened";
  }
}

TEST_F(WorkerFlow, SignedInLoginAndSignOut) {
  start(qel_core::AppConfig{{"", "", "Viewer", "tok123"}});
  page("qel://connect?channel=viewer");
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "PASS oauth:tok123"; }));
  EXPECT_TRUE(wait_chat_line([](const std::string& l) { return l == "NICK Viewer" || l == "NICK viewer"; }));
  server_says({":tmi.test 001 viewer :Welcome, GLHF!"});
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #viewer"; }));
  wait_event("connection", 0, [](const json& p) { return p["connected"] == true; });

  // The viewer's own line carries the broadcaster badge: the channel is the viewer's own.
  page("qel://send?text=mine");
  const auto echo_at = wait_event("chat");
  const auto echo = events()[echo_at].payload[0];
  EXPECT_NE(echo["badgesHtml"].get<std::string>().find("broadcaster"), std::string::npos) << echo.dump();

  const std::size_t before = ui_->texts().size();
  page("qel://authLogout");
  const auto cfg_at = wait_event("config", before);
  EXPECT_EQ(events()[cfg_at].payload["authed"], false);
  wait_event("follows", cfg_at, [](const json& p) {
    return p == json{{"channels", json::array()}, {"count", 0}, {"user", nullptr}};
  });
  wait_event("auth", cfg_at, [](const json& p) { return p == json{{"phase", "idle"}}; });

  // The settings file no longer holds the tokens.
  auto saved = qel_core::config::load_from(config_path());
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->is_authed());
}

// The settings file cannot be written (a folder stands where it goes): the running program
// signs out all the same, and the page is told that the sign-in is still stored, where and
// what to do, instead of a sign-out shown as done.
TEST_F(WorkerFlow, ASignOutThatCannotBeSavedSaysTheSignInIsStillStored) {
  std::filesystem::create_directories(config_path() / "occupied");
  start(qel_core::AppConfig{{"", "", "Viewer", "tok123"}});
  page("qel://authLogout");
  const auto auth_at = wait_event("auth");
  const json auth = events()[auth_at].payload;
  EXPECT_EQ(auth.value("phase", ""), "idle") << auth.dump();
  // In the page's language; only the path and the system's reason come as they are.
  EXPECT_EQ(auth.value("error", ""),
            "Вы вышли только здесь: вход остался сохранён и вернётся при следующем запуске. Файл настроек " +
                config_path().string() +
                " не удалось записать (Is a directory); проверьте, что его папка существует и доступна для "
                "записи, затем выйдите снова");
  EXPECT_TRUE(wait_log("auth: sign-out could not be saved: settings file " + config_path().string() +
                       " cannot be written (Is a directory)"))
      << log();
  EXPECT_EQ(log().find("tok123"), std::string::npos);

  // Signed out of the running program: its settings and its requests have no account.
  const auto cfg_at = wait_event("config");
  EXPECT_EQ(events()[cfg_at].payload["authed"], false);
  page("qel://connect?channel=foo");
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l.rfind("NICK justinfan", 0) == 0; }));
}

TEST_F(WorkerFlow, OpeningALiveChannelStartsItsPlayer) {
  fake_->route("GET", "/helix/users", {{"json", {{"data", {{{"id", "7"}, {"login", "foo"}, {"profile_image_url", ""}}}}}}});
  fake_->route("GET", "/helix/streams",
              {{"json",
                {{"data",
                  {{{"user_name", "Foo"}, {"title", "t"}, {"game_name", "g"}, {"viewer_count", 3},
                    {"started_at", "2026-12-15T10:00:00Z"}}}}}}});
  fake_->route("POST", "/gql",
              {{"json", {{"data", {{"streamPlaybackAccessToken", {{"value", "v"}, {"signature", "s"}}}}}}}});
  start(qel_core::AppConfig{{"", "", "Viewer", "tok123"}});
  page("qel://connect?channel=Foo");
  const auto stream_at = wait_event("stream");
  EXPECT_EQ(events()[stream_at].payload["userName"], "Foo");
  const auto load_at = wait_event("player.load", stream_at);
  EXPECT_EQ(events()[load_at].payload["channel"], "foo");
  // The playback token is asked for with the viewer's token.
  auto gql = fake_->gql_requests("PlaybackAccessToken");
  ASSERT_EQ(gql.size(), 1u);
  EXPECT_EQ(gql[0].header("Authorization"), "Bearer tok123");
  // The open's chatters fetch answers too (the token answer holds no chatters): let it arrive
  // before the counts below.
  wait_event("chatters", 0, [](const json& p) { return p["channel"] == "foo" && p["count"] == 0; });

  // The page asks for a new player: the state again (without a picture) and a fresh token.
  page("qel://refreshPlayer");
  const auto again_at = wait_event("stream", load_at + 1);
  EXPECT_EQ(events()[again_at].payload["profileImageUrl"], nullptr);
  wait_event("player.load", again_at);
  EXPECT_EQ(fake_->gql_requests("PlaybackAccessToken").size(), 2u);

  // Offline by now: the page is told so and the player is reset, not started.
  fake_->route("GET", "/helix/streams", {{"json", {{"data", json::array()}}}});
  const std::size_t before_offline = ui_->texts().size();
  page("qel://refreshPlayer");
  const auto channel_at = wait_event("channel", before_offline);
  EXPECT_EQ(events()[channel_at].payload, (json{{"gameName", ""}, {"live", false}, {"profileImageUrl", nullptr},
                                                {"title", ""}, {"userName", "foo"}}));
  wait_event("player.reset", channel_at);

  // With no channel open there is nothing to refresh, and picture-in-picture is the page's own:
  // the "config" that answers the "ready" behind them is all the page hears.
  page("qel://back");
  wait_event("connection", channel_at);
  const std::size_t before_none = ui_->texts().size();
  page("qel://refreshPlayer");
  page("qel://pip");
  page("qel://ready");
  ui_->wait_for([&](const auto& t) { return t.size() > before_none; });
  ASSERT_EQ(ui_->texts().size(), before_none + 1) << testing::PrintToString(names());
  EXPECT_EQ(events().back().name, "config") << ui_->texts().back();
  EXPECT_TRUE(wait_log("pip: the page could not enter picture-in-picture")) << log();
  EXPECT_EQ(fake_->gql_requests("PlaybackAccessToken").size(), 2u);
}

TEST_F(WorkerFlow, ARefusedChannelNameIsTheChatsFailure) {
  // Counts the next attempts the chat schedules; a retry's timer starts before its failure is
  // told, so the count is whole once the page has heard of the failure.
  struct Retries final : qel_app::Probe {
    void chat_retry_scheduled(std::chrono::milliseconds) override { ++scheduled; }
    std::atomic<int> scheduled{0};
  };
  auto retries = std::make_shared<Retries>();
  start({}, [&](qel_app::WorkerOptions& o) { o.probe = retries; });
  // A refused name never reaches a server; the chat's row hears why. No retry can mend it, so
  // none is scheduled or announced.
  page("qel://connect?channel=bad%20name%21");
  const auto failed_at = wait_event("connection", 0, [](const json& p) { return p["state"] == "failed"; });
  const json failed = events()[failed_at].payload;
  const std::string why = "chat: invalid channel name (only letters, digits and underscore are allowed)";
  EXPECT_EQ(failed["error"], "irc: " + why) << failed.dump();
  EXPECT_FALSE(failed.contains("retryInMs")) << failed.dump();
  EXPECT_EQ(failed["reconnecting"], false);
  EXPECT_EQ(retries->scheduled.load(), 0);
  EXPECT_TRUE(wait_log("chat connect of #bad name! failed: " + why)) << log();
  EXPECT_EQ(connections().size(), 0u);
  // The channel's stream monitor still starts; signed out, its player start fails at once, and
  // that is the player's only error.
  wait_event("player.error", 0, [](const json& p) { return p["message"] == "no GQL/OAuth token"; });
  EXPECT_EQ(count("player.error"), 1u) << testing::PrintToString(names());
  // Only '#' or only blanks: nothing happens at all (the "ready" behind them shows when they
  // have been handled).
  const std::size_t before = ui_->texts().size();
  page("qel://connect?channel=%23%23%23");
  page("qel://connect?channel=%20%20");
  page("qel://ready");
  ui_->wait_for([&](const auto& t) { return t.size() > before; });
  ASSERT_EQ(ui_->texts().size(), before + 1);
  EXPECT_EQ(events().back().name, "config");
}

TEST_F(WorkerFlow, RoomIdLoadsTheChannelsEmotesAndBadges) {
  fake_->route("GET", "/helix/users",
              {{"json", {{"data", {{{"id", "4242"}, {"login", "streamer"}, {"profile_image_url", "https://img.test/s.png"}}}}}}});
  start(qel_core::AppConfig{{"", "", "Viewer", "tok123"}});

  // Signed in, "ready" fills the run-wide cache at once.
  page("qel://ready");
  wait_event("config");
  EXPECT_EQ(fake_->wait_for_requests("/helix/chat/badges/global", 1).size(), 1u);
  EXPECT_EQ(fake_->wait_for_requests("/helix/chat/emotes/global", 1).size(), 1u);
  EXPECT_GE(fake_->wait_for_requests("/helix/users", 1).size(), 1u);

  page("qel://connect?channel=streamer");
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "PASS oauth:tok123"; }));
  server_says({":tmi.test 001 viewer :Welcome, GLHF!"});
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #streamer"; }));
  const std::size_t before_room = ui_->texts().size();
  server_says({"@emote-only=0;followers-only=-1;r9k=0;room-id=4242;slow=0;subs-only=0 :tmi.test ROOMSTATE #streamer"});
  ASSERT_TRUE(ui_->wait_for([&](const std::vector<std::string>& texts) {
    for (std::size_t i = before_room; i < texts.size(); ++i) {
      if (texts[i] == emotes_fetch_script()) return true;
    }
    return false;
  }));
  EXPECT_EQ(fake_->requests(std::string_view("/helix/chat/badges")).at(0).target,
            "/helix/chat/badges?broadcaster_id=4242");

  // The page's fetch: the document the worker published, from its own local server.
  qel_core::http::HttpClient client = qel_core::http::HttpClient::create(runtime_.executor(), {}).value();
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/qel/emotes.json";
  const auto got_page = [&] {
    std::optional<qel_core::Result<qel_core::http::Response>> answer;
    boost::asio::co_spawn(
        runtime_.executor(), [&]() -> boost::asio::awaitable<void> { answer.emplace(co_await client.get(url)); },
        boost::asio::use_future)
        .wait_for(10s);
    if (!answer) throw std::runtime_error("no answer from the local server");
    return std::move(*answer);
  };
  auto got = got_page();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  const json doc = json::parse(got->body);
  const auto has = [&](const char* list, const char* code) {
    for (const auto& e : doc[list]) {
      if (e["code"] == code) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("bttv", "catJAM"));
  EXPECT_TRUE(has("sevenTv", "peepoHappy"));
  ASSERT_FALSE(doc["twitch"].empty());
  EXPECT_EQ(doc["twitch"][0]["category"], "Follower");
  EXPECT_EQ(doc["twitch"][0]["avatarUrl"], "https://img.test/s.png");

  // A chat line now shows the channel's BTTV and 7TV emotes and its own subscriber badge.
  server_says({"@badges=subscriber/12;color=#1E90FF;display-name=Fan;emotes=;id=fan-1;user-id=5;room-id=4242 "
               ":fan!fan@fan.tmi.test PRIVMSG #streamer :catJAM peepoHappy hi"});
  const auto chat_at = wait_event("chat", before_room, [](const json& p) { return p[0]["id"] == "fan-1"; });
  const json item = events()[chat_at].payload[0];
  const std::string html = item["messageHtml"];
  EXPECT_NE(html.find("/emote/5f1b0186cf6d2144653d2970/2x.gif"), std::string::npos) << html;
  EXPECT_NE(html.find("https://cdn.7tv.test/emote/6100000000000000000000a1/2x.webp"), std::string::npos) << html;
  EXPECT_NE(html.find(" hi"), std::string::npos) << html;
  const std::string badges = item["badgesHtml"];
  EXPECT_NE(badges.find("https://img.test/badges/v1/chan-sub-12/2"), std::string::npos) << badges;

  // The viewer (the channel's own account here, so everything was unlocked) turns out to hold
  // no subscriber badge in this chat: the picker is published again with its sub emotes locked.
  const auto sub_locked = [&] {
    const json d = json::parse(got_page()->body);
    for (const auto& e : d["twitch"][0]["emotes"]) {
      if (e["code"] == "streamerHi") return e["locked"].get<bool>();
    }
    return false;
  };
  EXPECT_FALSE(sub_locked());
  const std::size_t before_state = ui_->texts().size();
  server_says({"@badges=;color=#00FF00;display-name=Viewer :tmi.test USERSTATE #streamer"});
  ASSERT_TRUE(ui_->wait_for([&](const std::vector<std::string>& texts) {
    for (std::size_t i = before_state; i < texts.size(); ++i) {
      if (texts[i] == emotes_fetch_script()) return true;
    }
    return false;
  }));
  EXPECT_TRUE(sub_locked());
}

// A signed-in start as the page makes it: "ready", then the home tab's first refresh. The list is
// asked for once; offline, each extra asker would add three more failed attempts.
TEST_F(WorkerFlow, ASignedInStartAsksForTheFollowedListOnce) {
  fake_->route("GET", "/helix/users", {{"json", {{"data", {{{"id", "11"}, {"login", "viewer"}, {"display_name", "Viewer"}}}}}}});
  fake_->route("GET", "/helix/channels/followed",
              {{"json", {{"data", {{{"broadcaster_id", "21"}, {"broadcaster_login", "alpha"}, {"broadcaster_name", "Alpha"}}}}}}});
  fake_->route("GET", "/helix/streams", {{"json", {{"data", json::array()}}}});
  start(qel_core::AppConfig{{"", "", "viewer", "tok123"}});
  page("qel://ready");
  const auto cfg_at = wait_event("config");
  EXPECT_EQ(events()[cfg_at].payload["authed"], true);
  page("qel://refreshFollows");
  const auto follows_at = wait_event("follows", cfg_at);
  const json first = events()[follows_at].payload;
  EXPECT_EQ(first["count"], 1);
  EXPECT_EQ(first["user"]["displayName"], "Viewer");
  EXPECT_EQ(first["channels"][0]["login"], "alpha");
  EXPECT_EQ(fake_->requests(std::string_view("/helix/channels/followed")).at(0).header("Authorization"),
            "Bearer tok123");
  // A second load started by the same start would end right beside the first. (The caches'
  // prefetch, started by the same "ready", asks for the viewer too, so the list's own request
  // is what is counted.)
  EXPECT_FALSE(wait_count("follows", 2, 500ms)) << "the list was sent twice";
  EXPECT_EQ(fake_->requests(std::string_view("/helix/channels/followed")).size(), 1u);

  // A later refresh (the viewer's "Обновить") loads the list again.
  page("qel://refreshFollows");
  const auto again_at = wait_event("follows", follows_at + 1);
  EXPECT_EQ(events()[again_at].payload, first);
  EXPECT_EQ(fake_->requests(std::string_view("/helix/channels/followed")).size(), 2u);
}

TEST_F(WorkerFlow, RefreshWhileSignedOutEndsWithTheEmptyListAndItsError) {
  start({});
  page("qel://refreshFollows");
  const auto at = wait_event("follows");
  EXPECT_EQ(events()[at].payload, (json{{"channels", json::array()},
                                        {"count", 0},
                                        {"error", "me err: no GQL/OAuth token"},
                                        {"user", nullptr}}));
  EXPECT_EQ(fake_->requests(std::string_view("/helix/users")).size(), 3u) << "three attempts";
}

TEST_F(WorkerFlow, OpeningAChannelSendsItsChattersAndThePageCanAskAgain) {
  fake_->route("GET", "/helix/streams", {{"json", {{"data", json::array()}}}});
  fake_->route("POST", "/gql",
              {{"json",
                {{"data",
                  {{"user",
                    {{"channel",
                      {{"chatters",
                        {{"count", 3},
                         {"broadcasters", {{{"login", "foo"}}}},
                         {"moderators", {{{"login", "mod1"}}}},
                         {"vips", json::array()},
                         {"viewers", {{{"login", "v1"}}}}}}}}}}}}}}});
  start({});
  const auto opened = std::chrono::steady_clock::now();
  page("qel://connect?channel=%20%23Foo");
  const auto reset_at = wait_event("emotes.reset");
  const auto first_at = wait_event("chatters", reset_at);
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 500ms) << "the open's fetch waits half a second";
  EXPECT_EQ(events()[first_at].payload, (json{{"broadcasters", {"foo"}},
                                              {"channel", "foo"},
                                              {"count", 3},
                                              {"moderators", {"mod1"}},
                                              {"viewers", {"v1"}},
                                              {"vips", json::array()}}));

  // The chatters list asks again with the page's own text; the event carries it unchanged.
  page("qel://fetchChatters?channel=%23Foo");
  const auto again_at = wait_event("chatters", first_at + 1);
  EXPECT_EQ(events()[again_at].payload["channel"], "#Foo");
  EXPECT_EQ(events()[again_at].payload["count"], 3);
  const auto gql = fake_->gql_requests("CommunityTab");
  ASSERT_EQ(gql.size(), 2u);
  for (const auto& r : gql) EXPECT_EQ(json::parse(r.body)["variables"]["login"], "foo");
}

// The browse and search commands: each starts its own task, which ends in exactly one page event.
TEST_F(WorkerFlow, BrowseAndSearchCommandsEachEndInTheirPageEvent) {
  fake_->answer_gql("BrowsePage_AllCategories",
                    {{"json", json::parse(R"({"data":{"games":{"edges":[{"cursor":"k1","node":{"id":"1","name":"Chess",
       "displayName":"Шахматы","viewersCount":12,"tags":[]}}],"pageInfo":{"hasNextPage":true}}}})")}});
  fake_->answer_gql("DirectoryStreams",
                    {{"json", json::parse(R"({"data":{"streams":{"edges":[{"cursor":"s1","node":{"id":"9","title":"t",
       "viewersCount":5,"game":{"id":"g","name":"chess"},"broadcaster":{"login":"foo"}}}],
       "pageInfo":{"hasNextPage":false}}}})")}});
  fake_->answer_gql("GameStreams", {{"json", {{"data", {{"game", nullptr}}}}}});
  fake_->answer_gql("SearchFor", {{"json", json::parse(R"({"data":{"searchFor":{"channels":{"items":[
       {"id":"1","login":"foo","displayName":"Foo","stream":null}]}}}})")}});
  start({});

  page("qel://browseCategories");
  const auto cats_at = wait_event("browse.categories");
  const json cats = events()[cats_at].payload;
  EXPECT_EQ(cats["append"], false);
  EXPECT_EQ(cats["cursor"], "k1");
  ASSERT_EQ(cats["categories"].size(), 1u);
  EXPECT_EQ(cats["categories"][0], (json{{"boxArtUrl", ""}, {"displayName", "Шахматы"}, {"id", "1"}, {"name", "Chess"},
                                         {"tags", json::array()}, {"viewersCount", 12}}));
  EXPECT_EQ(json::parse(fake_->gql_requests("BrowsePage_AllCategories").at(0).body)["variables"],
            (json{{"cursor", nullptr}, {"limit", 60}}));

  page("qel://browseCategories?cursor=k1");
  const auto more_at = wait_event("browse.categories", cats_at + 1);
  EXPECT_EQ(events()[more_at].payload["append"], true);
  EXPECT_EQ(json::parse(fake_->gql_requests("BrowsePage_AllCategories").at(1).body)["variables"]["cursor"], "k1");

  page("qel://browseStreams");
  const auto streams_at = wait_event("browse.streams");
  const json streams = events()[streams_at].payload;
  EXPECT_EQ(streams["append"], false);
  EXPECT_EQ(streams["cursor"], nullptr);
  ASSERT_EQ(streams["streams"].size(), 1u);
  EXPECT_EQ(streams["streams"][0]["login"], "foo");
  EXPECT_EQ(streams["streams"][0]["displayName"], "foo");
  EXPECT_EQ(streams["streams"][0]["gameName"], "chess");

  page("qel://browseCategoryStreams?name=No%20Such%20Game");
  const auto cat_at = wait_event("browse.category_streams");
  EXPECT_EQ(events()[cat_at].payload, (json{{"append", false}, {"category", "No Such Game"}, {"cursor", nullptr},
                                            {"streams", json::array()}}));

  page("qel://searchChannels?query=%20foo%20");
  const auto search_at = wait_event("search.channels");
  EXPECT_EQ(events()[search_at].payload,
            (json{{"query", " foo "},
                  {"results", {{{"displayName", "Foo"}, {"gameName", ""}, {"id", "1"}, {"isLive", false},
                                {"login", "foo"}, {"profileImageUrl", ""}, {"title", ""}, {"viewerCount", 0}}}}}));
  EXPECT_EQ(json::parse(fake_->gql_requests("SearchFor").at(0).body)["variables"], (json{{"query", "foo"}}));

  // Blank: answered at once, nothing asked of the service.
  page("qel://searchChannels?query=%20%20%20");
  const auto blank_at = wait_event("search.channels", search_at + 1);
  EXPECT_EQ(events()[blank_at].payload, (json{{"query", "   "}, {"results", json::array()}}));
  EXPECT_EQ(fake_->gql_requests("SearchFor").size(), 1u);
}

TEST_F(WorkerFlow, AFailedRequestForMoreStreamsTellsThePageWhy) {
  fake_->answer_gql("DirectoryStreams", {{"status", 503}, {"body", "busy"}});
  fake_->answer_gql("GameStreams", {{"status", 500}, {"body", "no"}});
  start({});
  page("qel://browseStreams?cursor=abc");
  const auto at = wait_event("browse.streams");
  EXPECT_EQ(events()[at].payload, (json{{"append", true}, {"error", "gql 503 Service Unavailable: busy"},
                                        {"streams", json::array()}}));
  EXPECT_EQ(json::parse(fake_->gql_requests("DirectoryStreams").at(0).body)["variables"], (json{{"after", "abc"}, {"first", 30}}));

  page("qel://browseCategoryStreams?name=Chess");
  const auto cat_at = wait_event("browse.category_streams");
  EXPECT_EQ(events()[cat_at].payload, (json{{"append", false}, {"category", "Chess"},
                                            {"error", "gql 500 Internal Server Error: no"},
                                            {"streams", json::array()}}));
}

// Every list the page asks for is bounded by the worker's request limit: a service that takes
// the request and says nothing ends each one in its error, never in a list that loads for good.
TEST_F(WorkerFlow, ListsOfASilentServiceEndInTheirErrorAtTheRequestLimit) {
  for (const char* op : {"BrowsePage_AllCategories", "DirectoryStreams", "GameStreams", "SearchFor", "CommunityTab"}) {
    fake_->answer_gql(op, {{"delay_ms", 30'000}, {"json", json::object()}});
  }
  start({}, [](qel_app::WorkerOptions& o) { o.times.request_limit = 300ms; });
  const auto asked = std::chrono::steady_clock::now();
  page("qel://browseCategories");
  page("qel://browseStreams");
  page("qel://browseCategoryStreams?name=Chess");
  page("qel://searchChannels?query=foo");
  page("qel://fetchChatters?channel=foo");
  for (const char* event : {"browse.categories", "browse.streams", "browse.category_streams", "search.channels", "chatters"}) {
    const auto at = wait_event(event);
    EXPECT_FALSE(events()[at].payload.value("error", "").empty()) << event << " " << events()[at].payload.dump();
  }
  // Well within the shipped limit of 15 s, which the commands would otherwise have waited.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s);
}

TEST_F(WorkerFlow, TwoQuickStreamRequestsAnswerInTheOrderTheyFinish) {
  // Whichever request reaches the service first is answered slowly: its event must come last,
  // so the worker is not waiting for one task before it starts the next.
  const auto page_of = [](const std::string& login) {
    return json{{"data",
                 {{"streams",
                   {{"edges", {{{"cursor", login + "-c"}, {"node", {{"broadcaster", {{"login", login}}}}}}}},
                    {"pageInfo", {{"hasNextPage", false}}}}}}}};
  };
  fake_->once_gql("DirectoryStreams", {{"delay_ms", 1500}, {"json", page_of("slow")}});
  fake_->once_gql("DirectoryStreams", {{"json", page_of("fast")}});
  start({});
  page("qel://browseStreams");
  page("qel://browseStreams?cursor=x");
  const auto first = wait_event("browse.streams");
  const auto second = wait_event("browse.streams", first + 1);
  EXPECT_EQ(events()[first].payload["streams"][0]["login"], "fast");
  EXPECT_EQ(events()[second].payload["streams"][0]["login"], "slow");
  EXPECT_EQ(fake_->gql_requests("DirectoryStreams").size(), 2u);
}

TEST_F(WorkerFlow, AuthStartSignsInAndLaterCommandsUseTheNewAccount) {
  fake_->route("GET", "/helix/users",
              {{"json", {{"data", {{{"id", "11"}, {"login", "newviewer"}, {"display_name", "NewViewer"}}}}}}});
  fake_->route("GET", "/helix/channels/followed",
              {{"json", {{"data", {{{"broadcaster_id", "21"}, {"broadcaster_login", "alpha"},
                                    {"broadcaster_name", "Alpha"}}}}}}});
  fake_->route("GET", "/helix/streams", {{"json", {{"data", json::array()}}}});
  fake_->control("POST", "oauth/device", {{"user_code", "ABCDEFGH"},
                                         {"interval", 2},
                                         {"plan", {"pending", "pending", "success"}},
                                         {"token", "flowtoken"}});
  start({});
  page("qel://ready");
  const auto first_cfg = wait_event("config");
  EXPECT_EQ(events()[first_cfg].payload["authed"], false);

  page("qel://authStart");
  const auto code_at = wait_event("auth", first_cfg);
  EXPECT_EQ(events()[code_at].payload, (json{{"phase", "code"}, {"userCode", "ABCDEFGH"}}));
  const auto done_at = wait_event("auth", code_at + 1);
  EXPECT_EQ(events()[done_at].payload, (json{{"phase", "done"}}));
  // A refresh after the sign-in asks with the new token.
  page("qel://refreshFollows");
  const auto cfg_at = wait_event("config", done_at);
  EXPECT_EQ(events()[cfg_at].payload, (json{{"authed", true},
                                            {"hasTvToken", true},
                                            {"proxyBase", "http://127.0.0.1:" + std::to_string(port_)},
                                            {"username", "newviewer"}}));
  const auto follows_at = wait_event("follows", done_at);
  wait_event("follows", follows_at + 1);  // the sign-in's own fetch and the page's refresh
  for (std::size_t i = code_at; i < done_at; ++i) EXPECT_NE(events()[i].name, "follows") << i;
  EXPECT_EQ(events()[follows_at].payload["user"]["displayName"], "NewViewer");
  const auto followed = fake_->requests(std::string_view("/helix/channels/followed"));
  ASSERT_GE(followed.size(), 2u);
  for (const auto& r : followed) EXPECT_EQ(r.header("Authorization"), "Bearer flowtoken");
  EXPECT_EQ(fake_->requests(std::string_view("/oauth2/token")).size(), 3u);

  auto saved = qel_core::config::load_from(config_path());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->twitch.tv_token, "flowtoken");
  EXPECT_EQ(saved->twitch.username, "newviewer");

  // The chat of a channel opened now logs in as the new account.
  page("qel://connect?channel=alpha");
  EXPECT_TRUE(wait_chat_line([](const std::string& l) { return l == "PASS oauth:flowtoken"; }));
}

}  // namespace

namespace {

json points_context(std::int64_t balance) {
  return {{"data",
           {{"user",
             {{"id", "42"},
              {"channel",
               {{"id", "42"},
                {"self", {{"communityPoints", {{"balance", balance}, {"availableClaim", {{"id", "claim-1"}}}}}}},
                {"communityPointsSettings",
                 {{"customRewards", {{{"id", "r1"}, {"title", "Hydrate"}, {"cost", 100}}}},
                  {"automaticRewards", {{{"id", "a1"}, {"type", "SEND_HIGHLIGHTED_MESSAGE"}, {"cost", 150}}}}}}}}}}}}};
}

}  // namespace

TEST_F(WorkerFlow, OpeningAChannelSignedInClaimsItsBonusAndSendsPointsAndRewards) {
  fake_->route("GET", "/helix/streams", {{"json", {{"data", json::array()}}}});
  fake_->answer_gql("ChannelPointsContext", {{"json", points_context(900)}});
  fake_->answer_gql("ClaimCommunityPoints",
                    {{"json", {{"data", {{"claimCommunityPoints", {{"currentPoints", 950}, {"claim", {{"pointsEarnedTotal", 50}}}}}}}}}});
  start(qel_core::AppConfig{{"", "", "Viewer", "tok123"}});
  page("qel://connect?channel=Foo");
  const auto reset_at = wait_event("emotes.reset");
  const auto points_at = wait_event("points", reset_at);
  EXPECT_EQ(events()[points_at].payload, (json{{"balance", 950}, {"claimed", 50}}));
  const auto rewards_at = wait_event("rewards", points_at);
  const json rewards = events()[rewards_at].payload;
  EXPECT_EQ(rewards["balance"], 950);
  EXPECT_EQ(rewards["channelId"], "42");
  ASSERT_EQ(rewards["rewards"].size(), 2u);
  EXPECT_EQ(rewards["rewards"][0]["automatic_type"], "SEND_HIGHLIGHTED_MESSAGE");
  EXPECT_EQ(rewards["rewards"][0]["title"], "Выделить мое сообщение");
  EXPECT_EQ(rewards["rewards"][1]["id"], "r1");
  EXPECT_EQ(rewards["subEmotes"], json::array());

  // Asked on the viewer's behalf for the opened channel, and claimed with its id.
  const auto contexts = fake_->gql_requests("ChannelPointsContext");
  ASSERT_FALSE(contexts.empty());
  EXPECT_EQ(contexts[0].header("Authorization"), "OAuth tok123");
  EXPECT_EQ(json::parse(contexts[0].body)["variables"]["channelLogin"], "foo");
  const auto claims = fake_->gql_requests("ClaimCommunityPoints");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(json::parse(claims[0].body)["variables"]["input"], (json{{"channelID", "42"}, {"claimID", "claim-1"}}));
}

TEST_F(WorkerFlow, RedeemRewardTellsThePageItsOutcome) {
  fake_->route("GET", "/helix/streams", {{"json", {{"data", json::array()}}}});
  start(qel_core::AppConfig{{"", "", "Viewer", "tok123"}});
  page("qel://connect?channel=foo");
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "PASS oauth:tok123"; }));
  server_says({":tmi.test 001 viewer :Welcome, GLHF!"});
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #foo"; }));
  server_says({"@badges=subscriber/6;color=#00FF7F;display-name=ViewerX :tmi.test USERSTATE #foo"});
  // Commands and chat events reach the worker on separate queues: probe with a chat line until
  // its echo shows that the chat server's name for the viewer has been taken.
  bool named = false;
  for (int i = 0; i < 50 && !named; ++i) {
    const std::size_t probe_from = ui_->texts().size();
    page("qel://send?text=probe");
    const auto echo_at = wait_event("chat", probe_from);
    named = events()[echo_at].payload[0]["displayName"] == "ViewerX";
  }
  ASSERT_TRUE(named);

  // A refusal: its text, the command's reward, and no chat line.
  fake_->once_gql("RedeemCustomReward",
                  {{"json", {{"data", {{"redeemCommunityPointsCustomReward", {{"error", {{"code", "NOT_ENOUGH_POINTS"}}}}}}}}}});
  std::size_t from = ui_->texts().size();
  page("qel://redeemReward?channel_id=42&reward_id=r1&title=Hydrate&cost=100&prompt=&input=");
  const auto refused_at = wait_event("rewards.redeemed", from);
  EXPECT_EQ(events()[refused_at].payload,
            (json{{"error", "Недостаточно баллов"}, {"rewardId", "r1"}, {"success", false}}));

  // A custom reward whose answer leaves out title and cost: the command's are used; no line.
  fake_->once_gql(
      "RedeemCustomReward",
      {{"json", {{"data", {{"redeemCommunityPointsCustomReward", {{"balance", 800}, {"redemption", {{"id", "red-7"}}}}}}}}}});
  from = ui_->texts().size();
  page("qel://redeemReward?channel_id=42&reward_id=r1&title=Hydrate&cost=100&input=cheers");
  const auto custom_at = wait_event("rewards.redeemed", from);
  EXPECT_EQ(events()[custom_at].payload, (json{{"balance", 800},
                                               {"cost", 100},
                                               {"id", "red-7"},
                                               {"rewardId", "r1"},
                                               {"success", true},
                                               {"title", "Hydrate"}}));
  const auto custom_body = json::parse(fake_->gql_requests("RedeemCustomReward").back().body);
  EXPECT_EQ(custom_body["variables"]["input"]["textInput"], "cheers");
  EXPECT_FALSE(custom_body["variables"]["input"].contains("prompt"));

  // An automatic reward: its own mutation, then a system line in the chat by the viewer.
  fake_->answer_gql("SendHighlightedChatMessage",
                    {{"json", {{"data", {{"sendHighlightedChatMessage", {{"balance", 650}, {"error", nullptr}}}}}}}});
  from = ui_->texts().size();
  page("qel://redeemReward?channel_id=42&reward_id=a1&title=x&cost=150&input=look%20%3Chere%3E"
       "&automatic_type=SEND_HIGHLIGHTED_MESSAGE");
  const auto auto_at = wait_event("rewards.redeemed", from);
  const json redeemed = events()[auto_at].payload;
  EXPECT_EQ(redeemed["success"], true);
  EXPECT_EQ(redeemed["balance"], 650);
  EXPECT_EQ(redeemed["rewardId"], "42:SEND_HIGHLIGHTED_MESSAGE");
  EXPECT_EQ(redeemed["title"], "Выделить мое сообщение");
  const auto sent = fake_->gql_requests("SendHighlightedChatMessage");
  ASSERT_EQ(sent.size(), 1u);
  const json input = json::parse(sent[0].body)["variables"]["input"];
  EXPECT_EQ(input["message"], "look <here>");
  EXPECT_EQ(redeemed["id"], input["transactionID"]);

  const auto chat_at = wait_event("chat", from);
  EXPECT_GT(chat_at, auto_at);
  const json item = events()[chat_at].payload[0];
  EXPECT_EQ(item["id"], "redeem-" + input["transactionID"].get<std::string>());
  EXPECT_EQ(item["messageHtml"], "look &lt;here&gt;");
  EXPECT_EQ(item["isSystem"], true);
  EXPECT_EQ(item["displayName"], "ViewerX");
  EXPECT_EQ(item["username"], "Viewer");
  EXPECT_EQ(item["color"], "#00FF7F");

  // Only the automatic reward left a line.
  std::size_t chat_lines = 0;
  const auto all = events();
  for (std::size_t i = refused_at; i < all.size(); ++i) chat_lines += all[i].name == "chat";
  EXPECT_EQ(chat_lines, 1u);
}

TEST_F(WorkerFlow, RedeemingSignedOutGivesTheMissingTokenText) {
  start({});
  page("qel://redeemReward?channel_id=42&reward_id=r1&title=T&cost=5&automatic_type=RANDOM_SUB_EMOTE_UNLOCK");
  const auto at = wait_event("rewards.redeemed");
  EXPECT_EQ(events()[at].payload, (json{{"error", "no GQL/OAuth token"}, {"rewardId", "r1"}, {"success", false}}));
  EXPECT_TRUE(fake_->gql_requests("UnlockRandomSubscriberEmote").empty());
}
