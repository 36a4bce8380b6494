// The chat's road through a real network's failures, with a relay between the worker and the
// fake chat server: a handshake that hangs, a server that is down, a path that goes silent, a
// server that never welcomes or presents another host's certificate, and a quick switch while a
// connect is slow.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "live_channel.hpp"
#include "relay.hpp"
#include "worker_harness.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qel_test::Relay;

// A signed-in viewer, whose live channel gets its video.
const qel_core::AppConfig kViewer{{"", "", "viewer", "tok"}};

class ChatRoad : public qel_test::WorkerHarness {
protected:
  // The worker with its chat behind the relay and every chat time test-scaled.
  void start_behind_relay(qel_core::AppConfig cfg = {},
                          const std::function<void(qel_app::WorkerOptions&)>& more = nullptr) {
    start(std::move(cfg), [&](qel_app::WorkerOptions& o) {
      o.endpoints.chat_port = relay_.port();
      o.times.chat_retry_first = 50ms;
      o.times.chat_retry_max = 200ms;
      o.times.chat_connect_limit = 3s;
      o.times.chat_ping_idle = 300ms;
      o.times.chat_ping_timeout = 200ms;
      if (more) more(o);
    });
  }

  static bool in_state(const json& p, const char* state) { return p.value("state", "") == state; }

  // The player errors that tell of a failed chat connect.
  std::size_t chat_errors() const {
    std::size_t n = 0;
    for (const auto& ev : events_named("player.error")) n += ev.payload.value("message", "").rfind("irc: ", 0) == 0;
    return n;
  }

  // The position of the last event of that name, or 0.
  std::size_t last_of(const std::string& name) const {
    const auto evs = events();
    std::size_t at = 0;
    for (std::size_t i = 0; i < evs.size(); ++i) {
      if (evs[i].name == name) at = i;
    }
    return at;
  }

  void quick_switch(std::chrono::milliseconds lookup);

  // The fake's chat server that presents its own host's certificate.
  const std::uint16_t chat_port_ = static_cast<std::uint16_t>(fake_->ready().at("chat").get<int>());
  Relay relay_{chat_port_};
};

TEST_F(ChatRoad, BackIsAnsweredAtOnceWhileTheHandshakeHangs) {
  relay_.set_mode(Relay::Mode::Hang);
  start_behind_relay();
  page("qel://connect?channel=foo");
  ASSERT_TRUE(relay_.wait_accepted(1));
  wait_event("connection");

  const std::size_t before = ui_->texts().size();
  const auto asked = std::chrono::steady_clock::now();
  page("qel://back");
  ASSERT_TRUE(ui_->wait_for(
      [&](const std::vector<std::string>& texts) {
        for (std::size_t i = before; i < texts.size(); ++i) {
          const auto ev = qel_test::parse_dispatch(texts[i]);
          if (ev && ev->name == "connection" && ev->payload["reconnecting"] == false) return true;
        }
        return false;
      },
      20s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 100ms) << "\"back\" waited for the hanging handshake";
  // Leaving cancelled the connect: its socket is closed, not left hanging until the limit.
  EXPECT_TRUE(relay_.wait_open_at_most(0, 1s));
  EXPECT_EQ(chat_errors(), 0u);
}

TEST_F(ChatRoad, CommandsAreServedWhileARetryHangs) {
  start_behind_relay();
  page("qel://connect?channel=foo");
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #foo"; }));
  wait_event("connection", 0, [](const json& p) { return in_state(p, "connected"); });

  // The server drops the chat and the next handshake hangs.
  relay_.set_mode(Relay::Mode::Hang);
  const std::size_t before = ui_->texts().size();
  fake_->control("POST", "chat/close", json::object());
  ASSERT_TRUE(relay_.wait_accepted(2));
  const auto retry_at = wait_event("connection", before, [](const json& p) { return p["reconnecting"] == true; });
  // The retry's handshake is under way.
  ui_->wait_for([](const auto&) { return false; }, 100ms);

  // Another channel opens at once, and its chat joins; the hanging retry is gone.
  relay_.set_mode(Relay::Mode::Pass);
  const auto asked = std::chrono::steady_clock::now();
  page("qel://connect?channel=bar");
  const auto reset_at = wait_event("emotes.reset", retry_at);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #bar"; }, 2));
  wait_event("connection", reset_at, [](const json& p) { return in_state(p, "connected"); });
  EXPECT_TRUE(relay_.wait_open_at_most(1, 1s)) << "the hanging retry's socket was left open";
}

TEST_F(ChatRoad, ASilentPathIsNoticedAndTheChatComesBack) {
  // A pause long enough to see the given-up connection gone before the next attempt.
  start_behind_relay({}, [](qel_app::WorkerOptions& o) {
    o.times.chat_retry_first = 2s;
    o.times.chat_retry_max = 2s;
  });
  page("qel://connect?channel=foo");
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #foo"; }));
  const auto up_at = wait_event("connection", 0, [](const json& p) { return in_state(p, "connected"); });

  relay_.set_mode(Relay::Mode::Silent);
  const auto silent_since = std::chrono::steady_clock::now();
  const auto lost_at = wait_event("connection", up_at, [](const json& p) { return in_state(p, "reconnecting"); });
  // Quiet for the idle time, then no answer to the PING within its limit (and slack for a
  // loaded machine).
  EXPECT_LT(std::chrono::steady_clock::now() - silent_since, 300ms + 200ms + 1000ms);
  const json lost = events()[lost_at].payload;
  EXPECT_EQ(lost["connected"], false);
  EXPECT_EQ(lost["reconnecting"], true);
  EXPECT_EQ(lost["error"], "no answer to PING");
  ASSERT_TRUE(lost["retryInMs"].is_number_integer()) << lost.dump();
  EXPECT_TRUE(wait_log("chat of #foo dropped (no answer to PING); next attempt in " +
                       std::to_string(lost["retryInMs"].get<long long>()) + " ms"))
      << log();
  // Given up for good: its socket is closed, though the dead path carries nothing.
  EXPECT_TRUE(relay_.wait_open_at_most(0, 1s)) << "the given-up connection is still open";

  relay_.set_mode(Relay::Mode::Pass);
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #foo"; }, 2));
  wait_event("connection", lost_at, [](const json& p) { return in_state(p, "connected"); });
}

TEST_F(ChatRoad, AnAnsweredPingKeepsTheConnection) {
  start_behind_relay();
  page("qel://connect?channel=foo");
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #foo"; }));
  wait_event("connection", 0, [](const json& p) { return in_state(p, "connected"); });
  // Two rounds of quiet, PING and PONG: the second PING shows the first answer was taken.
  const auto pings = [&](std::size_t n) {
    return chat_.wait_for([&](const json& c) {
      std::size_t seen = 0;
      for (const auto& l : c.back()["lines"]) seen += l.get<std::string>().rfind("PING :", 0) == 0;
      return seen >= n;
    });
  };
  pings(1);
  server_says({":tmi.test PONG tmi.test :keepalive"});
  pings(2);
  server_says({":tmi.test PONG tmi.test :keepalive"});
  EXPECT_EQ(connections().size(), 1u);
  EXPECT_EQ(connections()[0]["open"], true);
  EXPECT_EQ(ui_->count("connection"), 2u);
}

TEST_F(ChatRoad, AServerDownAtOpenIsJoinedOnceItIsBack) {
  relay_.set_mode(Relay::Mode::Refuse);
  start_behind_relay();
  page("qel://connect?channel=foo");
  const auto failed_at = wait_event("connection", 0, [](const json& p) { return in_state(p, "failed"); });
  const json failed = events()[failed_at].payload;
  EXPECT_EQ(failed["error"], "irc: io: Connection refused");
  EXPECT_EQ(failed["connected"], false);
  EXPECT_TRUE(failed["retryInMs"].is_number_integer()) << failed.dump();

  relay_.set_mode(Relay::Mode::Pass);
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #foo"; }));
  wait_event("connection", failed_at, [](const json& p) { return in_state(p, "connected"); });
  EXPECT_EQ(chat_errors(), 0u) << "the chat's failure was told over the player";
}

TEST_F(ChatRoad, ALoginThatIsNeverWelcomedIsAFailedConnect) {
  fake_->control("POST", "chat/welcome", {{"auto", false}});
  start_behind_relay({}, [](qel_app::WorkerOptions& o) { o.times.chat_connect_limit = 400ms; });
  page("qel://connect?channel=foo");
  const auto failed_at = wait_event("connection", 0, [](const json& p) { return in_state(p, "failed"); });
  EXPECT_NE(events()[failed_at].payload["error"].get<std::string>().find("timed out"), std::string::npos)
      << events()[failed_at].payload.dump();
  for (const auto& ev : events_named("connection")) EXPECT_EQ(ev.payload["connected"], false) << ev.payload.dump();
  // The retries log in again; once the server welcomes, the chat is up.
  ASSERT_TRUE(chat_.wait_connections(2));
  fake_->control("POST", "chat/welcome", {{"auto", true}});
  wait_event("connection", failed_at, [](const json& p) { return in_state(p, "connected"); });
}

// The first connection's path is slow: its bytes are carried only after the connect limit. The
// attempt is given up at its limit, its socket closed (the relay sees its client go), and the
// next attempt, on a path that carries, joins.
TEST_F(ChatRoad, AConnectThatTimedOutIsFollowedByARetryThatJoins) {
  relay_.delay_next(1500ms);
  start_behind_relay({}, [](qel_app::WorkerOptions& o) { o.times.chat_connect_limit = 400ms; });
  page("qel://connect?channel=foo");
  const auto failed_at = wait_event("connection", 0, [](const json& p) { return in_state(p, "failed"); });
  EXPECT_NE(events()[failed_at].payload.value("error", "").find("timed out"), std::string::npos)
      << events()[failed_at].payload.dump();
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #foo"; }));
  wait_event("connection", failed_at, [](const json& p) { return in_state(p, "connected"); });
  EXPECT_EQ(relay_.accepted(), 2u);
  EXPECT_TRUE(relay_.wait_open_at_most(1, 1s)) << "the given-up attempt's socket was left open";
  EXPECT_EQ(chat_errors(), 0u);
}

// A network that carries the service's HTTPS but not the chat: the chat's handshake hangs
// until its limit while the live channel's video is loaded. The chat's failure is the chat's
// own (its row, its retry); the player, loaded before it, is left alone, and the chat joins
// once the network carries it.
TEST_F(ChatRoad, AChatThatCannotConnectLeavesTheLoadedVideoAlone) {
  qel_test::serve_followed_live_channel(*fake_, {"1", "foo", "Foo", "t", "https://127.0.0.1:1/media.m3u8"});
  relay_.set_mode(Relay::Mode::Hang);
  start_behind_relay(kViewer, [](qel_app::WorkerOptions& o) { o.times.chat_connect_limit = 1500ms; });
  page("qel://connect?channel=foo");
  const auto load_at = wait_event("player.load");
  const auto failed_at = wait_event("connection", load_at, [](const json& p) { return in_state(p, "failed"); });
  EXPECT_NE(events()[failed_at].payload.value("error", "").find("timed out"), std::string::npos)
      << events()[failed_at].payload.dump();
  EXPECT_TRUE(wait_log("chat connect of #foo failed: io: chat connect timed out"));

  relay_.set_mode(Relay::Mode::Pass);
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #foo"; }));
  wait_event("connection", failed_at, [](const json& p) { return in_state(p, "connected"); });
  const auto evs = events();
  for (std::size_t i = load_at; i < evs.size(); ++i) {
    EXPECT_NE(evs[i].name, "player.error") << "after the video's load: " << evs[i].payload.dump();
  }
  EXPECT_EQ(count("player.load"), 1u);
}

// Under a limit of a millisecond or two, the limit runs out at every step of the connect in
// turn, before the name lookup is back among them. Every attempt must be given up and followed
// by the next: none may go on past its limit into a handshake that hangs for ever.
TEST_F(ChatRoad, EveryAttemptUnderATinyLimitIsGivenUpAndRetried) {
  relay_.set_mode(Relay::Mode::Hang);
  start_behind_relay({}, [](qel_app::WorkerOptions& o) {
    o.times.chat_connect_limit = 1ms;
    o.times.chat_retry_first = 2ms;
    o.times.chat_retry_max = 4ms;
  });
  page("qel://connect?channel=foo");
  std::size_t failures = 0;
  const bool went_on = ui_->wait_for(
      [&](const std::vector<std::string>& texts) {
        failures = 0;
        for (const auto& t : texts) {
          const auto ev = qel_test::parse_dispatch(t);
          failures += ev && ev->name == "connection" && in_state(ev->payload, "failed");
        }
        return failures >= 20;
      },
      30s);
  EXPECT_TRUE(went_on) << "the attempts stopped after " << failures << " failures";
  page("qel://back");
  EXPECT_TRUE(relay_.wait_open_at_most(0, 1s)) << relay_.open() << " sockets left open";
}

TEST_F(ChatRoad, ChatRetryAttemptsAtOnce) {
  relay_.set_mode(Relay::Mode::Refuse);
  // A long pause: only the command can bring the chat back within the test.
  start_behind_relay({}, [](qel_app::WorkerOptions& o) {
    o.times.chat_retry_first = 60s;
    o.times.chat_retry_max = 60s;
  });
  page("qel://chatRetry");  // no channel open: ignored
  page("qel://connect?channel=foo");
  const auto failed_at = wait_event("connection", 0, [](const json& p) { return in_state(p, "failed"); });
  EXPECT_GE(events()[failed_at].payload["retryInMs"].get<long long>(), 40'000);
  relay_.set_mode(Relay::Mode::Pass);
  page("qel://chatRetry");
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #foo"; }));
  const auto up_at = wait_event("connection", failed_at, [](const json& p) { return in_state(p, "connected"); });
  // Connected now: a further "retry now" changes nothing.
  page("qel://chatRetry");
  page("qel://refreshFollows");
  wait_event("follows", up_at);
  EXPECT_EQ(connections().size(), 1u);
  EXPECT_EQ(relay_.accepted(), 1u);
}

// foo is live and slow to answer: its user lookup (by `lookup`), its stream status, its
// playback token and its history. bar's chat handshake hangs. After bar's reset the page must
// see nothing of foo. foo's answers are given to foo's requests alone: bar's own status check
// may reach the service before foo's does, and must find bar offline.
void ChatRoad::quick_switch(std::chrono::milliseconds lookup) {
  fake_->route("GET", "/helix/users",
               {{"query", "login=foo"}, {"delay_ms", lookup.count()}, {"json", {{"data", {{{"id", "1"}, {"login", "foo"}}}}}}});
  fake_->route("GET", "/helix/streams",
               {{"query", "user_login=foo"},
                {"delay_ms", 300},
                {"json", {{"data", {{{"user_name", "Foo"}, {"title", "t"}, {"game_name", "g"}, {"viewer_count", 3},
                                     {"started_at", "2026-12-15T10:00:00Z"}}}}}}});
  fake_->route("GET", "/helix/streams", {{"json", {{"data", json::array()}}}});
  fake_->answer_gql("PlaybackAccessToken",
                    {{"delay_ms", 700}, {"json", {{"data", {{"streamPlaybackAccessToken", {{"value", "v"}, {"signature", "s"}}}}}}}});
  fake_->route("GET", "/api/v2/recent-messages/foo",
               {{"delay_ms", 300},
                {"json", {{"messages", {"@display-name=Old;id=old-1 :old!old@old.tmi.test PRIVMSG #foo :before"}}}}});
  start_behind_relay({}, [](qel_app::WorkerOptions& o) {
    o.times.history_delay = 10ms;
    o.times.chat_connect_limit = 2500ms;
  });
  page("qel://connect?channel=foo");
  ASSERT_TRUE(wait_chat_line([](const std::string& l) { return l == "JOIN #foo"; }));

  relay_.set_mode(Relay::Mode::Hang);
  page("qel://connect?channel=bar");
  ASSERT_TRUE(relay_.wait_accepted(2));
  ASSERT_TRUE(ui_->wait_count("emotes.reset", 2));
  const std::size_t bar_reset = last_of("emotes.reset");
  // foo's answers would all have come within this.
  std::string seen;
  EXPECT_FALSE(ui_->wait_for(
      [&](const std::vector<std::string>& texts) {
        for (std::size_t i = bar_reset; i < texts.size(); ++i) {
          const auto ev = qel_test::parse_dispatch(texts[i]);
          if (!ev) continue;
          if (ev->name == "stream" || ev->name == "chat.history" ||
              (ev->name == "player.load" && ev->payload.value("channel", "") == "foo")) {
            seen = ev->name + " " + ev->payload.dump();
            return true;
          }
        }
        return false;
      },
      lookup + 2s))
      << "after bar's reset: " << seen;
}

TEST_F(ChatRoad, AQuickSwitchShowsNothingOfThePreviousChannel) { quick_switch(0ms); }

// foo's status is asked only after bar is open, so bar's own status check may reach the
// service first.
TEST_F(ChatRoad, AQuickSwitchDuringThePreviousChannelsFirstCheckShowsNothingOfIt) { quick_switch(1500ms); }


// Each way the chat server can fail a live channel's viewer, one row each: the failure is told
// in the chat's own row (its state, its reason and, where the network may mend it, the pause
// before the next attempt), one boot-log line names it, the live channel's stream line and
// video are left alone, and once the server behaves the chat joins by itself.
struct ChatFault {
  const char* name;
  // Before the channel is opened.
  std::function<void(Relay&, qel_test::FakeService&)> before;
  // Once the first connection has reached the server (skipped when none is made).
  std::function<void(const qel_test::ChatScript&)> then;
  const char* state;   // the chat row's state after the fault
  const char* error;   // in the row's reason
  const char* logged;  // in the boot log
};

void PrintTo(const ChatFault& f, std::ostream* os) { *os << f.name; }

class ChatFaults : public ChatRoad, public testing::WithParamInterface<ChatFault> {};

TEST_P(ChatFaults, AreToldInTheChatsRowAloneAndMendedByTheNextAttempt) {
  const ChatFault& f = GetParam();
  qel_test::serve_followed_live_channel(*fake_, {"1", "foo", "Foo", "t", "https://127.0.0.1:1/media.m3u8"});
  f.before(relay_, *fake_);
  start_behind_relay(kViewer, [](qel_app::WorkerOptions& o) { o.times.chat_connect_limit = 600ms; });
  page("qel://connect?channel=foo");
  if (f.then) {
    ASSERT_TRUE(chat_.wait_line([](const std::string& l) { return l.rfind("NICK ", 0) == 0; }));
    f.then(chat_);
  }
  const auto fault_at = wait_event("connection", 0, [&](const json& p) { return in_state(p, f.state); });
  const json row = events()[fault_at].payload;
  EXPECT_NE(row.value("error", "").find(f.error), std::string::npos) << row.dump();
  EXPECT_TRUE(row["retryInMs"].is_number_integer()) << "no next attempt announced: " << row.dump();
  EXPECT_TRUE(wait_log(f.logged)) << log();

  // The server behaves again: the chat joins on its own.
  relay_.set_target(chat_port_);
  relay_.set_mode(Relay::Mode::Pass);
  fake_->control("POST", "chat/welcome", {{"auto", true}});
  wait_event("connection", fault_at, [](const json& p) { return in_state(p, "connected"); });

  // The rest of the channel went on as if nothing had happened: its stream line and its video
  // come (on a busy machine perhaps only after the chat is back), and nothing covers the video.
  wait_event("stream");
  wait_event("player.load");
  EXPECT_EQ(count("player.load"), 1u);
  EXPECT_EQ(count("player.error"), 0u) << testing::PrintToString(names());
}

INSTANTIATE_TEST_SUITE_P(
    EachFault, ChatFaults,
    testing::Values(
        ChatFault{"Refused", [](Relay& r, qel_test::FakeService&) { r.set_mode(Relay::Mode::Refuse); }, nullptr,
                  "failed", "irc: io: Connection refused", "chat connect of #foo failed: io: Connection refused"},
        ChatFault{"SilentPastTheLimit", [](Relay& r, qel_test::FakeService&) { r.set_mode(Relay::Mode::Hang); },
                  nullptr, "failed", "irc: io: chat connect timed out after 600 ms",
                  "chat connect of #foo failed: io: chat connect timed out after 600 ms"},
        // The server's own refusal of the login, in its words, then its close.
        ChatFault{"LoginRefused",
                  [](Relay&, qel_test::FakeService& fake) { fake.control("POST", "chat/welcome", {{"auto", false}}); },
                  [](const qel_test::ChatScript& chat) {
                    chat.send_lines({":tmi.test NOTICE * :Login authentication failed"});
                    chat.close_newest();
                  },
                  "failed", "Login authentication failed",
                  "chat connect of #foo failed: io: the chat server closed the connection before welcoming the "
                  "login (Login authentication failed)"},
        // A server whose certificate names another host: the handshake is refused, and a
        // server that presents the right one may be there at the next attempt.
        ChatFault{"CertificateForAnotherHost",
                  [](Relay& r, qel_test::FakeService& fake) {
                    r.set_target(static_cast<std::uint16_t>(fake.ready().at("chat_wrong_host").get<int>()));
                  },
                  nullptr, "failed", "irc: tls: certificate verify failed",
                  "chat connect of #foo failed: tls: certificate verify failed"},
        // Welcomed, then a line cut off by the server's close.
        ChatFault{"CutMidLine", [](Relay&, qel_test::FakeService&) {},
                  [](const qel_test::ChatScript& chat) {
                    ASSERT_TRUE(chat.wait_line([](const std::string& l) { return l == "JOIN #foo"; }));
                    chat.send_raw(":u!u@u.tmi.test PRIVMSG #foo :half a li");
                    chat.close_newest();
                  },
                  "reconnecting", "the chat server closed the connection",
                  "chat of #foo dropped (the chat server closed the connection); next attempt in"}),
    [](const testing::TestParamInfo<ChatFault>& row) { return std::string(row.param.name); });

}  // namespace
