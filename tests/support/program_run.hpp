// Starting the program's test build as its own process, for the tests of the whole program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qel_test {

// The lines of `text`; boot-log lines as their messages, without their time and process id.
std::vector<std::string> lines_of(const std::string& text);

// The current times that the page reported for its video while it was playing, in order, from
// the test build's "test video" log lines.
std::vector<double> playing_times(const std::string& log);

// Whether one of the lines of `log` is `line`, whole.
bool has_line(const std::string& log, const std::string& line);
// The text after `prefix` on the first line of `log` that starts with it, if any.
std::optional<std::string> logged(const std::string& log, const std::string& prefix);

// Waits until the page script of a test has said "test: script done" or "test: script failed"
// in the boot log at `boot_log`, or `limit` has passed; whether it said either.
bool wait_for_script_end(const std::filesystem::path& boot_log, std::chrono::milliseconds limit);

// Asks `done()` every 100 ms until it says yes or `limit` has passed; its last answer.
template <class Done>
bool wait_until(std::chrono::milliseconds limit, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // polling, bounded by the deadline
  }
  return done();
}

struct Outcome {
  int exit_code = -1;  // -1: did not end in time (and was killed)
  std::string output;  // standard output and standard error together
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

class FakeService;

// One start of the program's test build: where it keeps its data, what it talks to, and which
// of the test build's hooks it turns on (app/test_main.cpp says what each does). Only what a
// test names reaches the program's environment, on top of the test's own.
struct ProgramStart {
  std::filesystem::path data{};    // LOCALAPPDATA: the program's data folder
  std::filesystem::path output{};  // standard output and error; empty: "out.log" in `data` (the
                                   // web view's XDG folders live beside this file)
  bool xvfb = true;                // in a display of its own under Xvfb
  std::string xvfb_args{};         // for the X server after its screen, e.g. "-fbdir <folder>"
  bool user_renderer = false;      // the web view's renderer as a user gets it; false picks the
                                   // one that draws reliably under Xvfb
  // Every outside host at this fake's HTTPS port, under `service_host`, trusting its CA.
  const FakeService* service = nullptr;
  std::string service_host = "127.0.0.1";
  std::optional<std::uint16_t> chat_port{};  // the chat server at 127.0.0.1 on this port
  std::string chat_times{};                  // "<connect limit>,<PING idle>,<PING answer>" in ms
  std::string proxy_allow{};                 // the media proxy's allow-list in place of its own
  std::string bind_address{};                // the local server's address in place of 127.0.0.1
  std::string connect{};                     // the channel the page opens once ready
  // A page script run once the page is ready, after the drive prelude
  // (tests/program/drive_prelude.js), which it finds as window.qelDrive.
  std::filesystem::path script{};
  std::filesystem::path shot_dir{};               // where the page's asked-for pictures go
  std::filesystem::path snapshot{};               // a picture once the page said "ready"
  std::filesystem::path snapshot_when_playing{};  // a picture once the video played on
  int play_seconds = 0;                           // ... for this long (0: the build's default)
  bool close = false;                             // close the window after the picture
  bool echo = false;                              // three scripts that log their number
  EnvList extra{};                                // any other variables
};

// One start of the program's test build, owned by the test that made it. Whatever ends the
// test (its end, a failed assertion, an exception, an early return), the object ends the
// program's whole process group with it (xvfb-run, the X server, the program and its web view's
// processes) and waits until none of it is left: a program left behind goes on retrying its
// chat against a fake that is gone, holds a display and takes cores from every later test.
class StartedProgram {
public:
  // Starts the program in a process group of its own. A `script` is written with the drive
  // prelude before it into a file beside the output, which the program is given instead.
  explicit StartedProgram(const ProgramStart& start);
  ~StartedProgram();
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  // Whether it was started; `error()` says why not.
  bool started() const { return group_ > 0; }
  const std::string& error() const { return error_; }

  // Whether its first process (xvfb-run, or the program itself without Xvfb) still runs.
  bool running();
  // Waits at most `limit` for the program to end by itself: its exit code if it did (128 and
  // the signal's number when a signal ended it).
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // The exit code, once it has ended by itself.
  std::optional<int> exit_code() const { return exit_code_; }

  // Ends what is left of its process group (asked to end, then killed after a grace) and
  // waits until none of it is left; a group that outlives that fails the test. Once is enough:
  // later calls, and the destructor's, find nothing to do.
  void end();

  // The web view's page processes among the program's, live ones only.
  std::vector<pid_t> web_processes() const;
  // Its process group's id, for a test that looks for what is left of it.
  pid_t group() const { return group_; }

private:
  void reap();  // takes the exit of its first process and of any orphan of its group

  pid_t group_ = -1;
  bool wrapped_ = false;  // its first process is xvfb-run, the program one of its children
  bool leader_ended_ = false;
  bool ended_ = false;
  std::optional<int> exit_code_;
  std::string error_;
};

// A process as the system lists it.
struct ProcessSeen {
  pid_t pid = 0;
  std::string name;  // the kernel keeps its first 15 characters
  char state = '?';  // 'Z' for one that has ended and whose exit nobody has taken yet
};

// The processes of group `group` that are still there (zombies included: they are not gone
// until someone takes their exit).
std::vector<ProcessSeen> processes_of_group(pid_t group);

// Runs the program, waiting at most `limit` for it to end.
Outcome run_program(const ProgramStart& start, std::chrono::seconds limit = std::chrono::seconds(90));

}  // namespace qel_test
