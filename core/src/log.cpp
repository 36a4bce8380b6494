/*
 * Sends each log line to a replaceable function held in one atomic pointer, or to standard error
 * while that pointer is null.
 */
#include "qel_core/log.hpp"

#include <atomic>
#include <cstdio>
#include <string>

namespace qel_core::log {

namespace {

void to_stderr(std::string_view text) {
  // Joined first so that prefix, text and newline go out in one write.
  std::string out = "[qel] ";
  out.append(text);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::atomic<Sink> g_sink{nullptr};

}  // namespace

void set_sink(Sink sink) { g_sink.store(sink); }

void line(std::string_view text) {
  const Sink sink = g_sink.load();
  (sink != nullptr ? sink : to_stderr)(text);
}

}  // namespace qel_core::log
