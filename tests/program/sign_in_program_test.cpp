// The whole way in, in the real window under Xvfb: a viewer who starts signed out presses the
// gate's button, reads the device code in the window, confirms it at the service, sees the
// followed channels and opens a live one, whose chat is joined and whose video plays. A page
// script (sign_in_drive.js) plays the viewer.

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "live_channel.hpp"
#include "paths.hpp"
#include "program_run.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qel_test::read_file;
using qel_test::has_line;

TEST(SignInProgram, SignedOutViewerSignsInWithTheDeviceCodeAndOpensAFollowedLiveChannel) {
  qel_test::FakeService fake;
  qel_test::TempDir data;
  const fs::path artifacts = qel_test::binary_dir() / "tests" / "artifacts";
  fs::create_directories(artifacts);

  const std::string code = "WDJBMJHT";
  const std::string token = "tok-signin-views";
  fake.control("POST", "oauth/device", {{"user_code", code}, {"token", token}});

  const auto stream = fake.control("POST", "hls/stream", {{"name", "signin"}, {"live", 12}, {"window", 6},
                                                          {"clock_from_first_request", true}});
  const std::string login = "xsignchan";
  qel_test::serve_followed_live_channel(fake,
                                       {"4343", login, "XSignChan", "Signed in", stream["media"].get<std::string>()});

  const fs::path script = qel_test::source_dir() / "tests" / "program" / "sign_in_drive.js";
  const fs::path gate_shot = data.path() / "gate-code.png";  // pictures the viewer script asks for
  const fs::path follows_shot = data.path() / "follows.png";
  const fs::path playing_shot = data.path() / "playing.png";
  // No settings file: the program starts signed out, at the gate.
  qel_test::StartedProgram program({.data = data.path(),
                                    .service = &fake,
                                    .service_host = "localhost",
                                    .chat_port = fake.endpoints().chat_port,
                                    .proxy_allow = "localhost",
                                    .script = script,
                                    .shot_dir = data.path(),
                                    .snapshot_when_playing = playing_shot,
                                    .play_seconds = 3,
                                    .close = true});
  ASSERT_TRUE(program.started()) << program.error();

  // The fake confirms the code once the window has shown it, as the viewer's browser would.
  const fs::path boot_log = data.path() / "PlivonChat" / "qel-boot.log";
  bool approved = false;
  bool welcomed = false;
  bool joined = false;
  const auto deadline = std::chrono::steady_clock::now() + 150s;
  while (std::chrono::steady_clock::now() < deadline && program.running()) {
    const std::string log = read_file(boot_log);
    if (!approved && has_line(log, "js log: test: code shown " + code) && has_line(log, "test: shot gate-code saved")) {
      approved = fake.control("POST", "oauth/approve", {{"user_code", code}}).value("ok", false);
    }
    // Signed in, the chat logs in with the token and joins once the server has welcomed it.
    if (!joined) {
      for (const auto& c : fake.control("GET", "chat/connections")) {
        bool logged_in = false;
        for (const auto& l : c["lines"]) {
          logged_in |= l == "PASS oauth:" + token;
          joined |= l == "JOIN #" + login;
        }
        if (logged_in && !welcomed && c.value("open", false)) {
          fake.control("POST", "chat/send", {{"lines", {":tmi.test 001 " + login + " :Welcome, GLHF!"}},
                                             {"conn", c["id"]}});
          welcomed = true;
        }
      }
    }
    std::this_thread::sleep_for(100ms);  // polling the program and the fake, bounded by the deadline
  }
  const int exit_code = program.exit_code().value_or(-1);
  program.end();
  for (const auto& [from, to] : {std::pair{gate_shot, "sign-in-gate-code.png"}, {follows_shot, "sign-in-follows.png"},
                                 {playing_shot, "sign-in-playing.png"}, {data.path() / "out.log", "sign-in.log"}}) {
    std::error_code ignored;
    fs::copy_file(from, artifacts / to, fs::copy_options::overwrite_existing, ignored);
  }
  const std::string log = read_file(boot_log);
  ASSERT_EQ(exit_code, 0) << log << read_file(data.path() / "out.log");

  // The button started the device-code sign-in at the OAuth host, and the code reached the window.
  EXPECT_TRUE(has_line(log, "js log: test: gate button clicked")) << log;
  EXPECT_TRUE(has_line(log, "test: worker got AuthStart")) << log;
  EXPECT_FALSE(fake.requests("/oauth2/device").empty());
  EXPECT_TRUE(approved) << log;
  const auto devices = fake.control("GET", "oauth/devices");
  ASSERT_EQ(devices.size(), 1u) << devices.dump();
  EXPECT_TRUE(devices[0].value("consumed", false)) << devices.dump();

  // Signed in, the page left the gate for the followed list and opened the live channel from it.
  EXPECT_TRUE(has_line(log, "test: shot follows saved")) << log;
  EXPECT_TRUE(has_line(log, "js log: test: gate gone=true clicking XSignChan")) << log;
  EXPECT_TRUE(has_line(log, "test: worker got Connect")) << log;
  EXPECT_TRUE(joined) << fake.control("GET", "chat/connections").dump() << log;
  EXPECT_TRUE(has_line(log, "test: playing snapshot saved")) << log;
  for (const auto& l : qel_test::lines_of(log)) {
    EXPECT_EQ(l.rfind("js error", 0), std::string::npos) << l;
    EXPECT_EQ(l.find("gave up"), std::string::npos) << l;
  }

  // The token was kept for the next start, sealed rather than in the clear.
  const std::string settings = read_file(data.path() / "PlivonChat" / "config.json");
  EXPECT_NE(settings.find("\"tvToken\""), std::string::npos) << settings;
  EXPECT_EQ(settings.find(token), std::string::npos) << settings;
  EXPECT_NE(settings.find("\"username\": \"" + login + "\""), std::string::npos) << settings;
}

}  // namespace
