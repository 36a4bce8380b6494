#include "qel_app/boot_log.hpp"

#include <cstdio>
#include <string>

#include "qel_core/config.hpp"

namespace qel_app {

namespace {

// One entry is one line: page texts and service texts may hold line breaks, and must not be able
// to write a line that looks like the program's own. Each break is written as its escape.
void append_one_line(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\v': out += "\\v"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    // U+0085, U+2028 and U+2029 end lines too in many viewers.
    if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\x85') {
      out += "\\u0085";
      ++i;
      continue;
    }
    if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(c);
  }
}

}  // namespace

void boot_log(std::string_view text) {
  // One write per line, so lines from different threads do not interleave on the terminal.
  std::string line = "[qel] ";
  append_one_line(line, text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);

  const auto path = qel_core::config::data_dir() / "qel-boot.log";
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) return;
  std::fwrite(line.data() + 6, 1, line.size() - 6, f);
  std::fclose(f);
}

}  // namespace qel_app
