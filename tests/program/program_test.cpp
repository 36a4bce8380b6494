// The whole program (its test build) in a real window under Xvfb.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "paths.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

struct Outcome {
  int exit_code = -1;  // -1: did not end in time (and was killed)
  std::string output;  // standard output and standard error together
};

// Starts the program with extra environment variables in a process group of its own; its
// output goes to `out_file`. -1 when it could not be started (`error` says why).
pid_t spawn_program(const std::vector<std::pair<std::string, std::string>>& env, bool under_xvfb,
                    const fs::path& out_file, std::string& error) {
  const fs::path bin = qel_test::binary_dir() / "app" / "plivon-chat-test";
  std::vector<std::string> args;
  if (under_xvfb) {
    // A start number of our own, so parallel tests do not race for the same display.
    args = {"xvfb-run", "-a", "-n", std::to_string(100 + ::getpid() % 800), "-s", "-screen 0 1024x900x24"};
  }
  args.push_back(bin.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    bool overridden = false;
    for (const auto& [k, v] : env) overridden |= kv.rfind(k + "=", 0) == 0;
    if (!overridden) envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // The web view keeps its caches and storage under the XDG folders; instances that share them
  // wait on each other's locks, so every run gets its own.
  const fs::path home = out_file.parent_path();
  for (const char* xdg : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    envs.erase(std::remove_if(envs.begin(), envs.end(),
                              [&](const std::string& kv) { return kv.rfind(std::string(xdg) + "=", 0) == 0; }),
               envs.end());
    envs.push_back(std::string(xdg) + "=" + (home / "xdg" / xdg).string());
  }
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    error = "spawn failed: " + std::string(std::strerror(rc));
    return -1;
  }
  return pid;
}

// Runs the program with extra environment variables, waiting at most `limit` for it to end.
Outcome run_program(const std::vector<std::pair<std::string, std::string>>& env, bool under_xvfb,
                    const fs::path& out_file, std::chrono::seconds limit = 90s) {
  Outcome o;
  const pid_t pid = spawn_program(env, under_xvfb, out_file, o.output);
  if (pid < 0) return o;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);  // polling the child's state, bounded by the deadline
  }
  o.output = read_file(out_file);
  return o;
}

TEST(Program, StartsServesItsPageAndTheReadyCommandReachesTheWorker) {
  qel_test::TempDir data;
  const fs::path artifacts = qel_test::binary_dir() / "tests" / "artifacts";
  fs::create_directories(artifacts);
  const fs::path shot = data.path() / "shell-window.png";

  auto o = run_program({{"LOCALAPPDATA", data.path().string()},
                        {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
                        {"QEL_TEST_SNAPSHOT", shot.string()},
                        {"QEL_TEST_CLOSE", "1"},
                        {"QEL_TEST_ECHO", "1"}},
                       true, data.path() / "out.log");
  // Kept for people: the window as the test saw it, and what the program printed.
  std::error_code ignored;
  fs::copy_file(shot, artifacts / "shell-window.png", fs::copy_options::overwrite_existing, ignored);
  fs::copy_file(data.path() / "out.log", artifacts / "shell-window.log", fs::copy_options::overwrite_existing, ignored);
  ASSERT_EQ(o.exit_code, 0) << o.output;

  const auto log = lines_of(read_file(data.path() / "PlivonChat" / "qel-boot.log"));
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
  auto o = run_program({{"LOCALAPPDATA", data.path().string()}}, false, data.path() / "out.log", 30s);
  EXPECT_EQ(o.exit_code, 1) << o.output;
  const auto lines = lines_of(o.output);
  ASSERT_GE(lines.size(), 2u) << o.output;
  const std::string last = lines.back();
  EXPECT_EQ(last.rfind("json: ", 0), 0u) << o.output;
  EXPECT_EQ(lines[lines.size() - 2], "[qel] run err: " + last);
  EXPECT_EQ(o.output.find("window visible"), std::string::npos);
}

TEST(Program, ServerThatCannotBindEndsWithCodeOneAtOnce) {
  qel_test::TempDir data;
  auto o = run_program({{"LOCALAPPDATA", data.path().string()},
                        {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
                        {"QEL_TEST_BIND_ADDRESS", "not-an-address"}},
                       true, data.path() / "out.log", 60s);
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
  const std::string base = fake.https_base();
  const auto ep = fake.endpoints();
  std::string error;
  const pid_t pid = spawn_program({{"LOCALAPPDATA", data.path().string()},
                                   {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
                                   {"QEL_TEST_SERVICE_BASE", base},
                                   {"QEL_TEST_CHAT_PORT", std::to_string(ep.chat_port)},
                                   {"QEL_TEST_CA_FILE", ep.ca_file},
                                   {"QEL_TEST_CONNECT", "SomeChannel"}},
                                  true, data.path() / "out.log", error);
  ASSERT_GT(pid, 0) << error;
  bool joined = false;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!joined && std::chrono::steady_clock::now() < deadline) {
    for (const auto& c : fake.control("GET", "chat/connections")) {
      for (const auto& l : c["lines"]) joined |= l == "JOIN #somechannel";
    }
    if (!joined) std::this_thread::sleep_for(100ms);  // polling the fake, bounded by the deadline
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(joined) << read_file(data.path() / "out.log");
  const std::string log = read_file(data.path() / "PlivonChat" / "qel-boot.log");
  EXPECT_NE(log.find("test: worker got Connect"), std::string::npos) << log;
}

}  // namespace
