// Where the core library sends its few diagnostic lines. The program points this at its boot
// log at start-up; until then, and in programs that never set it, lines go to standard error.
#pragma once

#include <string_view>

namespace qel_core::log {

using Sink = void (*)(std::string_view text);

// Replaces the sink (nullptr restores standard error). Safe from any thread.
void set_sink(Sink sink);

// Hands one line (without its line end) to the sink.
void line(std::string_view text);

}  // namespace qel_core::log
