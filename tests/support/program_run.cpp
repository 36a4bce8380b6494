#include "program_run.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "boot_log.hpp"
#include "fake_service.hpp"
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

bool has_line(const std::string& log, const std::string& line) {
  for (const auto& l : lines_of(log)) {
    if (l == line) return true;
  }
  return false;
}

std::optional<std::string> logged(const std::string& log, const std::string& prefix) {
  for (const auto& l : lines_of(log)) {
    if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
  }
  return std::nullopt;
}

bool wait_for_script_end(const std::filesystem::path& boot_log, std::chrono::milliseconds limit) {
  return wait_until(limit, [&] {
    const std::string log = read_file(boot_log);
    return log.find("js log: test: script done") != std::string::npos ||
           log.find("js log: test: script failed") != std::string::npos;
  });
}

std::vector<double> playing_times(const std::string& log) {
  std::vector<double> out;
  // As the test build's own watch has it: moving, with enough data at hand to go on (a start
  // that has read the video's metadata only, ready=1, stands still at its first time).
  const std::regex line(R"(js log: test video t=([0-9.]+) paused=false seeking=false ready=[34] .*)");
  for (const auto& l : lines_of(log)) {
    std::smatch m;
    if (std::regex_match(l, m, line)) out.push_back(std::stod(m[1].str()));
  }
  return out;
}

namespace {

fs::path output_of(const ProgramStart& start) {
  return start.output.empty() ? start.data / "out.log" : start.output;
}

// The drive prelude and then `script`, in a file beside `output`; empty when either cannot be
// read (`error` says which).
fs::path with_prelude(const fs::path& script, const fs::path& output, std::string& error) {
  const fs::path prelude = source_dir() / "tests" / "program" / "drive_prelude.js";
  std::string text;
  for (const fs::path& part : {prelude, script}) {
    const std::string body = read_file(part);
    if (body.empty()) {
      error = "page script " + part.string() + " cannot be read";
      return {};
    }
    // A script that starts with "(" would otherwise call what the one before it ends with.
    text += body + "\n;\n";
  }
  const fs::path joined = output.parent_path() / (output.stem().string() + "-script.js");
  std::ofstream(joined, std::ios::binary | std::ios::trunc) << text;
  if (read_file(joined) != text) {
    error = "page script " + joined.string() + " cannot be written";
    return {};
  }
  return joined;
}

pid_t spawn_with(const EnvList& env, bool under_xvfb, const fs::path& out_file, std::string& error,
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

// The variables `start` names, on top of the test's own environment.
EnvList program_env(const ProgramStart& start) {
  EnvList env = {{"LOCALAPPDATA", start.data.string()}};
  auto set = [&](const char* name, const std::string& value) {
    if (!value.empty()) env.emplace_back(name, value);
  };
  if (!start.user_renderer) env.emplace_back("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  if (start.service != nullptr) {
    env.emplace_back("QEL_TEST_SERVICE_BASE", start.service->https_base(start.service_host));
    env.emplace_back("QEL_TEST_CA_FILE", start.service->endpoints().ca_file);
  }
  if (start.chat_port) env.emplace_back("QEL_TEST_CHAT_PORT", std::to_string(*start.chat_port));
  set("QEL_TEST_CHAT_TIMES", start.chat_times);
  set("QEL_TEST_PROXY_ALLOW", start.proxy_allow);
  set("QEL_TEST_BIND_ADDRESS", start.bind_address);
  set("QEL_TEST_CONNECT", start.connect);
  set("QEL_TEST_SCRIPT", start.script.string());
  set("QEL_TEST_SHOT_DIR", start.shot_dir.string());
  set("QEL_TEST_SNAPSHOT", start.snapshot.string());
  set("QEL_TEST_SNAPSHOT_WHEN_PLAYING", start.snapshot_when_playing.string());
  if (start.play_seconds > 0) env.emplace_back("QEL_TEST_PLAY_SECONDS", std::to_string(start.play_seconds));
  if (start.close) env.emplace_back("QEL_TEST_CLOSE", "1");
  if (start.echo) env.emplace_back("QEL_TEST_ECHO", "1");
  env.insert(env.end(), start.extra.begin(), start.extra.end());
  return env;
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

std::vector<ProcessSeen> processes_of_group(pid_t group) {
  std::vector<ProcessSeen> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    // "<pid> (<name>) <state> <ppid> <pgrp> ...", the name possibly holding spaces and parentheses.
    const std::string stat = read_file(fs::path("/proc") / e->d_name / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    pid_t parent = 0, its_group = 0;  // the parent is read only to reach the group after it
    std::istringstream(stat.substr(close + 3)) >> parent >> its_group;
    if (its_group == group) out.push_back({pid, stat.substr(open + 1, close - open - 1), stat[close + 2]});
  }
  ::closedir(proc);
  return out;
}

StartedProgram::StartedProgram(const ProgramStart& start) {
  // Processes of the group whose parent ends before them (the web view's, when the program is
  // killed) come to this process instead of init, so their exits can be taken and waited for:
  // init is not always there to take them (a container's first process need not), and a zombie
  // still counts as a member of its group.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const fs::path output = output_of(start);
  ProgramStart given = start;
  if (!start.script.empty()) {
    given.script = with_prelude(start.script, output, error_);
    if (given.script.empty()) return;
  }
  group_ = spawn_with(program_env(given), given.xvfb, output, error_, given.xvfb_args);
  wrapped_ = given.xvfb;
}

StartedProgram::~StartedProgram() { end(); }

void StartedProgram::reap() {
  if (group_ <= 0) return;
  int status = 0;
  for (pid_t r; (r = ::waitpid(-group_, &status, WNOHANG)) > 0;) {
    if (r == group_) {
      leader_ended_ = true;
      if (!ended_) exit_code_ = exit_code_of(status);
    }
  }
}

bool StartedProgram::running() {
  reap();
  return started() && !leader_ended_;
}

std::optional<int> StartedProgram::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);  // polling the child's state, bounded by the deadline
  }
  return exit_code_;
}

void StartedProgram::end() {
  if (!started() || ended_) return;
  reap();
  ended_ = true;
  // Once its first process's exit is taken, its number, and with it the group's, may be given
  // to a process of someone else's: a group that has gone is not signalled.
  if (leader_ended_ && processes_of_group(group_).empty()) return;
  // Asked first, so that the X server removes its lock and socket. Under Xvfb, xvfb-run itself
  // is left to see its program end and then end its server and remove its folder, which it
  // does not do when it is asked to end. A process held stopped (as a test does with a page
  // process) only acts on the request once continued.
  if (wrapped_) {
    for (const auto& p : processes_of_group(group_)) {
      if (p.pid != group_) ::kill(p.pid, SIGTERM);
    }
  } else {
    ::kill(-group_, SIGTERM);
  }
  ::kill(-group_, SIGCONT);
  const auto gone_within = [&](std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      reap();
      if (processes_of_group(group_).empty()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);  // polling the group, bounded by the deadline
    }
  };
  if (gone_within(3s)) return;
  ::kill(-group_, SIGKILL);
  if (gone_within(10s)) return;
  std::string left;
  for (const auto& p : processes_of_group(group_)) {
    left += " " + std::to_string(p.pid) + " (" + p.name + ", " + p.state + ")";
  }
  ADD_FAILURE() << "the program's processes outlived it:" << left;
}

std::vector<pid_t> StartedProgram::web_processes() const {
  std::vector<pid_t> out;
  if (!started()) return out;
  for (const auto& p : processes_of_group(group_)) {
    if (p.state != 'Z' && p.name.rfind("WebKitWebProces", 0) == 0) out.push_back(p.pid);
  }
  return out;
}

Outcome run_program(const ProgramStart& start, std::chrono::seconds limit) {
  Outcome o;
  StartedProgram program(start);
  if (!program.started()) {
    o.output = program.error();
    return o;
  }
  if (const auto code = program.wait_exit(limit)) o.exit_code = *code;
  program.end();
  o.output = read_file(output_of(start));
  return o;
}

}  // namespace qel_test
