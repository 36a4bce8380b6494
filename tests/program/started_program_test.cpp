// What a program test leaves behind when it fails before its end: nothing. A program left
// running goes on retrying its chat against a fake service that is gone and takes cores and a
// display from every test after it.
#include <signal.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "paths.hpp"
#include "program_run.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kEarlyEnd = "the test ends here, its program still running";

// Starts the program and waits until its page is up, notes its process group as it stands,
// then fails an assertion, which returns at once.
void start_then_fail(std::vector<qel_test::ProcessSeen>& seen, pid_t& group) {
  qel_test::TempDir data;
  qel_test::StartedProgram program({.data = data.path()});
  ASSERT_TRUE(program.started()) << program.error();
  const auto boot_log = data.path() / "PlivonChat" / "qel-boot.log";
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && program.running() &&
         (qel_test::read_file(boot_log).find("test: worker got Ready") == std::string::npos ||
          program.web_processes().empty())) {
    std::this_thread::sleep_for(50ms);  // polling the log and /proc, bounded by the deadline
  }
  group = program.group();
  seen = qel_test::processes_of_group(group);
  ASSERT_TRUE(false) << kEarlyEnd;
}

bool has(const std::vector<qel_test::ProcessSeen>& processes, const std::string& name) {
  for (const auto& p : processes) {
    if (p.name.rfind(name, 0) == 0) return true;
  }
  return false;
}

TEST(StartedProgram, AnAssertionThatEndsTheTestEarlyEndsTheWholeProgramWithIt) {
  std::vector<qel_test::ProcessSeen> seen;
  pid_t group = -1;
  testing::TestPartResultArray failures;
  {
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    start_then_fail(seen, group);
  }
  std::string names, messages;
  for (const auto& p : seen) names += " " + p.name;
  for (int i = 0; i < failures.size(); ++i) messages += std::string(failures.GetTestPartResult(i).message()) + "\n";
  // The one failure is the early end itself, with the program up: its X server, the program
  // and its page process were all there.
  ASSERT_EQ(failures.size(), 1) << messages;
  ASSERT_NE(messages.find(kEarlyEnd), std::string::npos) << messages;
  ASSERT_GT(group, 0);
  EXPECT_TRUE(has(seen, "xvfb-run")) << names;
  EXPECT_TRUE(has(seen, "Xvfb")) << names;
  EXPECT_TRUE(has(seen, "plivon-chat-tes")) << names;
  EXPECT_TRUE(has(seen, "WebKitWebProces")) << names;

  // Nothing of it is left, not even an exit nobody took.
  EXPECT_TRUE(qel_test::processes_of_group(group).empty());
  for (const auto& p : seen) {
    errno = 0;
    EXPECT_TRUE(::kill(p.pid, 0) == -1 && errno == ESRCH) << p.pid << " (" << p.name << ") is still there";
  }
}

}  // namespace
