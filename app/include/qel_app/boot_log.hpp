// The program's one diagnostic log.
#pragma once

#include <string_view>

namespace qel_app {

// Writes "[qel] " + text + a line end to standard error and appends text + a line end to
// `qel-boot.log` in the data folder (opened, appended and closed per line). Any thread; never
// fails: a log file that cannot be written leaves the line on standard error alone. Line breaks
// in `text` (CR, LF, VT, FF, U+0085, U+2028, U+2029) are written as their escapes ("\n", ...),
// so one call is always one line.
void boot_log(std::string_view text);

}  // namespace qel_app
