// The whole program under Xvfb on a live channel whose advertising breaks the proxy cuts out:
// the picture has to move on past each cut break in the program's own web view, where a break
// can leave the media pipeline taking appends that store nothing while the element waits at the
// cut (a browser test of the same page sees none of it). One start watches three breaks of one
// stream, one after the other: a pause that spans a break, then play; the fake's break put
// between programme segments, watched through; a break that takes the place of programme
// segments as the service makes them (the programme's time jumps on by the break's length),
// watched through. A page script (ad_break_drive.js) watches the element and says of each break
// whether the picture moved on; bench/program/ad_break.mjs measures the same breaks one by one.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "fake_service.hpp"
#include "live_channel.hpp"
#include "paths.hpp"
#include "program_run.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using qel_test::lines_of;
using qel_test::read_file;

struct BreakCase {
  const char* name;
  int after;     // programme segments from the stream's start before the break
  int ads;       // advertising entries of 2 s
  bool replace;  // in the place of programme segments, as the service's breaks are
  int pause_s;   // the viewer pauses 2 s before the break and plays this long after, 0: no pause
};

// Spaced so that each case's watch (from its break's start to 9 s after its end, or after the
// play) is over before the next break comes into the playlist. The pause comes first: a picture
// frozen at an earlier break would be moved on by the seek of the viewer's play, whatever the
// break did; its break comes 6 s into the stream, so that the viewer's pause 2 s before it
// finds the video playing even when a busy machine is slow to show the first picture. The
// pause is the shortest that spans its break and froze the picture for good before the mend
// (7 s over a 4 s break; 5 s over a 2 s break did not).
constexpr BreakCase kCases[] = {
    {"paused", 8, 2, true, 7},
    {"inserted", 15, 3, false, 0},
    {"stitched", 20, 3, true, 0},
};
constexpr int kBackSeconds = 6;  // the picture moves again within this long of the break's end
constexpr int kHoldSeconds = 3;  // ... and then goes on moving for this long

TEST(AdBreakProgram, ThePictureMovesOnPastCutBreaksWatchedThroughAndPausedOver) {
  qel_test::FakeService fake;
  qel_test::TempDir data;
  const fs::path artifacts = qel_test::binary_dir() / "tests" / "artifacts";
  fs::create_directories(artifacts);

  json breaks = json::array();
  for (const auto& c : kCases) breaks.push_back({{"after", c.after}, {"ads", c.ads}, {"replace", c.replace}});
  // A live window of six 2 s entries that starts moving when the player first asks for it.
  const auto stream = fake.control("POST", "hls/stream", {{"name", "adcut"}, {"live", 40}, {"breaks", breaks}, {"window", 6},
                                                          {"clock_from_first_request", true}});
  ASSERT_EQ(stream["breaks"].size(), std::size(kCases)) << stream.dump();
  const std::string login = "adcutchan";
  qel_test::serve_followed_live_channel(fake, {"4242", login, "AdCutChan", "Breaks", stream["media"].get<std::string>()});
  fs::create_directories(data.path() / "PlivonChat");
  std::ofstream(data.path() / "PlivonChat" / "config.json")
      << R"({"twitch": {"clientId": "cid", "oauthToken": "tok-adcut", "username": "viewer", "tvToken": ""}})";

  json cases = json::array();
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const auto& listed = stream["breaks"][i]["listed_ms"];
    cases.push_back({{"name", kCases[i].name}, {"start_ms", listed[0]}, {"end_ms", listed[1]}, {"pause_s", kCases[i].pause_s}});
  }
  const fs::path script = data.path() / "ad_break.js";
  std::ofstream(script) << "window.qelAdBreak = " << json{{"cases", cases}, {"back_s", kBackSeconds}, {"hold_s", kHoldSeconds}}.dump()
                        << ";\n"
                        << read_file(qel_test::source_dir() / "tests" / "program" / "ad_break_drive.js");

  qel_test::StartedProgram program({.data = data.path(),
                                    .service = &fake,
                                    .service_host = "localhost",
                                    .chat_port = fake.endpoints().chat_port,
                                    .proxy_allow = "localhost",
                                    .connect = login,
                                    .script = script});
  ASSERT_TRUE(program.started()) << program.error();
  const fs::path boot_log = data.path() / "PlivonChat" / "qel-boot.log";
  // The last break's watch ends some 50 s after the stream's clock started; the start and the
  // page's first request come before that clock.
  const auto last_end_s = stream["breaks"].back()["listed_ms"][1].get<int>() / 1000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(last_end_s + kBackSeconds + kHoldSeconds + 45);
  std::string log;
  while (std::chrono::steady_clock::now() < deadline && program.running()) {
    log = read_file(boot_log);
    if (log.find("js log: test: cases done") != std::string::npos ||
        log.find("js log: test: cases failed") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(200ms);  // polling the log, bounded by the deadline
  }
  const bool exited_by_itself = !program.running();
  program.end();
  log = read_file(boot_log);
  std::error_code ignored;
  fs::copy_file(boot_log, artifacts / "ad-break-boot.log", fs::copy_options::overwrite_existing, ignored);
  ASSERT_FALSE(exited_by_itself) << log;

  // Each break: the page's verdict, with the longest time without a new frame and the
  // element's state when the watch ended.
  for (const auto& c : kCases) {
    const std::string prefix = std::string("js log: test: case ") + c.name + " ";
    std::string verdict;
    for (const auto& l : lines_of(log)) {
      if (l.rfind(prefix, 0) != 0) continue;
      const std::string rest = l.substr(prefix.size());
      if (rest.rfind("held:", 0) == 0 || rest.rfind("frozen:", 0) == 0) verdict = rest;
    }
    EXPECT_EQ(verdict.rfind("held:", 0), 0u) << c.name << ": " << (verdict.empty() ? "no verdict" : verdict);
  }
  EXPECT_NE(log.find("js log: test: cases done"), std::string::npos) << log;

  // The breaks were cut out: no advertising segment was asked for upstream, and the programme
  // after each break came through the proxy.
  for (const auto& ad : stream["ads"]) {
    const std::string url = ad.get<std::string>();
    EXPECT_TRUE(fake.requests(url.substr(url.find("/hls/"))).empty()) << url;
  }
  for (const auto& b : stream["breaks"]) {
    const std::string path = "/hls/adcut/live/" + std::to_string(b["resume"].get<int>()) + ".ts";
    EXPECT_FALSE(fake.requests(path).empty()) << path;
  }
  for (const auto& l : lines_of(log)) EXPECT_EQ(l.rfind("js error", 0), std::string::npos) << l;
}

}  // namespace
