// The whole program under Xvfb on a first start: the web view's media plugin registry is written
// while the page starts, before any video asks for it, and a later start leaves it alone.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "paths.hpp"
#include "program_run.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The registry files under the run's cache folder (program_run gives every run folder its own).
std::vector<fs::path> registries(const fs::path& home) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(home / "xdg" / "XDG_CACHE_HOME" / "gstreamer-1.0", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("registry.") && name.ends_with(".bin")) out.push_back(it->path());
  }
  return out;
}

// Starts the signed-out program with the web view's folders in `home` and its data folder in
// `data`, waits until the page said "ready" and `done()` holds (or the deadline passes), then
// ends it. Returns the boot log.
template <class Done>
std::string run_until(const fs::path& home, const fs::path& data, Done done) {
  qel_test::StartedProgram program({.data = data, .output = home / "out.log"});
  EXPECT_TRUE(program.started()) << program.error();
  if (!program.started()) return {};
  const fs::path boot_log = data / "PlivonChat" / "qel-boot.log";
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline && program.running()) {
    if (qel_test::read_file(boot_log).find("worker got Ready") != std::string::npos && done()) break;
    std::this_thread::sleep_for(50ms);  // polling files the program writes, bounded by the deadline
  }
  program.end();
  return qel_test::read_file(boot_log);
}

TEST(MediaRegistryProgram, AFirstStartWritesTheRegistryBeforeAnyVideoAndALaterStartLeavesIt) {
  qel_test::TempDir home;
  // The signed-out gate plays nothing, so only the program itself can have asked for it.
  const std::string first = run_until(home.path(), home.path() / "first", [&] { return !registries(home.path()).empty(); });
  ASSERT_EQ(registries(home.path()).size(), 1u) << first;
  EXPECT_NE(first.find("media registry missing: building it ahead of the first video"), std::string::npos) << first;
  EXPECT_EQ(first.find("worker got Connect"), std::string::npos) << first;

  const fs::path registry = registries(home.path()).front();
  const auto written = fs::last_write_time(registry);
  bool ready = false;
  const std::string second = run_until(home.path(), home.path() / "second", [&] { return ready = true; });
  EXPECT_TRUE(ready) << second;
  EXPECT_EQ(second.find("media registry missing"), std::string::npos) << second;
  EXPECT_EQ(fs::last_write_time(registry), written);
}

}  // namespace
