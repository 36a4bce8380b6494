// The one seam through which the test build of the program and the worker's tests watch and
// steer it. The shipped program leaves its probe empty: the options carry a null pointer, and
// each place that would tell the probe something checks it once. Shipped headers only
// forward-declare `Probe`; the few sources that call it include this.
#pragma once

#include <chrono>

#include "qel_app/page/commands.hpp"
#include "qel_app/page/ui_event.hpp"

// The toolkit's window and the engine's web view, declared as their own headers declare them:
// the worker, which links neither, holds a probe too.
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace qel_core::http {
class HttpClient;
}

namespace qel_app {

// What the test build steers the window with once the web view exists: the page's proxy (for
// its own scripts), the window (to close it as the user would) and the web view (for pictures
// and for running on the UI thread beside it). The web view outlives a give-up of the shell,
// taken out of the window but still alive.
struct ProbeWindow {
  UiProxy page;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

// Every hook does nothing unless a probe overrides it. The worker's hooks run on the worker's
// strand, the shell's on the UI thread; a probe that shares state between the two locks it.
class Probe {
public:
  virtual ~Probe() = default;

  // The worker took a command and is about to handle it.
  virtual void command_taken(const NetCmd&) {}

  // The chat link scheduled its next connect attempt after `pause`.
  virtual void chat_retry_scheduled(std::chrono::milliseconds /*pause*/) {}

  // The worker built its one HTTP client, before the local server binds.
  virtual void http_client_built(const qel_core::http::HttpClient&) {}

  // Asked for every "ready" the page sends: true loses it on its way, before the shell or the
  // worker sees it.
  virtual bool lose_ready() { return false; }

  // The web view exists and loads the page; the event loop runs right after.
  virtual void webview_built(const ProbeWindow&) {}
};

}  // namespace qel_app
