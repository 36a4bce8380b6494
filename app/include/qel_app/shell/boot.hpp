// Start-up on the UI thread: page files, settings, window, worker thread, port, web view, loop.
#pragma once

#include <chrono>

#include "qel_app/worker/worker.hpp"
#include "qel_core/error.hpp"

namespace qel_app {

struct BootOptions {
  // The worker's settings. Its probe, when there is one, is the shell's too: it is asked about
  // every "ready" and shown the window once the web view exists.
  WorkerOptions worker;
  // How long a load of the page may take before it says "ready" (shorter in test builds).
  std::chrono::milliseconds page_alive_limit = std::chrono::seconds(10);
};

// The start-up body. Returns only on failure; on success it runs the event loop, which ends the
// process when the window closes.
qel_core::Result<void> run(BootOptions opts);

// "main start", then `run`; a failure is logged as "run err: ...", printed on standard error and
// ends the process with code 1.
[[noreturn]] void boot_main(BootOptions opts = {});

// The program's entry.
[[noreturn]] void main();

}  // namespace qel_app
