// The whole program (its test build) in a real window under Xvfb.
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <cairo.h>
#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "live_channel.hpp"
#include "paths.hpp"
#include "program_run.hpp"

namespace {

using qel_test::lines_of;
using qel_test::playing_times;
using qel_test::read_file;
using qel_test::run_program;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Program, StartsServesItsPageAndTheReadyCommandReachesTheWorker) {
  qel_test::TempDir data;
  const fs::path artifacts = qel_test::binary_dir() / "tests" / "artifacts";
  fs::create_directories(artifacts);
  const fs::path shot = data.path() / "shell-window.png";
  // A boot log of earlier starts, past 1 MiB: this start moves it aside and begins a new one.
  const fs::path boot_log = data.path() / "PlivonChat" / "qel-boot.log";
  fs::create_directories(boot_log.parent_path());
  std::string earlier;
  while (earlier.size() < 1536 * 1024) earlier += "2026-12-01T10:00:00.000Z [1] an earlier start's line\n";
  std::ofstream(boot_log, std::ios::binary) << earlier;

  auto o = run_program({.data = data.path(), .snapshot = shot, .close = true, .echo = true});
  // Kept for people: the window as the test saw it, and what the program printed.
  std::error_code ignored;
  fs::copy_file(shot, artifacts / "shell-window.png", fs::copy_options::overwrite_existing, ignored);
  fs::copy_file(data.path() / "out.log", artifacts / "shell-window.log", fs::copy_options::overwrite_existing, ignored);
  ASSERT_EQ(o.exit_code, 0) << o.output;

  // (Compared as a whole: the texts are 1.5 MiB, too long for a failure message.)
  EXPECT_TRUE(read_file(boot_log.string() + ".1") == earlier) << "the earlier log was not moved aside";
  // Every line of the new log says when and which process wrote it.
  const std::string raw = read_file(boot_log);
  const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[(\d+)\] .*)");
  std::set<std::string> pids;
  std::istringstream raw_lines(raw);
  for (std::string l; std::getline(raw_lines, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, stamped)) << l.substr(0, 200);
    pids.insert(m[1].str());
  }
  EXPECT_EQ(pids.size(), 1u) << "one process wrote the log";
  const auto log = lines_of(raw);
  ASSERT_GE(log.size(), 14u) << o.output;
  const std::string cfg = (data.path() / "PlivonChat" / "config.json").string();
  const std::vector<std::string> head(log.begin(), log.begin() + 6);
  EXPECT_EQ(head, (std::vector<std::string>{"main start", "run()", "embedded_spa loaded 2 files",
                                            "wwwroot embedded",
                                            "config loaded authed=false user= path=" + cfg,
                                            "window visible=true"}));
  // The worker's two lines and the web view's come from two threads: only their own order holds.
  auto pos = [&](const std::string& line) {
    return std::find(log.begin(), log.end(), line) - log.begin();
  };
  const auto n = static_cast<long>(log.size());
  std::string port;
  long proxy_line = n;
  for (long i = 6; i < n; ++i) {
    std::smatch m;
    const auto& l = log[static_cast<std::size_t>(i)];
    if (std::regex_match(l, m, std::regex(R"(proxy http://127\.0\.0\.1:(\d+))"))) {
      port = m[1].str();
      proxy_line = i;
      break;
    }
  }
  ASSERT_FALSE(port.empty()) << o.output;
  const std::string url = "http://127.0.0.1:" + port + "/index.html";
  EXPECT_LT(proxy_line, pos("nav sent"));
  EXPECT_LT(pos("nav sent"), n);
  EXPECT_LT(pos("building webview with initial url: " + url), pos("webview built"));
  EXPECT_LT(pos("webview built"), pos("event_loop load_url(" + url + ")"));
  EXPECT_LT(pos("event_loop load_url(" + url + ")"), pos("webview.load_url result: ok"));
  EXPECT_LT(pos("webview.load_url result: ok"), pos("test: worker got Ready"));
  EXPECT_LT(pos("test: worker got Ready"), pos("test: snapshot saved"));
  EXPECT_LT(pos("test: snapshot saved"), n);
  // Scripts posted from the worker's thread ran in the page, in order, and their commands came
  // back through the navigation hook.
  EXPECT_LT(pos("test: worker got Ready"), pos("js log: echo 1"));
  EXPECT_LT(pos("js log: echo 1"), pos("js log: echo 2"));
  EXPECT_LT(pos("js log: echo 2"), pos("js log: echo 3"));
  EXPECT_LT(pos("js log: echo 3"), n);
  for (const auto& l : log) EXPECT_EQ(l.rfind("js error", 0), std::string::npos) << l;

  // Standard error carries the same lines with the prefix.
  EXPECT_NE(o.output.find("[qel] main start\n[qel] run()\n"), std::string::npos);

  const std::string png = read_file(shot);
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 420u);  // the window's logical inner size
  EXPECT_EQ(be32(20), 800u);
}

TEST(Program, BrokenSettingsFileEndsWithCodeOne) {
  qel_test::TempDir data;
  fs::create_directories(data.path() / "PlivonChat");
  std::ofstream(data.path() / "PlivonChat" / "config.json") << "{\"twitch\": null}";
  auto o = run_program({.data = data.path(), .xvfb = false, .user_renderer = true}, 30s);
  EXPECT_EQ(o.exit_code, 1) << o.output;
  const auto lines = lines_of(o.output);
  ASSERT_GE(lines.size(), 2u) << o.output;
  const std::string last = lines.back();
  // The line says which file is broken, how, and what to do.
  const std::string file = (data.path() / "PlivonChat" / "config.json").string();
  EXPECT_EQ(last.rfind("settings file " + file + " cannot be read: json: ", 0), 0u) << o.output;
  EXPECT_NE(last.find("fix it or remove it"), std::string::npos) << o.output;
  EXPECT_NE(read_file(data.path() / "PlivonChat" / "qel-boot.log").find("run err: " + last + "\n"),
            std::string::npos);
  EXPECT_EQ(lines[lines.size() - 2], "[qel] run err: " + last);
  EXPECT_EQ(o.output.find("window visible"), std::string::npos);
}

TEST(Program, ServerThatCannotBindEndsWithCodeOneAtOnce) {
  qel_test::TempDir data;
  auto o = run_program({.data = data.path(), .bind_address = "not-an-address"}, 60s);
  EXPECT_EQ(o.exit_code, 1) << o.output;
  EXPECT_NE(o.output.find("proxy: could not resolve to any address\n"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("[qel] run err: channel is empty and sending half is closed\n"
                          "channel is empty and sending half is closed\n"),
            std::string::npos)
      << o.output;
  EXPECT_EQ(o.output.find("building webview"), std::string::npos);
}

}  // namespace

namespace {

TEST(Program, OpeningAChannelFromThePageJoinsItsChatAtTheService) {
  qel_test::FakeService fake;
  qel_test::TempDir data;
  qel_test::StartedProgram program(
      {.data = data.path(), .service = &fake, .chat_port = fake.endpoints().chat_port, .connect = "SomeChannel"});
  ASSERT_TRUE(program.started()) << program.error();
  bool joined = false;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!joined && std::chrono::steady_clock::now() < deadline) {
    for (const auto& c : fake.control("GET", "chat/connections")) {
      for (const auto& l : c["lines"]) joined |= l == "JOIN #somechannel";
    }
    if (!joined) std::this_thread::sleep_for(100ms);  // polling the fake, bounded by the deadline
  }
  program.end();
  EXPECT_TRUE(joined) << read_file(data.path() / "out.log");
  const std::string log = read_file(data.path() / "PlivonChat" / "qel-boot.log");
  EXPECT_NE(log.find("test: worker got Connect"), std::string::npos) << log;
}

}  // namespace

namespace {

// Share of the pixels in the top `rows` rows of a PNG that `pick` accepts; -1 when the file
// cannot be read.
template <class Pick>
double pixel_share(const fs::path& png, int rows, Pick pick) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return -1;
  }
  cairo_surface_flush(s);
  const int w = cairo_image_surface_get_width(s);
  const int h = std::min(rows, cairo_image_surface_get_height(s));
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  long hits = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint32_t px = 0;
      std::memcpy(&px, data + y * stride + x * 4, 4);  // native-endian ARGB
      hits += pick(static_cast<int>((px >> 16) & 0xff), static_cast<int>((px >> 8) & 0xff),
                   static_cast<int>(px & 0xff))
                  ? 1
                  : 0;
    }
  }
  cairo_surface_destroy(s);
  return w > 0 && h > 0 ? static_cast<double>(hits) / (static_cast<double>(w) * h) : 0;
}

TEST(Program, ALiveChannelPlaysInTheWindowThroughTheProxyWithoutItsAdvertisingBreak) {
  qel_test::FakeService fake;
  qel_test::TempDir data;
  const fs::path artifacts = qel_test::binary_dir() / "tests" / "artifacts";
  fs::create_directories(artifacts);

  // A live stream of 2 s segments in a sliding window of six that starts moving when the player
  // first asks for it, with a two-segment advertising break after the fourth programme segment,
  // at the end of the first window: playing for 16 s crosses the cut and sees the break slide
  // out of the window, where the entries' numbers must not move.
  const auto stream = fake.control("POST", "hls/stream",
                                   {{"name", "xplay"}, {"live", 16}, {"ads", 2}, {"ad_after", 4}, {"window", 6},
                                    {"clock_from_first_request", true}});
  ASSERT_EQ(stream["ads"].size(), 2u) << stream.dump();
  const std::string login = "xplaychan";
  qel_test::serve_followed_live_channel(
      fake, {"4242", login, "XplayChan", "Test pattern", stream["media"].get<std::string>()});

  // Signed in with a plain token, as a settings file written by hand reads.
  fs::create_directories(data.path() / "PlivonChat");
  std::ofstream(data.path() / "PlivonChat" / "config.json")
      << R"({"twitch": {"clientId": "cid", "oauthToken": "tok-xplay", "username": "viewer", "tvToken": ""}})";

  const fs::path shot = data.path() / "playing.png";
  auto o = run_program({.data = data.path(),
                        .service = &fake,
                        .service_host = "localhost",
                        .chat_port = fake.endpoints().chat_port,
                        .proxy_allow = "localhost",
                        .connect = login,
                        .snapshot_when_playing = shot,
                        .play_seconds = 16,
                        .close = true},
                       120s);
  std::error_code ignored;
  fs::copy_file(shot, artifacts / "program-playing.png", fs::copy_options::overwrite_existing, ignored);
  fs::copy_file(data.path() / "out.log", artifacts / "program-playing.log", fs::copy_options::overwrite_existing,
                ignored);
  const std::string log = read_file(data.path() / "PlivonChat" / "qel-boot.log");
  ASSERT_EQ(o.exit_code, 0) << log << o.output;
  EXPECT_NE(log.find("test: playing snapshot saved"), std::string::npos) << log;
  for (const auto& l : lines_of(log)) EXPECT_EQ(l.rfind("js error", 0), std::string::npos) << l;

  // The monitor found the channel live and asked for its playlist with a fresh token.
  const auto usher = fake.requests("/api/channel/hls/" + login + ".m3u8");
  ASSERT_FALSE(usher.empty()) << log;
  EXPECT_NE(usher.front().query.find("sig=5ig&token="), std::string::npos) << usher.front().query;

  // The page's video advanced steadily, past the cut break.
  const auto times = playing_times(log);
  ASSERT_GE(times.size(), 4u) << log;
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << log;
  EXPECT_GE(times.back(), 4.5) << log;
  EXPECT_NE(log.find("shown=true"), std::string::npos) << log;

  // The player crossed the cut without stumbling: the programme segments on both sides of the
  // break came through the proxy, no advertising segment was ever asked for upstream, and the
  // player never took the playlists for a broken stream.
  for (int i : {3, 4}) {
    EXPECT_FALSE(fake.requests("/hls/xplay/live/" + std::to_string(i) + ".ts").empty()) << i << "\n" << log;
  }
  for (const auto& ad : stream["ads"]) {
    const std::string url = ad.get<std::string>();
    const std::string path = url.substr(url.find("/hls/"));
    EXPECT_TRUE(fake.requests(path).empty()) << path;
  }
  for (const auto& r : fake.requests()) EXPECT_EQ(r.path.find("/break/"), std::string::npos) << r.target;
  for (const auto& l : lines_of(log)) {
    EXPECT_EQ(l.find("FATAL"), std::string::npos) << l;
    EXPECT_EQ(l.find("hls recover"), std::string::npos) << l;
  }

  // The picture shows the programme's colour bars, not the loading cover nor the break's plain
  // red: yellow and cyan bars fill a good part of the player at the top of the window.
  const double yellow = pixel_share(shot, 230, [](int r, int g, int b) { return r > 170 && g > 170 && b < 90; });
  const double cyan = pixel_share(shot, 230, [](int r, int g, int b) { return r < 90 && g > 170 && b > 170; });
  EXPECT_GT(yellow, 0.03) << "yellow share " << yellow;
  EXPECT_GT(cyan, 0.03) << "cyan share " << cyan;
}

}  // namespace
