// The first seconds of a start, in the program's real window under Xvfb: what the screen shows
// before the page has drawn, what a signed-in viewer sees first, a start that loses the page's
// "ready" or its web process, and what the page keeps from one start to the next.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "boot_log.hpp"
#include "fake_service.hpp"
#include "paths.hpp"
#include "program_run.hpp"

namespace {

using qel_test::lines_of;
using qel_test::read_file;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Rgb = std::array<int, 3>;

// The page's background as its palette defines it.
Rgb page_background() {
  const std::string css = read_file(qel_test::source_dir() / "web" / "src" / "styles.css");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(css, m, std::regex(R"(--bg:\s*#([0-9a-fA-F]{6}))"))) << "no --bg in the palette";
  const std::string hex = m.size() > 1 ? m[1].str() : "000000";
  return {std::stoi(hex.substr(0, 2), nullptr, 16), std::stoi(hex.substr(2, 2), nullptr, 16),
          std::stoi(hex.substr(4, 2), nullptr, 16)};
}

// The X server's screen as Xvfb keeps it in a file (-fbdir): an XWD image, read in place.
class ScreenFile {
public:
  explicit ScreenFile(fs::path file) : file_(std::move(file)) {}
  ~ScreenFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The colour of the square [x, x + n) x [y, y + n) when all its pixels are (nearly) one
  // colour; nothing while the screen is not there yet, is still the X server's bare black, or
  // the square holds several colours (the bare root's weave, a picture being drawn).
  std::optional<Rgb> plain_square(int x, int y, int n) {
    if (!open()) return std::nullopt;
    Rgb lo{255, 255, 255}, hi{0, 0, 0};
    std::vector<unsigned char> row(static_cast<std::size_t>(n) * 4);
    for (int r = y; r < y + n; ++r) {
      const off_t at = pixels_ + static_cast<off_t>(r) * line_ + static_cast<off_t>(x) * 4;
      if (::pread(fd_, row.data(), row.size(), at) != static_cast<ssize_t>(row.size())) return std::nullopt;
      for (int c = 0; c < n; ++c) {
        // 32 bits a pixel, least significant byte first: blue, green, red, unused.
        const Rgb px{row[c * 4 + 2], row[c * 4 + 1], row[c * 4]};
        for (int i = 0; i < 3; ++i) {
          lo[i] = std::min(lo[i], px[i]);
          hi[i] = std::max(hi[i], px[i]);
        }
      }
    }
    for (int i = 0; i < 3; ++i) {
      if (hi[i] - lo[i] > 6) return std::nullopt;
    }
    if (hi == Rgb{0, 0, 0}) return std::nullopt;
    return Rgb{(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
  }

  // How many pixels of the rectangle [x, x + w) x [y, y + h) are light (every channel above
  // 0xc0): on the page's dark background, text.
  int light_pixels(int x, int y, int w, int h) {
    if (!open()) return 0;
    int light = 0;
    std::vector<unsigned char> row(static_cast<std::size_t>(w) * 4);
    for (int r = y; r < y + h; ++r) {
      const off_t at = pixels_ + static_cast<off_t>(r) * line_ + static_cast<off_t>(x) * 4;
      if (::pread(fd_, row.data(), row.size(), at) != static_cast<ssize_t>(row.size())) return light;
      for (int c = 0; c < w; ++c) {
        light += row[c * 4] > 0xc0 && row[c * 4 + 1] > 0xc0 && row[c * 4 + 2] > 0xc0;
      }
    }
    return light;
  }

private:
  static std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  }

  bool open() {
    if (fd_ >= 0) return true;
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char head[100];
    if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) {
      ::close(fd);
      return false;
    }
    // XWD header: header size, ..., byte order (word 7), ..., bits per pixel (11), bytes per
    // line (12), ..., number of colours (19).
    const std::uint32_t header = be32(head), order = be32(head + 28), bpp = be32(head + 44);
    if (header == 0) {  // the file is there, its header not yet
      ::close(fd);
      return false;
    }
    EXPECT_EQ(bpp, 32u);
    EXPECT_EQ(order, 0u) << "least significant byte first";
    line_ = static_cast<off_t>(be32(head + 48));
    pixels_ = static_cast<off_t>(header + be32(head + 76) * 12);
    fd_ = fd;
    return true;
  }

  fs::path file_;
  int fd_ = -1;
  off_t line_ = 0;
  off_t pixels_ = 0;
};

bool near(const Rgb& a, const Rgb& b) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(a[i] - b[i]) > 3) return false;
  }
  return true;
}

std::string text(const Rgb& c) {
  return "rgb(" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " + std::to_string(c[2]) + ")";
}

// Waits until `what` stands `times` times in the program's boot log, while the program runs.
bool wait_log(const fs::path& log, const std::string& what, qel_test::StartedProgram& program,
              std::chrono::seconds limit, std::size_t times = 1) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto there = [&] { return qel_test::count_of(read_file(log), what) >= times; };
  while (std::chrono::steady_clock::now() < deadline) {
    if (there()) return true;
    if (!program.running()) return there();
    std::this_thread::sleep_for(50ms);  // polling the log file, bounded by the deadline
  }
  return false;
}

// Kills the web view's page processes of the program; how many there were.
std::size_t kill_web_processes(const qel_test::StartedProgram& program) {
  const auto pids = program.web_processes();
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  return pids.size();
}

// A signed-in viewer who follows one channel, "alpha", offline.
void sign_in_with_one_follow(qel_test::FakeService& fake, const fs::path& data) {
  fake.route("GET", "/helix/users",
             {{"json", {{"data", {{{"id", "11"}, {"login", "viewer"}, {"display_name", "Viewer"}}}}}}});
  fake.route("GET", "/helix/channels/followed",
             {{"json", {{"data", {{{"broadcaster_id", "21"}, {"broadcaster_login", "alpha"}, {"broadcaster_name", "Alpha"}}}}}}});
  fake.route("GET", "/helix/streams", {{"json", {{"data", nlohmann::json::array()}}}});
  fs::create_directories(data / "PlivonChat");
  std::ofstream(data / "PlivonChat" / "config.json")
      << R"({"twitch": {"clientId": "cid", "oauthToken": "tok", "username": "viewer", "tvToken": ""}})";
}

// Run as a user runs the program (no WEBKIT_DISABLE_DMABUF_RENDERER): from the moment the X
// server's screen exists, every few milliseconds, a square near the window's top left corner
// (the window sits at the screen's origin, with no window manager). The first plain colour seen
// there is the window's first frame; no frame until the page has drawn may be a light one.
TEST(ProgramStart, TheWindowsFirstFrameIsThePagesBackground) {
  qel_test::TempDir data;
  const fs::path screens = data.path() / "screen";
  fs::create_directories(screens);
  const Rgb background = page_background();
  qel_test::StartedProgram program({.data = data.path(),
                                    .xvfb_args = "-fbdir " + screens.string(),
                                    .user_renderer = true,
                                    .snapshot = data.path() / "ready.png"});
  ASSERT_TRUE(program.started()) << program.error();
  const fs::path log = data.path() / "PlivonChat" / "qel-boot.log";
  ScreenFile screen(screens / "Xvfb_screen0");
  std::vector<Rgb> frames;  // each change of the square's plain colour, in order
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  std::optional<std::chrono::steady_clock::time_point> page_ready;
  while (std::chrono::steady_clock::now() < deadline && program.running()) {
    if (auto c = screen.plain_square(24, 24, 24); c && (frames.empty() || !near(frames.back(), *c))) {
      frames.push_back(*c);
    }
    // Once the page has said "ready" and its picture was taken, give it a moment to settle.
    if (!page_ready && read_file(log).find("test: snapshot saved") != std::string::npos) {
      page_ready = std::chrono::steady_clock::now();
    }
    if (page_ready && std::chrono::steady_clock::now() - *page_ready > 1500ms) break;
    std::this_thread::sleep_for(2ms);  // sampling the screen, bounded by the deadline
  }
  program.end();
  ASSERT_TRUE(page_ready) << read_file(data.path() / "out.log");
  ASSERT_FALSE(frames.empty()) << "the window never showed a plain colour";
  std::string seen;
  for (const auto& f : frames) seen += text(f) + " ";
  EXPECT_TRUE(near(frames.front(), background)) << "first frame " << text(frames.front()) << ", the page's "
                                                << text(background) << "; all: " << seen;
  for (const auto& f : frames) {
    EXPECT_FALSE(f[0] > 0xa0 && f[1] > 0xa0 && f[2] > 0xa0) << "a light frame: " << seen;
  }
}

// The page script that watches for the gate from the moment it runs (before the answer to
// "ready" is handled) until the followed list is on screen, and reports what it saw.
constexpr const char* kWatchGate = R"JS((async () => {
  const { log } = window.qelDrive
  let seen = !!document.querySelector('.gate-view')
  new MutationObserver(() => { if (document.querySelector('.gate-view')) seen = true }).observe(document, { childList: true, subtree: true })
  const end = Date.now() + 60000
  while (!document.querySelector('.follow-row') && Date.now() < end) await new Promise((r) => setTimeout(r, 20))
  log('gate seen=' + seen + ' rows=' + document.querySelectorAll('.follow-row').length)
})())JS";

TEST(ProgramStart, ASignedInStartNeverShowsTheGate) {
  qel_test::FakeService fake;
  qel_test::TempDir data;
  sign_in_with_one_follow(fake, data.path());
  const fs::path script = data.path() / "watch.js";
  std::ofstream(script) << kWatchGate;
  qel_test::StartedProgram program({.data = data.path(), .user_renderer = true, .service = &fake, .script = script});
  ASSERT_TRUE(program.started()) << program.error();
  const fs::path log = data.path() / "PlivonChat" / "qel-boot.log";
  const bool reported = wait_log(log, "js log: test: gate seen=", program, 90s);
  program.end();
  ASSERT_TRUE(reported) << read_file(log) << read_file(data.path() / "out.log");
  EXPECT_NE(read_file(log).find("js log: test: gate seen=false rows=1"), std::string::npos) << read_file(log);
}

// The page's "ready" lost on its way: the page asks again, and the signed-in viewer gets the
// lists, not a dark window.
TEST(ProgramStart, APageWhoseReadyWasLostAsksAgainAndShowsTheLists) {
  qel_test::FakeService fake;
  qel_test::TempDir data;
  sign_in_with_one_follow(fake, data.path());
  const fs::path script = data.path() / "watch.js";
  std::ofstream(script) << kWatchGate;
  qel_test::StartedProgram program(
      {.data = data.path(), .service = &fake, .script = script, .extra = {{"QEL_TEST_LOSE_READY", "1"}}});
  ASSERT_TRUE(program.started()) << program.error();
  const fs::path log = data.path() / "PlivonChat" / "qel-boot.log";
  const bool reported = wait_log(log, "js log: test: gate seen=", program, 30s);
  program.end();
  const std::string text = read_file(log);
  ASSERT_TRUE(reported) << text << read_file(data.path() / "out.log");
  EXPECT_EQ(qel_test::count_of(text, "test: ready 1 lost"), 1u) << text;
  EXPECT_NE(text.find("js log: start: no config 2000 ms after ready, asking again"), std::string::npos) << text;
  EXPECT_NE(text.find("js log: test: gate seen=false rows=1"), std::string::npos) << text;
}

// The web view's page process killed once the page is up: the shell says why and loads the page
// again, and the page says "ready" again; killed a second time, the shell gives up on the page.
TEST(ProgramStart, AKilledWebProcessIsReloadedOnceAndASecondKillIsSaidSo) {
  qel_test::TempDir data;
  qel_test::StartedProgram program({.data = data.path()});
  ASSERT_TRUE(program.started()) << program.error();
  const fs::path log = data.path() / "PlivonChat" / "qel-boot.log";
  const auto fail = [&] { return read_file(log) + read_file(data.path() / "out.log"); };
  ASSERT_TRUE(wait_log(log, "test: worker got Ready", program, 60s)) << fail();
  EXPECT_GE(kill_web_processes(program), 1u) << "no page process under the program";
  EXPECT_TRUE(wait_log(log, "web view: the web process crashed; loading the page again", program, 20s)) << fail();
  EXPECT_TRUE(wait_log(log, "test: worker got Ready", program, 30s, 2)) << fail();
  EXPECT_GE(kill_web_processes(program), 1u) << "no page process after the reload";
  EXPECT_TRUE(wait_log(log, "web view: the web process crashed again; showing the error text", program, 20s)) << fail();
  EXPECT_EQ(qel_test::count_of(read_file(log), "web view: "), 2u) << fail();
  const bool running = program.running();
  program.end();
  EXPECT_TRUE(running) << "the program ended with its web view";
}

// A web process that is slow to start after a crash (as on a busy machine, where the engine took
// 20 s to start one) is waited for as a first start is, not given up after one bound: the engine
// reports the reload begun at once, long before the new process can show the page. Here the new
// page process is held stopped for longer than a bound and shorter than three.
TEST(ProgramStart, AWebProcessSlowToStartAfterACrashIsWaitedFor) {
  qel_test::TempDir data;
  qel_test::StartedProgram program({.data = data.path(), .extra = {{"QEL_TEST_ALIVE_LIMIT_MS", "3000"}}});
  ASSERT_TRUE(program.started()) << program.error();
  const fs::path log = data.path() / "PlivonChat" / "qel-boot.log";
  const auto fail = [&] { return read_file(log) + read_file(data.path() / "out.log"); };
  ASSERT_TRUE(wait_log(log, "test: worker got Ready", program, 60s)) << fail();
  const auto killed = program.web_processes();
  ASSERT_GE(kill_web_processes(program), 1u) << "no page process under the program";
  // The first new page process is stopped as soon as it is there.
  pid_t held = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (held == 0 && std::chrono::steady_clock::now() < deadline) {
    for (pid_t p : program.web_processes()) {
      if (std::find(killed.begin(), killed.end(), p) == killed.end() && ::kill(p, SIGSTOP) == 0) held = p;
    }
    if (held == 0) std::this_thread::sleep_for(2ms);  // polling /proc for the new process, bounded
  }
  ASSERT_NE(held, 0) << "no new page process after the crash\n" << fail();
  std::this_thread::sleep_for(5s);  // longer than a bound (3 s), shorter than three
  ::kill(held, SIGCONT);
  EXPECT_TRUE(wait_log(log, "test: worker got Ready", program, 30s, 2)) << fail();
  EXPECT_EQ(qel_test::count_of(read_file(log), "showing the error text"), 0u) << fail();
  program.end();
}

// A page whose web process stops answering while a channel is open (here its script never
// ends; the media back end was seen to block the page's thread for good in the middle of a
// start's seek): the shell notices, ends the process and loads the page again, which says
// "ready" again and goes back into the channel. Once the page has answered for a while, a later
// failure is met with a reload again.
TEST(ProgramStart, APageThatStopsAnsweringIsLoadedAgainAndGoesBackIntoItsChannel) {
  qel_test::FakeService fake;
  qel_test::TempDir data;
  sign_in_with_one_follow(fake, data.path());
  const fs::path script = data.path() / "hang.js";
  // Once the channel's view is on screen, the page's thread is taken for good: once in the
  // window, as the page loaded again runs the script again and must come back.
  std::ofstream(script) << "if (!sessionStorage.getItem('hung')) {"
                           " const t = setInterval(() => { if (!document.querySelector('.channel-view')) return;"
                           " clearInterval(t); sessionStorage.setItem('hung', '1');"
                           " setTimeout(() => { for (;;) {} }, 200) }, 50) }";
  qel_test::StartedProgram program({.data = data.path(),
                                    .service = &fake,
                                    .connect = "alpha",
                                    .script = script,
                                    .extra = {{"QEL_TEST_ALIVE_LIMIT_MS", "3000"}}});
  ASSERT_TRUE(program.started()) << program.error();
  const fs::path log = data.path() / "PlivonChat" / "qel-boot.log";
  const auto fail = [&] { return read_file(log) + read_file(data.path() / "out.log"); };
  ASSERT_TRUE(wait_log(log, "test: worker got Connect", program, 60s)) << fail();
  EXPECT_TRUE(wait_log(log, "web view: the page stopped answering; loading the page again", program, 30s)) << fail();
  EXPECT_TRUE(wait_log(log, "js log: page loaded again: back into #alpha", program, 30s)) << fail();
  EXPECT_TRUE(wait_log(log, "test: worker got Connect", program, 10s, 2)) << fail();
  ASSERT_TRUE(wait_log(log, "web view: the page has been answering since it came back", program, 40s)) << fail();
  EXPECT_GE(kill_web_processes(program), 1u) << "no page process after the reload";
  EXPECT_TRUE(wait_log(log, "web view: the web process crashed; loading the page again", program, 20s)) << fail();
  EXPECT_TRUE(wait_log(log, "test: worker got Connect", program, 30s, 3)) << fail();
  EXPECT_EQ(qel_test::count_of(read_file(log), "showing the error text"), 0u) << fail();
  const bool running = program.running();
  program.end();
  EXPECT_TRUE(running) << "the program ended with its web view";
}

// A page that never says "ready" (every one lost, as when the engine loses the page's load):
// after the bound the shell loads the page again, and after the second bound the window says
// that it failed instead of staying dark.
TEST(ProgramStart, APageThatNeverSaysReadyIsReloadedOnceThenTheWindowSaysSo) {
  qel_test::TempDir data;
  const fs::path screens = data.path() / "screen";
  fs::create_directories(screens);
  qel_test::StartedProgram program({.data = data.path(),
                                    .xvfb_args = "-fbdir " + screens.string(),
                                    .extra = {{"QEL_TEST_LOSE_READY", "1000"}, {"QEL_TEST_ALIVE_LIMIT_MS", "3000"}}});
  ASSERT_TRUE(program.started()) << program.error();
  const fs::path log = data.path() / "PlivonChat" / "qel-boot.log";
  const auto fail = [&] { return read_file(log) + read_file(data.path() / "out.log"); };
  EXPECT_TRUE(wait_log(log, "web view: the page's load stopped moving, the page said nothing; loading the page again",
                       program, 30s))
      << fail();
  EXPECT_TRUE(wait_log(log, "web view: the page's load stopped moving, the page said nothing again; showing the error text",
                       program, 30s))
      << fail();
  // The page itself stays on its empty start all this while (its own error comes later): light
  // pixels in the window are the shell's error text.
  ScreenFile screen(screens / "Xvfb_screen0");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int light = 0;
  while (std::chrono::steady_clock::now() < deadline && (light = screen.light_pixels(0, 0, 420, 800)) < 200) {
    std::this_thread::sleep_for(50ms);  // polling the screen, bounded by the deadline
  }
  program.end();
  EXPECT_GE(light, 200) << "no text in the window";
  EXPECT_EQ(qel_test::count_of(read_file(log), "test: worker got Ready"), 0u) << fail();
}

// What the page keeps in its own storage (here the preferred quality, under the key the player
// reads) is there again after a restart: the page is served from the same origin. The window is
// closed as a viewer closes it, half a second after the choice at the quickest: closing ends the
// program at once, and a close 40 ms after the write (the picture's own pace) was seen to lose it
// on a busy machine, which is the test's haste, not a viewer's.
constexpr const char* kStoreQuality = R"JS((async () => {
  const { log, sleep, closeWindow } = window.qelDrive
  const before = localStorage.getItem('qel_preferred_quality')
  if (before === null) localStorage.setItem('qel_preferred_quality', '480p30')
  log('origin ' + location.origin + ' stored quality ' + before)
  await sleep(500)
  closeWindow()
})())JS";

TEST(ProgramStart, ThePageKeepsItsOriginAndStorageAcrossARestart) {
  qel_test::TempDir data;
  const fs::path script = data.path() / "store.js";
  std::ofstream(script) << kStoreQuality;
  const fs::path log = data.path() / "PlivonChat" / "qel-boot.log";
  std::vector<std::string> reports;
  for (int run = 0; run < 2; ++run) {
      qel_test::StartedProgram program({.data = data.path(),
                                        .output = data.path() / ("out" + std::to_string(run) + ".log"),
                                        .user_renderer = true,
                                        .script = script,
                                        .shot_dir = data.path()});
    ASSERT_TRUE(program.started()) << program.error();
    const auto n = static_cast<std::size_t>(run + 1);
    const bool reported = wait_log(log, "js log: test: origin ", program, 90s, n) &&
                          wait_log(log, "test: window closed by the page", program, 30s, n);
    // Closing the window ends the program at once.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool closed = false;
    while (!(closed = !program.running()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    program.end();  // what is left of its group, if anything
    ASSERT_TRUE(reported) << read_file(log);
    ASSERT_TRUE(closed) << "the program outlived its window\n" << read_file(log);
  }
  for (const auto& l : lines_of(read_file(log))) {
    if (l.rfind("js log: test: origin ", 0) == 0) reports.push_back(l);
  }
  ASSERT_EQ(reports.size(), 2u) << read_file(log);
  const std::regex line(R"(js log: test: origin (http://127\.0\.0\.1:\d+) stored quality (.*))");
  std::smatch first, second;
  ASSERT_TRUE(std::regex_match(reports[0], first, line)) << reports[0];
  ASSERT_TRUE(std::regex_match(reports[1], second, line)) << reports[1];
  EXPECT_EQ(first[2].str(), "null");
  EXPECT_EQ(second[1].str(), first[1].str()) << "the page's origin moved\n" << read_file(log);
  EXPECT_EQ(second[2].str(), "480p30") << "the stored quality was lost\n" << read_file(log);
}

}  // namespace
