#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "boot_log.hpp"
#include "paths.hpp"
#include "program_run.hpp"
#include "qel_app/page/bridge.hpp"
#include "qel_app/page/ui_event.hpp"
#include "qel_app/probe.hpp"
#include "qel_app/base/boot_log.hpp"
#include "qel_core/text.hpp"

namespace {

using qel_test::read_file;

using qel_app::UiEvent;
using qel_app::ui::Dispatch;
using qel_app::ui::Navigate;
using qel_app::ui::Script;

struct RecordingHost final : qel_app::WebViewHost {
  std::vector<std::string> calls;
  std::string refuse;  // when set, load_url fails with this text
  std::string load_url(const std::string& url) override {
    calls.push_back("load " + url);
    return refuse;
  }
  void evaluate_script(const std::string& script) override { calls.push_back("eval " + script); }
};

// A navigation loads its URL, whatever it holds; a script of either kind is evaluated, even one
// that reads like the old in-band "NAV:" tag.
TEST(HandleUiEvent, NavigationLoadsScriptsAreEvaluated) {
  qel_test::TempDir dir;
  qel_test::ScopedEnv local("LOCALAPPDATA", dir.path().c_str());
  RecordingHost host;
  const std::vector<UiEvent> events{
      Navigate{"http://127.0.0.1:1/index.html"},
      Navigate{""},
      Script{"NAV:http://x/"},
      Script{""},
      Dispatch{"window.__qel&&window.__qel.dispatch(\"a\",{})"},
  };
  for (const auto& ev : events) qel_app::handle_ui_event(ev, host);
  host.refuse = "bad uri";
  qel_app::handle_ui_event(Navigate{"%%%"}, host);
  EXPECT_EQ(host.calls, (std::vector<std::string>{
                            "load http://127.0.0.1:1/index.html",
                            "load ",
                            "eval NAV:http://x/",
                            "eval ",
                            "eval window.__qel&&window.__qel.dispatch(\"a\",{})",
                            "load %%%",
                        }));
  EXPECT_EQ(qel_test::log_messages(read_file(dir.path() / "PlivonChat" / "qel-boot.log")),
            "event_loop load_url(http://127.0.0.1:1/index.html)\n"
            "webview.load_url result: ok\n"
            "event_loop load_url()\n"
            "webview.load_url result: ok\n"
            "event_loop load_url(%%%)\n"
            "webview.load_url result: error: bad uri\n");
}

// A burst of page events (a busy chat sends one per line) reaches the page as one evaluation,
// in order; a navigation or any other script ends the run and keeps its own place.
TEST(HandleUiEvents, ConsecutivePageEventsBecomeOneEvaluation) {
  qel_test::TempDir dir;
  qel_test::ScopedEnv local("LOCALAPPDATA", dir.path().c_str());
  RecordingHost host;
  const std::string a = qel_app::dispatch_js("chat", nlohmann::json::array({{{"id", "1"}}}));
  const std::string b = qel_app::dispatch_js("chat", nlohmann::json::array({{{"id", "2"}}}));
  const std::string c = qel_app::dispatch_js("connection", {{"connected", true}});
  // A script that looks like a dispatch is still a script of its own: only the message's kind
  // decides what may be joined.
  std::deque<UiEvent> batch{Dispatch{a}, Dispatch{b}, Dispatch{c}, Navigate{"http://127.0.0.1:1/index.html"},
                            Dispatch{a}, Script{"document.title='x'"}, Script{a}, Dispatch{b}, Dispatch{c}};
  qel_app::handle_ui_events(batch, host);
  EXPECT_EQ(host.calls, (std::vector<std::string>{
                            "eval " + a + ";" + b + ";" + c,
                            "load http://127.0.0.1:1/index.html",
                            "eval " + a,
                            "eval document.title='x'",
                            "eval " + a,
                            "eval " + b + ";" + c,
                        }));
  host.calls.clear();
  qel_app::handle_ui_events({}, host);
  EXPECT_TRUE(host.calls.empty());
}

// Each line says when (UTC, to the millisecond) and which process wrote it, so that a log of
// two instances at once can be told apart; standard error keeps the short "[qel] " form.
TEST(BootLog, LinesCarryTimeAndProcessIdAndSurviveAnUnwritableFolder) {
  qel_test::TempDir dir;
  {
    qel_test::ScopedEnv local("LOCALAPPDATA", dir.path().c_str());
    const auto before = std::chrono::system_clock::now();
    testing::internal::CaptureStderr();
    qel_app::boot_log("one");
    qel_app::boot_log("two");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[qel] one\n[qel] two\n");
    const auto after = std::chrono::system_clock::now();
    const std::string raw = read_file(dir.path() / "PlivonChat" / "qel-boot.log");
    EXPECT_EQ(qel_test::log_messages(raw), "one\ntwo\n");

    const std::regex line(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z \[(\d+)\] (one|two))");
    std::istringstream in(raw);
    int lines = 0;
    for (std::string l; std::getline(in, l); ++lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line)) << l;
      EXPECT_EQ(m[8].str(), std::to_string(::getpid()));
      std::tm tm{};
      tm.tm_year = std::stoi(m[1].str()) - 1900;
      tm.tm_mon = std::stoi(m[2].str()) - 1;
      tm.tm_mday = std::stoi(m[3].str());
      tm.tm_hour = std::stoi(m[4].str());
      tm.tm_min = std::stoi(m[5].str());
      tm.tm_sec = std::stoi(m[6].str());
      const auto at = std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(std::stoi(m[7].str()));
      EXPECT_GE(at, std::chrono::floor<std::chrono::milliseconds>(before)) << l;
      EXPECT_LE(at, after) << l;
    }
    EXPECT_EQ(lines, 2);
  }
  // A data folder that is a file: the line still goes to standard error and nothing breaks.
  const auto blocker = dir.path() / "blocked";
  std::ofstream(blocker) << "x";
  qel_test::ScopedEnv local("LOCALAPPDATA", blocker.c_str());
  testing::internal::CaptureStderr();
  qel_app::boot_log("three");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[qel] three\n");
}

// A value of any size (a 10 MB user name in the settings, a service's whole answer) costs the
// log one line of a few KB, cut where a character ends, with a mark that says it was cut.
TEST(BootLog, LongLinesAreCutWithAMark) {
  qel_test::TempDir dir;
  qel_test::ScopedEnv local("LOCALAPPDATA", dir.path().c_str());
  const std::string huge = "config loaded authed=false user=" + std::string(10 * 1024 * 1024, 'u');
  // "€" is three bytes and the limit no multiple of three: the cut must not split one.
  std::string accents;
  for (int i = 0; i < 5000; ++i) accents += "\xE2\x82\xAC";
  testing::internal::CaptureStderr();
  qel_app::boot_log(huge);
  qel_app::boot_log(accents);
  qel_app::boot_log(std::string(4000, 'k'));
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string raw = read_file(dir.path() / "PlivonChat" / "qel-boot.log");
  EXPECT_LT(raw.size(), 16u * 1024) << "the log grew by " << raw.size() << " bytes";
  EXPECT_LT(err.size(), 16u * 1024);

  const auto lines = qel_test::lines_of(raw);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("config loaded authed=false user=uuu", 0), 0u);
  const std::string mark = " [cut: " + std::to_string(huge.size()) + " bytes in all]";
  EXPECT_TRUE(lines[0].ends_with(mark)) << lines[0].substr(lines[0].size() - 60);
  EXPECT_LE(lines[0].size(), 4096u + mark.size());
  EXPECT_GE(lines[0].size(), 2048u);
  EXPECT_TRUE(lines[1].ends_with(" [cut: 15000 bytes in all]"));
  EXPECT_TRUE(qel_core::text::is_valid_utf8(lines[1])) << "a character was split";
  EXPECT_EQ(lines[2], std::string(4000, 'k')) << "a line within the limit stays whole";
  EXPECT_NE(err.find("[qel] config loaded authed=false user=uuu"), std::string::npos);
  EXPECT_NE(err.find(mark + "\n"), std::string::npos);
}

// Past 1 MiB the log is moved aside to qel-boot.log.1 (replacing an older one) and a new one
// begins; a smaller log goes on growing.
TEST(BootLog, LargeLogIsMovedAsideAndSmallOneKept) {
  qel_test::TempDir dir;
  const auto log = dir.path() / "qel-boot.log";
  const auto old = dir.path() / "qel-boot.log.1";
  const std::string big(1536 * 1024, 'x');
  std::ofstream(log, std::ios::binary) << big;
  std::ofstream(old, std::ios::binary) << "older";
  qel_app::rotate_boot_log(log);
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_EQ(read_file(old), big);

  const std::string small(1024 * 1024, 's');  // exactly 1 MiB: not past it
  std::ofstream(log, std::ios::binary) << small;
  qel_app::rotate_boot_log(log);
  EXPECT_EQ(read_file(log), small);
  EXPECT_EQ(read_file(old), big);

  // No log at all: nothing to do, nothing made.
  std::filesystem::remove(log);
  qel_app::rotate_boot_log(log);
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_EQ(read_file(old), big);
}

TEST(UiProxy, SendWithoutLoopIsDropped) {
  qel_app::UiProxy none;
  EXPECT_FALSE(qel_app::ProbeScripts(none).run("x"));
}

}  // namespace
