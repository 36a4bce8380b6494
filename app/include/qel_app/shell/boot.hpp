// Start-up on the UI thread: page files, settings, window, worker thread, port, web view, loop.
#pragma once

#include <chrono>
#include <functional>

#include "qel_app/worker/worker.hpp"
#include "qel_core/error.hpp"

namespace qel_app {

class Shell;

struct BootOptions {
  WorkerOptions worker;
  // Called on the UI thread once the web view exists, just before the event loop runs.
  std::function<void(Shell&)> on_webview_built;
  // How long a load of the page may take before it says "ready" (shorter in test builds).
  std::chrono::milliseconds page_alive_limit = std::chrono::seconds(10);
  // Asked for every "ready" the page sends (test builds only): true loses it on its way, before
  // the shell or the worker sees it.
  std::function<bool()> lose_ready;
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
