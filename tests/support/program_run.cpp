#include "program_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

#include "boot_log.hpp"
#include "paths.hpp"

extern char** environ;

namespace qel_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // Boot-log lines are read as their messages; lines of any other text stay as they are.
  for (std::string l; std::getline(in, l);) out.emplace_back(log_message(l));
  return out;
}

std::vector<double> playing_times(const std::string& log) {
  std::vector<double> out;
  const std::regex line(R"(js log: test video t=([0-9.]+) paused=false seeking=false .*)");
  for (const auto& l : lines_of(log)) {
    std::smatch m;
    if (std::regex_match(l, m, line)) out.push_back(std::stod(m[1].str()));
  }
  return out;
}

pid_t spawn_program(const EnvList& env, bool under_xvfb, const fs::path& out_file, std::string& error,
                    const std::string& xvfb_args) {
  const fs::path bin = qel_test::binary_dir() / "app" / "plivon-chat-test";
  std::vector<std::string> args;
  if (under_xvfb) {
    // A start number of our own, so parallel tests do not race for the same display.
    args = {"xvfb-run", "-a", "-n", std::to_string(100 + ::getpid() % 800), "-s",
            "-screen 0 1024x900x24" + (xvfb_args.empty() ? "" : " " + xvfb_args)};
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

Outcome run_program(const EnvList& env, bool under_xvfb, const fs::path& out_file, std::chrono::seconds limit) {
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

}  // namespace qel_test
