// An open channel's life as a viewer meets it: the chat drops and comes back while the video
// plays on, late answers of a channel that was left, the sign-in and the sign-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "qel_app/page/picker.hpp"
#include "qel_app/probe_hooks.hpp"
#include "qel_core/http/client.hpp"
#include "worker_harness.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kRoomLine = "@emote-only=0;followers-only=-1;r9k=0;room-id=4242;slow=0;subs-only=0 "
                              ":tmi.test ROOMSTATE #streamer";

class ChannelLife : public qel_test::WorkerHarness {
protected:
  // The live channel "foo" whose player start gets a token.
  void live_foo() {
    fake_->route("GET", "/helix/users", {{"json", {{"data", {{{"id", "7"}, {"login", "foo"}, {"profile_image_url", ""}}}}}}});
    fake_->route("GET", "/helix/streams",
                {{"json", {{"data", {{{"user_name", "Foo"}, {"title", "t"}, {"game_name", "g"}, {"viewer_count", 3},
                                      {"started_at", "2026-12-15T10:00:00Z"}}}}}}});
    fake_->answer_gql("PlaybackAccessToken",
                      {{"json", {{"data", {{"streamPlaybackAccessToken", {{"value", "v"}, {"signature", "s"}}}}}}}});
  }

  // Opens the channel signed in and waits until its chat has joined on connection `conn`.
  void open_signed_in(const std::string& channel, std::size_t conn = 1) {
    page("qel://connect?channel=" + channel);
    joins_signed_in(channel, conn);
  }

  // Waits for connection `conn` to log in, welcomes it, and waits for its JOIN.
  void joins_signed_in(const std::string& channel, std::size_t conn) {
    ASSERT_TRUE(chat_.wait_connections(conn));
    ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l.rfind("NICK ", 0) == 0; }, conn));
    server_says({":tmi.test 001 viewer :Welcome, GLHF!"});
    ASSERT_TRUE(wait_chat_line([&](const std::string& l) { return l == "JOIN #" + channel; }, conn));
  }

  std::size_t playback_requests() const { return fake_->gql_requests("PlaybackAccessToken").size(); }

  // The emote picker document the worker published on its own local server.
  json picker_document() {
    qel_core::http::HttpClient client = qel_core::http::HttpClient::create(runtime_.executor(), {}).value();
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/qel/emotes.json";
    std::optional<qel_core::Result<qel_core::http::Response>> answer;
    boost::asio::co_spawn(
        runtime_.executor(), [&]() -> boost::asio::awaitable<void> { answer.emplace(co_await client.get(url)); },
        boost::asio::use_future)
        .wait_for(10s);
    if (!answer || !*answer || (*answer)->status != 200) return json();
    return json::parse((*answer)->body, nullptr, false);
  }
};

bool is_reconnecting(const json& p) {
  return p["state"] == "reconnecting" && p["connected"] == false && p["reconnecting"] == true;
}

bool is_connected(const json& p) { return p["connected"] == true; }

TEST_F(ChannelLife, ChatDropsRejoinTheChatAloneWhileThePlayerAndEmotesGoOn) {
  live_foo();
  start(qel_core::AppConfig{{"", "", "Viewer", "tok123"}}, [](qel_app::WorkerOptions& o) {
    o.times.chat_retry_first = 50ms;
    o.times.chat_retry_max = 200ms;
  });
  open_signed_in("foo");
  const auto load_at = wait_event("player.load");
  wait_event("connection", 0, is_connected);
  ASSERT_EQ(playback_requests(), 1u);

  for (std::size_t drop = 1; drop <= 3; ++drop) {
    const std::size_t before = ui_->texts().size();
    fake_->control("POST", "chat/close", json::object());
    const auto lost_at = wait_event("connection", before, is_reconnecting);
    // The chat alone logs in and joins again, on a new connection.
    joins_signed_in("foo", drop + 1);
    wait_event("connection", lost_at + 1, is_connected);
  }

  // One player start, one emote reset, one playback token: the video was never touched.
  EXPECT_EQ(count("player.load"), 1u);
  EXPECT_EQ(count("emotes.reset"), 1u);
  EXPECT_EQ(count("player.reset"), 0u);
  EXPECT_EQ(playback_requests(), 1u);
  EXPECT_GT(ui_->texts().size(), load_at);

  // The chat works on the new connection.
  server_says({"@display-name=A;id=after-drop :a!a@a.tmi.test PRIVMSG #foo :still here"});
  wait_event("chat", 0, [](const json& p) { return p[0]["id"] == "after-drop"; });
  page("qel://send?text=back%20again");
  EXPECT_TRUE(wait_chat_line([](const std::string& l) { return l == "PRIVMSG #foo :back again"; }, 4));
}

TEST_F(ChannelLife, ALeftChannelsHistoryNeverReachesTheNextChannel) {
  live_foo();
  const json lines = json::array({"@display-name=Old;id=old-1 :old!old@old.tmi.test PRIVMSG #foo :from before",
                                   "@display-name=Old;id=old-2 :old!old@old.tmi.test PRIVMSG #foo :also before"});
  fake_->route("GET", "/api/v2/recent-messages/foo", {{"delay_ms", 1500}, {"json", {{"messages", lines}}}});
  start({}, [](qel_app::WorkerOptions& o) { o.times.history_delay = 10ms; });
  page("qel://connect?channel=foo");
  ASSERT_EQ(fake_->wait_for_requests("/api/v2/recent-messages/foo", 1).size(), 1u);

  // Another channel opens while foo's history is still on its way.
  page("qel://connect?channel=bar");
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #bar"; }, 2));
  ASSERT_TRUE(wait_log("history 2"));
  std::size_t bar_reset = 0;
  const auto evs = events();
  for (std::size_t i = 0; i < evs.size(); ++i) {
    if (evs[i].name == "emotes.reset") bar_reset = i;
  }
  ASSERT_GT(bar_reset, 0u);
  EXPECT_FALSE(ui_->wait_for(
      [&](const std::vector<std::string>& texts) {
        for (std::size_t i = bar_reset; i < texts.size(); ++i) {
          const auto ev = qel_test::parse_dispatch(texts[i]);
          if (ev && ev->name == "chat.history") return true;
        }
        return false;
      },
      2s))
      << "foo's history arrived in bar's chat";
}

TEST_F(ChannelLife, APlayerRefreshOfALeftChannelPostsNothing) {
  fake_->route("GET", "/helix/streams", {{"json", {{"data", json::array()}}}});
  start({});
  page("qel://connect?channel=foo");
  const auto first = wait_event("channel", 0, [](const json& p) { return p["userName"] == "foo"; });
  wait_event("player.reset", first);

  // The page asks for a new player; the answer is slow, and meanwhile bar is opened.
  fake_->once("GET", "/helix/streams", {{"delay_ms", 1500}, {"json", {{"data", json::array()}}}});
  const std::size_t asked = fake_->requests(std::string_view("/helix/streams")).size();
  page("qel://refreshPlayer");
  ASSERT_EQ(fake_->wait_for_requests("/helix/streams", asked + 1).size(), asked + 1);
  page("qel://connect?channel=bar");
  const auto bar_at = wait_event("channel", first + 1, [](const json& p) { return p["userName"] == "bar"; });

  // foo's late answer must not reset bar's player nor name foo as the channel.
  EXPECT_FALSE(ui_->wait_for(
      [&](const std::vector<std::string>& texts) {
        for (std::size_t i = bar_at; i < texts.size(); ++i) {
          const auto ev = qel_test::parse_dispatch(texts[i]);
          if (ev && ev->name == "channel" && ev->payload["userName"] == "foo") return true;
        }
        return false;
      },
      3s))
      << "foo's refresh posted after bar was opened";
  EXPECT_EQ(count("player.reset", bar_at), 1u) << "bar's own reset only";
}

TEST_F(ChannelLife, RepeatedRoomStatesLoadTheEmotesOnce) {
  fake_->route("GET", "/helix/users",
              {{"json", {{"data", {{{"id", "4242"}, {"login", "streamer"}, {"profile_image_url", ""}}}}}}});
  start(qel_core::AppConfig{{"", "", "Viewer", "tok123"}});
  open_signed_in("streamer");
  // The room state on joining, then two mode changes that repeat the room id.
  server_says({kRoomLine});
  server_says({"@room-id=4242;slow=10 :tmi.test ROOMSTATE #streamer"});
  server_says({"@emote-only=1;room-id=4242 :tmi.test ROOMSTATE #streamer"});
  // A chat line after them: once it shows, the worker has taken all three.
  server_says({"@display-name=A;id=probe-1 :a!a@a.tmi.test PRIVMSG #streamer :probe"});
  wait_event("chat", 0, [](const json& p) { return p[0]["id"] == "probe-1"; });
  ASSERT_TRUE(ui_->wait_for([&](const std::vector<std::string>& texts) {
    return std::find(texts.begin(), texts.end(), qel_app::emotes_fetch_script()) != texts.end();
  }));
  // Loads that were started would each have asked for the channel's badges by now.
  EXPECT_EQ(fake_->wait_for_requests("/helix/chat/badges", 3, 3s).size(), 1u);
  const auto texts = ui_->texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), qel_app::emotes_fetch_script()), 1);
  EXPECT_EQ(fake_->requests(std::string_view("/helix/chat/emotes")).size(), 1u);
}

TEST_F(ChannelLife, WhileASignInPollsTheWorkerServesCommandsAndChat) {
  // A code with the longest pause between polls: forty of them would hold the loop for long.
  fake_->control("POST", "oauth/device", {{"user_code", "FIRSTCOD"}, {"interval", 30}});
  start({});
  page("qel://authStart");
  const auto code_at = wait_event("auth", 0, [](const json& p) { return p["phase"] == "code"; });

  page("qel://connect?channel=foo");
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #foo"; }));
  wait_event("connection", code_at, is_connected);
  page("qel://send?text=during%20sign-in");
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "PRIVMSG #foo :during sign-in"; }));
  server_says({"@display-name=A;id=live-1 :a!a@a.tmi.test PRIVMSG #foo :hello"});
  wait_event("chat", code_at, [](const json& p) { return p[0]["id"] == "live-1"; });

  // A second "authStart" ends the first sign-in: its code is asked for no more, and only the
  // new sign-in reports.
  fake_->control("POST", "oauth/device", {{"user_code", "SECONDCO"}, {"interval", 2}, {"token", "tok-second"}});
  page("qel://authStart");
  const auto second_at = wait_event("auth", code_at + 1, [](const json& p) { return p["phase"] == "code"; });
  EXPECT_EQ(events()[second_at].payload["userCode"], "SECONDCO");
  const auto polls_of = [&](const std::string& user_code) {
    for (const auto& d : fake_->control("GET", "oauth/devices")) {
      if (d["user_code"] == user_code) return d["polls"].size();
    }
    return std::size_t{0};
  };
  const std::size_t first_polls = polls_of("FIRSTCOD");
  fake_->control("POST", "oauth/approve", {{"user_code", "SECONDCO"}});
  const auto done_at = wait_event("auth", second_at + 1);
  EXPECT_EQ(events()[done_at].payload, (json{{"phase", "done"}}));
  EXPECT_LE(polls_of("FIRSTCOD"), first_polls + 1) << "the first sign-in went on polling";
  std::size_t auth_events = 0;
  for (const auto& ev : events()) auth_events += ev.name == "auth";
  EXPECT_EQ(auth_events, 3u) << "code, code, done";
}

TEST_F(ChannelLife, SignOutEndsTheOpenChannelsChatAndTasks) {
  fake_->route("GET", "/helix/streams", {{"json", {{"data", json::array()}}}});
  start(qel_core::AppConfig{{"", "", "Viewer", "tok123"}});
  open_signed_in("viewer");
  wait_event("connection", 0, is_connected);

  const std::size_t before = ui_->texts().size();
  page("qel://authLogout");
  wait_event("auth", before, [](const json& p) { return p == json{{"phase", "idle"}}; });
  EXPECT_TRUE(chat_.wait_closed(1)) << "the chat of the signed-out account is still open";
  wait_event("connection", before, [](const json& p) {
    return p == json{{"connected", false}, {"reconnecting", false}, {"state", "idle"}};
  });
  // Nothing joins again behind the page's gate.
  EXPECT_FALSE(wait_chat_line([](const std::string& l) { return l.rfind("NICK justinfan", 0) == 0; }, 2));
  EXPECT_EQ(connections().size(), 1u);
  // With the channel left, a chat line from the page goes nowhere but its echo.
  page("qel://send?text=after");
  const auto echo_at = wait_event("chat", before);
  EXPECT_EQ(events()[echo_at].payload[0]["messageHtml"], "after");
}

// Two accounts in one run: what the worker knew about the first must not leak to the second.
TEST_F(ChannelLife, ASecondAccountSeesItsOwnEmoteSets) {
  const auto viewer = [&](const std::string& id, const std::string& login, const std::string& emote) {
    fake_->route("GET", "/helix/users", {{"json", {{"data", {{{"id", id}, {"login", login}, {"display_name", login},
                                                              {"profile_image_url", ""}}}}}}});
    const json sets = {{"data", {{"currentUser", {{"id", id}, {"login", login},
                                                  {"emoteSets", {{{"id", "s-" + id}, {"emotes", {{{"id", "e-" + id},
                                                                 {"token", emote}, {"assetType", "STATIC"},
                                                                 {"owner", {{"id", "500"}, {"login", "other"},
                                                                            {"displayName", "Other"}}}}}}}}}}}}}};
    fake_->answer_gql("CurrentUserEmotesFull", {{"json", sets}});
  };
  const auto sign_in = [&](const std::string& token) {
    fake_->control("POST", "oauth/device", {{"interval", 2}, {"plan", {"success"}}, {"token", token}});
    const std::size_t from = ui_->texts().size();
    page("qel://authStart");
    wait_event("auth", from, [](const json& p) { return p["phase"] == "done"; });
  };
  const auto picker_codes = [&]() {
    std::vector<std::string> codes;
    const json doc = picker_document();
    if (!doc.is_object()) return codes;
    for (const auto& cat : doc["twitch"]) {
      for (const auto& e : cat["emotes"]) codes.push_back(e["code"]);
    }
    return codes;
  };
  const auto open_and_load = [&](std::size_t conn) {
    const std::size_t from = ui_->texts().size();
    open_signed_in("streamer", conn);
    server_says({kRoomLine});
    ASSERT_TRUE(ui_->wait_for([&](const std::vector<std::string>& texts) {
      return std::find(texts.begin() + static_cast<std::ptrdiff_t>(from), texts.end(),
                       qel_app::emotes_fetch_script()) != texts.end();
    }));
  };
  const auto has = [](const std::vector<std::string>& codes, const std::string& code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  };

  viewer("11", "alpha", "alphaOwn");
  start({});
  sign_in("tok-alpha");
  page("qel://ready");  // signed in now: the run-wide values are fetched for alpha
  ASSERT_GE(fake_->wait_for_requests("/helix/users", 1).size(), 1u);
  open_and_load(1);
  EXPECT_TRUE(has(picker_codes(), "alphaOwn"));

  page("qel://authLogout");
  ASSERT_TRUE(chat_.wait_closed(1));
  viewer("22", "bravo", "bravoOwn");
  sign_in("tok-bravo");
  open_and_load(connections().size() + 1);
  const auto codes = picker_codes();
  EXPECT_TRUE(has(codes, "bravoOwn")) << json(codes).dump();
  EXPECT_FALSE(has(codes, "alphaOwn")) << json(codes).dump();
  // The chat logs in as the second account.
  EXPECT_TRUE(wait_chat_line([](const std::string& l) { return l == "PASS oauth:tok-bravo"; }, 2));
}

}  // namespace

namespace {

// The pauses the worker schedules, as its probe is shown them.
class RetryPauses final : public qel_app::Probe {
public:
  void chat_retry_scheduled(std::chrono::milliseconds p) override {
    std::lock_guard lock(mu_);
    pauses_.push_back(p);
  }
  std::vector<std::chrono::milliseconds> get() const {
    std::lock_guard lock(mu_);
    return pauses_;
  }

private:
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(ChannelLife, RetryPausesGrowAndStartOverAfterAConnectionThatStayedUp) {
  auto pauses = std::make_shared<RetryPauses>();
  start({}, [pauses](qel_app::WorkerOptions& o) {
    o.times.chat_retry_first = 50ms;
    o.times.chat_retry_max = 400ms;
    o.times.chat_stable_after = 3s;
    o.probe = pauses;
  });
  page("qel://connect?channel=foo");
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #foo"; }));

  // Four drops in a row, each right after the connection came up (a server that refuses the
  // login does this): the pauses double up to the longest.
  for (std::size_t conn = 1; conn <= 4; ++conn) {
    fake_->control("POST", "chat/close", json::object());
    ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #foo"; }, conn + 1)) << conn;
  }
  auto got = pauses->get();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_GE(got[0], 40ms);
  EXPECT_LE(got[0], 60ms);
  EXPECT_GE(got[1], 80ms);
  EXPECT_LE(got[1], 120ms);
  EXPECT_GE(got[2], 160ms);
  EXPECT_LE(got[2], 240ms);
  EXPECT_GE(got[3], 320ms);
  EXPECT_LE(got[3], 400ms);

  // This connection stays up longer than the stable mark: its drop starts over at the first.
  const auto up_since = std::chrono::steady_clock::now();
  ui_->wait_for([&](const auto&) { return std::chrono::steady_clock::now() - up_since > 3200ms; }, 4s);
  ASSERT_GT(std::chrono::steady_clock::now() - up_since, 3200ms);
  fake_->control("POST", "chat/close", json::object());
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #foo"; }, 6));
  got = pauses->get();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_GE(got[4], 40ms);
  EXPECT_LE(got[4], 60ms);
}

TEST_F(ChannelLife, LeavingTheChannelDropsThePendingRetry) {
  auto pauses = std::make_shared<RetryPauses>();
  start({}, [pauses](qel_app::WorkerOptions& o) {
    o.times.chat_retry_first = 300ms;
    o.probe = pauses;
  });
  page("qel://connect?channel=foo");
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #foo"; }));
  wait_event("connection", 0, is_connected);
  const std::size_t before = ui_->texts().size();
  fake_->control("POST", "chat/close", json::object());
  wait_event("connection", before, is_reconnecting);
  ASSERT_EQ(pauses->get().size(), 1u);
  page("qel://back");
  page("qel://connect?channel=bar");
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #bar"; }, 2));
  const auto opened = std::chrono::steady_clock::now();

  // Well past the pause, foo has not come back and bar's chat is still the one connection.
  ui_->wait_for([&](const auto&) { return std::chrono::steady_clock::now() - opened > 900ms; }, 2s);
  const json conns = connections();
  ASSERT_EQ(conns.size(), 2u) << conns.dump();
  EXPECT_EQ(conns[1]["open"], true);
}

}  // namespace
