// The whole program under Xvfb: the chat server drops the connection, or the chat path goes
// silent, while the video plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "fake_service.hpp"
#include "live_channel.hpp"
#include "paths.hpp"
#include "program_run.hpp"
#include "relay.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using qel_test::read_file;
using qel_test::lines_of;
using qel_test::playing_times;

// The newest chat connection that has logged in, with how many there were.
struct ChatSeen {
  std::size_t count = 0;
  bool newest_logged_in = false;
  bool newest_joined = false;
};

ChatSeen chat_seen(const qel_test::FakeService& fake, const std::string& login) {
  ChatSeen seen;
  const json conns = fake.control("GET", "chat/connections");
  seen.count = conns.size();
  if (conns.empty()) return seen;
  for (const auto& l : conns.back()["lines"]) {
    seen.newest_logged_in |= l.get<std::string>().rfind("NICK ", 0) == 0;
    seen.newest_joined |= l == "JOIN #" + login;
  }
  return seen;
}

// One live channel the signed-in viewer follows, and the program started on it: it plays for
// `play_seconds`, saves a picture once playing and closes by itself.
struct LiveProgram {
  std::string login, id, display_name, stream_name, token;
  int play_seconds = 0;
};

struct LiveRun {
  std::unique_ptr<qel_test::StartedProgram> program;
  fs::path boot_log, artifacts;
  std::chrono::steady_clock::time_point deadline;
};

// `chat` names the chat server's port and times.
LiveRun start_live_program(qel_test::FakeService& fake, const fs::path& data, const LiveProgram& ch,
                           qel_test::ProgramStart chat) {
  LiveRun run;
  run.artifacts = qel_test::binary_dir() / "tests" / "artifacts";
  fs::create_directories(run.artifacts);
  const auto stream = fake.control("POST", "hls/stream", {{"name", ch.stream_name}, {"live", 30}, {"window", 6},
                                                          {"clock_from_first_request", true}});
  qel_test::serve_followed_live_channel(fake, {ch.id, ch.login, ch.display_name, "Test pattern",
                                               stream["media"].get<std::string>()});
  fs::create_directories(data / "PlivonChat");
  std::ofstream(data / "PlivonChat" / "config.json")
      << json{{"twitch", {{"clientId", "cid"}, {"oauthToken", ch.token}, {"username", "viewer"}, {"tvToken", ""}}}}.dump(2);

  qel_test::ProgramStart start = std::move(chat);
  start.data = data;
  start.service = &fake;
  start.service_host = "localhost";
  start.proxy_allow = "localhost";
  start.connect = ch.login;
  start.snapshot_when_playing = data / "playing.png";
  start.play_seconds = ch.play_seconds;
  start.close = true;
  run.program = std::make_unique<qel_test::StartedProgram>(start);
  run.boot_log = data / "PlivonChat" / "qel-boot.log";
  run.deadline = std::chrono::steady_clock::now() + 150s;
  return run;
}

// How often the video was loaded so far: its playlist address asked for and its playback token.
struct VideoLoads {
  std::size_t playlists = 0;
  std::size_t tokens = 0;
};

VideoLoads video_loads(const qel_test::FakeService& fake, const std::string& login) {
  return {fake.requests("/api/channel/hls/" + login + ".m3u8").size(), fake.gql_requests("PlaybackAccessToken").size()};
}

// The window closes by itself after its picture of the playing video; its output is kept as
// `artifact`. The video went on through the trouble and the chat's return: its time kept rising,
// well past `time_at_trouble`, and it was not loaded again after the trouble began (`at_trouble`;
// a start that had to be loaded again before, as the shell does with a page frozen in its first
// seek, is not the chat's doing).
void expect_ended_playing_through(qel_test::StartedProgram& program, std::chrono::steady_clock::time_point deadline,
                                  const fs::path& data, const fs::path& artifact, std::size_t times_before,
                                  double time_at_trouble, VideoLoads at_trouble, const qel_test::FakeService& fake,
                                  const std::string& login) {
  const fs::path boot_log = data / "PlivonChat" / "qel-boot.log";
  const std::optional<int> exit_code =
      program.wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  program.end();
  std::error_code ignored;
  fs::copy_file(data / "out.log", artifact, fs::copy_options::overwrite_existing, ignored);
  const std::string log = read_file(boot_log);
  ASSERT_TRUE(exit_code.has_value()) << "the program did not end\n" << log;
  ASSERT_EQ(*exit_code, 0) << log;
  EXPECT_NE(log.find("test: playing snapshot saved"), std::string::npos) << log;

  const auto times = playing_times(log);
  ASSERT_GT(times.size(), times_before) << log;
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << log;
  EXPECT_GE(times.back(), time_at_trouble + 6) << log;
  const VideoLoads after = video_loads(fake, login);
  EXPECT_GE(at_trouble.playlists, 1u);
  EXPECT_EQ(after.playlists, at_trouble.playlists) << log;
  EXPECT_EQ(after.tokens, at_trouble.tokens) << log;
  for (const auto& l : lines_of(log)) {
    EXPECT_EQ(l.rfind("js error", 0), std::string::npos) << l;
    EXPECT_EQ(l.find("FATAL"), std::string::npos) << l;
  }
}

// Welcomes the newest chat connection; a connection that closed before its welcome fails the
// test with what the program logged, instead of an exception that says nothing of why.
void welcome_newest(const qel_test::FakeService& fake, const fs::path& boot_log) {
  try {
    fake.control("POST", "chat/send", {{"lines", {":tmi.test 001 viewer :Welcome, GLHF!"}}});
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << fake.control("GET", "chat/connections").dump() << "\n" << read_file(boot_log);
  }
}

TEST(ChatDropProgram, TheChatComesBackWhileTheVideoPlaysOnWithoutAReload) {
  qel_test::FakeService fake;
  qel_test::TempDir data;
  // A plain live stream of 2 s segments, long enough for the drop, the pause and the return.
  const std::string login = "dropchan";
  const LiveRun run = start_live_program(fake, data.path(), {login, "4242", "DropChan", "xdrop", "tok-drop", 12},
                                         {.chat_port = fake.endpoints().chat_port});
  qel_test::StartedProgram& program = *run.program;
  ASSERT_TRUE(program.started()) << program.error();
  const fs::path& boot_log = run.boot_log;
  const fs::path& artifacts = run.artifacts;
  const auto deadline = run.deadline;
  const auto before_deadline = [&] { return std::chrono::steady_clock::now() < deadline; };

  // Chat joined and the video playing for a second: the chat server drops the connection.
  std::size_t times_before_drop = 0;
  double time_at_drop = 0;
  bool welcomed = false;
  while (before_deadline()) {
    const ChatSeen seen = chat_seen(fake, login);
    if (!welcomed && seen.newest_logged_in) {
      ASSERT_NO_FATAL_FAILURE(welcome_newest(fake, boot_log));
      welcomed = true;
    }
    const auto times = playing_times(read_file(boot_log));
    if (welcomed && seen.newest_joined && !times.empty() && times.back() - times.front() >= 1.0) {
      times_before_drop = times.size();
      time_at_drop = times.back();
      break;
    }
    std::this_thread::sleep_for(100ms);  // polling the fake and the log, bounded by the deadline
  }
  ASSERT_GT(times_before_drop, 0u) << read_file(boot_log);
  const VideoLoads loads_at_drop = video_loads(fake, login);
  fake.control("POST", "chat/close", json::object());

  // The chat logs in again on a new connection and joins once welcomed.
  bool rejoined = false;
  bool welcomed_again = false;
  while (!rejoined && before_deadline()) {
    const ChatSeen seen = chat_seen(fake, login);
    if (seen.count >= 2 && seen.newest_logged_in && !welcomed_again) {
      ASSERT_NO_FATAL_FAILURE(welcome_newest(fake, boot_log));
      welcomed_again = true;
    }
    rejoined = seen.count >= 2 && seen.newest_joined;
    if (!rejoined) std::this_thread::sleep_for(100ms);  // polling the fake, bounded by the deadline
  }
  EXPECT_TRUE(rejoined) << read_file(boot_log);

  expect_ended_playing_through(program, deadline, data.path(), artifacts / "program-chat-drop.log", times_before_drop,
                               time_at_drop, loads_at_drop, fake, login);
}

// The chat path goes dead without closing (a network change): nothing arrives, nothing is
// carried. The program notices by itself (its PING gets no answer), gives the connection up and
// joins again once the path carries again; the video plays on untouched.
TEST(ChatDropProgram, ASilentChatPathIsNoticedAndTheChatComesBackWhileTheVideoPlays) {
  qel_test::FakeService fake;
  qel_test::Relay relay(static_cast<std::uint16_t>(fake.ready().at("chat").get<int>()));
  qel_test::TempDir data;
  const std::string login = "quietchan";
  const LiveRun run = start_live_program(fake, data.path(), {login, "4243", "QuietChan", "xquiet", "tok-quiet", 10},
                                         {.chat_port = relay.port(), .chat_times = "5000,800,400"});
  qel_test::StartedProgram& program = *run.program;
  ASSERT_TRUE(program.started()) << program.error();
  const fs::path& boot_log = run.boot_log;
  const fs::path& artifacts = run.artifacts;
  const auto deadline = run.deadline;
  const auto before_deadline = [&] { return std::chrono::steady_clock::now() < deadline; };

  // Chat joined (the fake welcomes on its own) and the video playing for a second: the path
  // goes silent.
  std::size_t times_before = 0;
  double time_at_silence = 0;
  while (before_deadline()) {
    const auto times = playing_times(read_file(boot_log));
    if (chat_seen(fake, login).newest_joined && !times.empty() && times.back() - times.front() >= 1.0) {
      times_before = times.size();
      time_at_silence = times.back();
      break;
    }
    std::this_thread::sleep_for(100ms);  // polling the fake and the log, bounded by the deadline
  }
  ASSERT_GT(times_before, 0u) << read_file(boot_log);
  const VideoLoads loads_at_silence = video_loads(fake, login);
  relay.set_mode(qel_test::Relay::Mode::Silent);
  // Only a connection the fake sees after the silence is a return.
  const std::size_t before_silence = chat_seen(fake, login).count;

  // The program gives the dead connection up by itself; then the path carries again.
  EXPECT_TRUE(relay.wait_open_at_most(0, 20s)) << "the silent connection was never given up";
  relay.set_mode(qel_test::Relay::Mode::Pass);
  bool rejoined = false;
  while (!rejoined && before_deadline()) {
    const ChatSeen seen = chat_seen(fake, login);
    rejoined = seen.count > before_silence && seen.newest_joined;
    if (!rejoined) std::this_thread::sleep_for(100ms);  // polling the fake, bounded by the deadline
  }
  EXPECT_TRUE(rejoined) << read_file(boot_log);

  expect_ended_playing_through(program, deadline, data.path(), artifacts / "program-chat-silent.log", times_before,
                               time_at_silence, loads_at_silence, fake, login);
}

}  // namespace
