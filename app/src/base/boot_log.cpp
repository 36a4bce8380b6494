#include "qel_app/base/boot_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "qel_core/config.hpp"

namespace qel_app {

namespace {

// Whether `c` starts a character (is not a UTF-8 continuation byte).
bool starts_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// One entry is one line: page texts and service texts may hold line breaks, and must not be able
// to write a line that looks like the program's own. Each break is written as its escape. At
// most `limit` bytes are written, ending where a character (or an escape) ends; the result says
// whether all of `text` went in.
bool append_one_line(std::string& out, std::string_view text, std::size_t limit) {
  const std::size_t budget = out.size() + limit;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    std::string_view piece;
    std::size_t used = 1;
    switch (c) {
      case '\n': piece = "\\n"; break;
      case '\r': piece = "\\r"; break;
      case '\v': piece = "\\v"; break;
      case '\f': piece = "\\f"; break;
      default: break;
    }
    // U+0085, U+2028 and U+2029 end lines too in many viewers.
    if (piece.empty() && c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\x85') {
      piece = "\\u0085";
      used = 2;
    } else if (piece.empty() && c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      piece = text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      used = 3;
    } else if (piece.empty()) {
      // The whole character, so that a cut never splits one.
      while (i + used < text.size() && !starts_character(text[i + used]) && used < 4) ++used;
      piece = text.substr(i, used);
    }
    if (out.size() + piece.size() > budget) return false;
    out.append(piece);
    i += used;
  }
  return true;
}

// "2026-12-16T08:15:49.123Z": the time in UTC to the millisecond.
std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

void rotate_boot_log(const std::filesystem::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (static_cast<std::uintmax_t>(st.st_size) <= kBootLogRotateBytes) return;
  const std::string older = file.string() + ".1";
  (void)std::rename(file.c_str(), older.c_str());  // replaces an older one; a failure keeps the log
}

void boot_log(std::string_view text) {
  std::string message;
  if (!append_one_line(message, text, kBootLogLineBytes)) {
    message += " [cut: " + std::to_string(text.size()) + " bytes in all]";
  }

  // One write per line, so lines from different threads do not interleave on the terminal. The
  // terminal (or the journal) has its own clock; the file says when and which process.
  const std::string err_line = "[qel] " + message + "\n";
  std::fwrite(err_line.data(), 1, err_line.size(), stderr);
  std::fflush(stderr);

  const auto path = qel_core::config::data_dir() / "qel-boot.log";
  // The first line of a run starts the log afresh once it has grown past its bound.
  static std::once_flag rotated;
  std::call_once(rotated, [&] { rotate_boot_log(path); });
  const std::string file_line = utc_now() + " [" + std::to_string(::getpid()) + "] " + message + "\n";
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) return;
  std::fwrite(file_line.data(), 1, file_line.size(), f);
  std::fclose(f);
}

}  // namespace qel_app
