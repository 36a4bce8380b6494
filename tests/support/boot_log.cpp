/*
 * Reads the diagnostic log from disk again on each query, so a call sees whatever was written
 * since the last one. raw() loads the file, text() cuts each line to its message through
 * log_message, and count, lines_starting and wait_for search that cut text, never the time or
 * process id.
 */
#include "boot_log.hpp"

#include <sstream>
#include <thread>

namespace qel_test {

// data_ is declared before local_, so its path is ready here, and local_ is destroyed while data_
// still exists.
BootLog::BootLog() : local_("LOCALAPPDATA", data_.path().c_str()) {}

std::string BootLog::raw() const { return read_file(data_.path() / "PlivonChat" / "qel-boot.log"); }

std::string BootLog::text() const { return log_messages(raw()); }

std::string_view log_message(std::string_view line) {
  // "2026-12-16T08:15:49.123Z [4242] ": the time has a fixed shape of 24 characters.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ [";
  // The shape takes 26 characters, so a line under 29 has no room for one digit and "] ". This
  // also keeps line[i] in range below.
  if (line.size() < kShape.size() + 3) return line;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = line[i];
    if (kShape[i] == 'd' ? !(c >= '0' && c <= '9') : c != kShape[i]) return line;
  }
  std::size_t i = kShape.size();
  const std::size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == digits || line.substr(i, 2) != "] ") return line;
  return line.substr(i + 2);
}

std::string log_messages(std::string_view file_text) {
  std::string out;
  out.reserve(file_text.size());
  while (!file_text.empty()) {
    const std::size_t end = file_text.find('\n');
    const std::string_view line = file_text.substr(0, end);
    out.append(log_message(line));
    // A last line without LF gets none added.
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    file_text.remove_prefix(end + 1);
  }
  return out;
}

std::size_t BootLog::count(std::string_view what) const { return count_of(text(), what); }

std::vector<std::string> BootLog::lines_starting(std::string_view prefix) const {
  std::vector<std::string> out;
  std::istringstream in(text());
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

// The log is read before the clock is checked, so even a zero deadline gives one look.
bool BootLog::wait_for(std::string_view what, std::size_t times, std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (count(what) >= times) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::size_t count_of(std::string_view text, std::string_view what) {
  // An empty `what` would be found at the same place forever, since the search moves on by its
  // length. Matches never overlap: "aa" counts twice in "aaaa".
  if (what.empty()) return 0;
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace qel_test
