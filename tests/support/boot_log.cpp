#include "boot_log.hpp"

#include <sstream>
#include <thread>

namespace qel_test {

BootLog::BootLog() : local_("LOCALAPPDATA", data_.path().c_str()) {}

std::string BootLog::text() const { return read_file(data_.path() / "PlivonChat" / "qel-boot.log"); }

std::size_t BootLog::count(std::string_view what) const { return count_of(text(), what); }

std::vector<std::string> BootLog::lines_starting(std::string_view prefix) const {
  std::vector<std::string> out;
  std::istringstream in(text());
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

bool BootLog::wait_for(std::string_view what, std::size_t times, std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (count(what) >= times) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::size_t count_of(std::string_view text, std::string_view what) {
  if (what.empty()) return 0;
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace qel_test
