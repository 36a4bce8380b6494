// A data folder of the test's own, so that what the code under test writes into its diagnostic
// log can be read back: LOCALAPPDATA points at a fresh folder for the life of the object (the
// program's data folder is "PlivonChat" below it).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "paths.hpp"

namespace qel_test {

class BootLog {
public:
  BootLog();

  // The folder LOCALAPPDATA points at.
  const std::filesystem::path& dir() const { return data_.path(); }
  // The whole log so far as the program's messages, each line without the time and process id
  // in front of it; empty when nothing has been logged.
  std::string text() const;
  // The file as it stands, with those prefixes.
  std::string raw() const;
  // How many times `what` stands in the log.
  std::size_t count(std::string_view what) const;
  // The log's lines that start with `prefix`, in order.
  std::vector<std::string> lines_starting(std::string_view prefix) const;
  // Waits until `what` stands in the log at least `times` times, or the deadline passes.
  bool wait_for(std::string_view what, std::size_t times = 1,
                std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

private:
  TempDir data_;
  ScopedEnv local_;
};

// One boot-log line's message: the line without the "<UTC time> [<pid>] " in front of it (a line
// without that prefix is returned whole).
std::string_view log_message(std::string_view line);
// A boot-log file's text with every line cut to its message, each line still ending in LF.
std::string log_messages(std::string_view file_text);

// How many times `what` stands in `text` (occurrences that do not overlap).
std::size_t count_of(std::string_view text, std::string_view what);

}  // namespace qel_test
