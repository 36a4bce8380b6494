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

// The chat connections the fake has seen, how many, and whether the newest is open and has
// joined.
struct ChatSeen {
  std::size_t count = 0;
  bool newest_open = false;
  bool newest_joined = false;
  json newest_id;
};

ChatSeen chat_seen(const qel_test::FakeService& fake, const std::string& login) {
  ChatSeen seen;
  const json conns = fake.control("GET", "chat/connections");
  seen.count = conns.size();
  if (conns.empty()) return seen;
  seen.newest_id = conns.back()["id"];
  seen.newest_open = conns.back().value("open", false);
  for (const auto& l : conns.back()["lines"]) seen.newest_joined |= l == "JOIN #" + login;
  return seen;
}

// The times the video played at in the page as it stands now: the shell may have loaded the
// page again (a page frozen in its first start is), and what an earlier page played says
// nothing of this one.
std::vector<double> playing_times_of_this_page(const std::string& log) {
  const auto ready = log.rfind("test: worker got Ready");
  return playing_times(ready == std::string::npos ? log : log.substr(ready));
}

// Whether the page as it stands has played on for at least `seconds` of video.
bool played_for(const std::string& log, double seconds) {
  const auto times = playing_times_of_this_page(log);
  return !times.empty() && times.back() - times.front() >= seconds;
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

  // Chat joined (the fake welcomes a login as the real server does) and the video playing for
  // a second: the chat server drops the connection. The shell may have had to load a frozen
  // page again before, whose channel then joins anew: that is the page's recovery, not the
  // chat's, and only the connection that stands at the drop is dropped.
  std::size_t times_before_drop = 0;
  double time_at_drop = 0;
  ChatSeen at_drop;
  while (before_deadline()) {
    const ChatSeen seen = chat_seen(fake, login);
    const std::string log = read_file(boot_log);
    if (seen.newest_open && seen.newest_joined && played_for(log, 1.0)) {
      const auto times = playing_times(log);
      times_before_drop = times.size();
      time_at_drop = times.back();
      at_drop = seen;
      break;
    }
    std::this_thread::sleep_for(100ms);  // polling the fake and the log, bounded by the deadline
  }
  ASSERT_GT(times_before_drop, 0u) << read_file(boot_log);
  const VideoLoads loads_at_drop = video_loads(fake, login);
  fake.control("POST", "chat/close", {{"conn", at_drop.newest_id}});

  // The chat logs in again on a connection made after the drop and joins its channel.
  bool rejoined = false;
  while (!rejoined && before_deadline()) {
    const ChatSeen seen = chat_seen(fake, login);
    rejoined = seen.count > at_drop.count && seen.newest_joined;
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
    const std::string log = read_file(boot_log);
    if (chat_seen(fake, login).newest_joined && played_for(log, 1.0)) {
      const auto times = playing_times(log);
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
