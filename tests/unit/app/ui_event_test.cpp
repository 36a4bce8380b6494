#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "paths.hpp"
#include "qel_app/boot_log.hpp"
#include "qel_app/page/bridge.hpp"
#include "qel_app/page/ui_event.hpp"

namespace {

using qel_test::read_file;

using qel_app::UiEvent;

struct RecordingHost final : qel_app::WebViewHost {
  std::vector<std::string> calls;
  std::string refuse;  // when set, load_url fails with this text
  std::string load_url(const std::string& url) override {
    calls.push_back("load " + url);
    return refuse;
  }
  void evaluate_script(const std::string& script) override { calls.push_back("eval " + script); }
};

TEST(HandleUiEvent, NavLoadsEverythingElseIsAScript) {
  qel_test::TempDir dir;
  qel_test::ScopedEnv local("LOCALAPPDATA", dir.path().c_str());
  RecordingHost host;
  for (const char* t : {"NAV:http://127.0.0.1:1/index.html", "NAV:", "nav:http://x/", "NAV",
                        "", "window.__qel&&window.__qel.dispatch(\"a\",{})"}) {
    qel_app::handle_ui_event(UiEvent{t}, host);
  }
  host.refuse = "bad uri";
  qel_app::handle_ui_event(UiEvent{"NAV:%%%"}, host);
  EXPECT_EQ(host.calls, (std::vector<std::string>{
                            "load http://127.0.0.1:1/index.html",
                            "load ",
                            "eval nav:http://x/",
                            "eval NAV",
                            "eval ",
                            "eval window.__qel&&window.__qel.dispatch(\"a\",{})",
                            "load %%%",
                        }));
  EXPECT_EQ(read_file(dir.path() / "PlivonChat" / "qel-boot.log"),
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
  std::deque<UiEvent> batch{{a}, {b}, {c}, {"NAV:http://127.0.0.1:1/index.html"}, {a}, {"document.title='x'"}, {b}, {c}};
  qel_app::handle_ui_events(batch, host);
  EXPECT_EQ(host.calls, (std::vector<std::string>{
                            "eval " + a + ";" + b + ";" + c,
                            "load http://127.0.0.1:1/index.html",
                            "eval " + a,
                            "eval document.title='x'",
                            "eval " + b + ";" + c,
                        }));
  host.calls.clear();
  qel_app::handle_ui_events({}, host);
  EXPECT_TRUE(host.calls.empty());
}

TEST(BootLog, AppendsWithoutPrefixAndSurvivesAnUnwritableFolder) {
  qel_test::TempDir dir;
  {
    qel_test::ScopedEnv local("LOCALAPPDATA", dir.path().c_str());
    qel_app::boot_log("one");
    qel_app::boot_log("two");
    EXPECT_EQ(read_file(dir.path() / "PlivonChat" / "qel-boot.log"), "one\ntwo\n");
  }
  // A data folder that is a file: the line still goes to standard error and nothing breaks.
  const auto blocker = dir.path() / "blocked";
  std::ofstream(blocker) << "x";
  qel_test::ScopedEnv local("LOCALAPPDATA", blocker.c_str());
  testing::internal::CaptureStderr();
  qel_app::boot_log("three");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[qel] three\n");
}

TEST(UiProxy, SendWithoutLoopIsDropped) {
  qel_app::UiProxy none;
  EXPECT_FALSE(none.send("x"));
}

}  // namespace
