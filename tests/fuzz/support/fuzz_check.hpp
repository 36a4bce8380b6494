// What the harnesses share: a property check that stops the run (so libFuzzer keeps the input
// as a crash file) and small text checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel_fuzz {

[[noreturn]] void fail(const char* file, int line, const char* what, std::string_view detail);

// The input as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

bool valid_utf8(std::string_view s);

// A printable form of a text for failure messages (cut, control bytes escaped).
std::string shown(std::string_view s);

}  // namespace qel_fuzz

#define QEL_FUZZ_CHECK(cond, detail)                                         \
  do {                                                                       \
    if (!(cond)) ::qel_fuzz::fail(__FILE__, __LINE__, #cond, (detail));      \
  } while (0)
