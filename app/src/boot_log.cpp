#include "qel_app/boot_log.hpp"

#include <cstdio>
#include <string>

#include "qel_core/config.hpp"

namespace qel_app {

void boot_log(std::string_view text) {
  // One write per line, so lines from different threads do not interleave on the terminal.
  std::string line = "[qel] ";
  line.append(text);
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
