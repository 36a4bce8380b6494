// The program's one diagnostic log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace qel_app {

// The most a line's text takes in the log (bytes, after escaping); a longer one is cut there
// and marked " [cut: <n> bytes in all]".
inline constexpr std::size_t kBootLogLineBytes = 4096;
// A log larger than this at the start of a run is moved aside (bytes).
inline constexpr std::uintmax_t kBootLogRotateBytes = 1024 * 1024;

// Writes "[qel] " + text + a line end to standard error and appends
// "<UTC time, ISO 8601 with milliseconds> [<process id>] " + text + a line end to `qel-boot.log`
// in the data folder (opened, appended and closed per line). Any thread; never fails: a log
// file that cannot be written leaves the line on standard error alone. Line breaks in `text`
// (CR, LF, VT, FF, U+0085, U+2028, U+2029) are written as their escapes ("\n", ...), so one
// call is always one line, cut as above. The first line of a process first calls
// `rotate_boot_log` on the file.
void boot_log(std::string_view text);

// Moves `file` to `file` + ".1" (replacing an older one) when it is larger than
// kBootLogRotateBytes; otherwise, or when it is missing, leaves everything as it is.
void rotate_boot_log(const std::filesystem::path& file);

}  // namespace qel_app
