// Starting the program's test build as its own process, for the tests of the whole program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qel_test {

// The lines of `text`; boot-log lines as their messages, without their time and process id.
std::vector<std::string> lines_of(const std::string& text);

// The current times that the page reported for its video while it was playing, in order, from
// the test build's "test video" log lines.
std::vector<double> playing_times(const std::string& log);

struct Outcome {
  int exit_code = -1;  // -1: did not end in time (and was killed)
  std::string output;  // standard output and standard error together
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Starts the program with extra environment variables in a process group of its own; its
// output goes to `out_file`, and the web view's XDG folders live beside that file. -1 when it
// could not be started (`error` says why). `xvfb_args` go to the X server after its screen
// (for example "-fbdir <folder>", which keeps the screen in a file the test can read).
pid_t spawn_program(const EnvList& env, bool under_xvfb, const std::filesystem::path& out_file, std::string& error,
                    const std::string& xvfb_args = "");

// Runs the program with extra environment variables, waiting at most `limit` for it to end.
Outcome run_program(const EnvList& env, bool under_xvfb, const std::filesystem::path& out_file,
                    std::chrono::seconds limit = std::chrono::seconds(90));

}  // namespace qel_test
