// The window, its event loop and the web view, on GTK 3 and WebKitGTK 4.1.
//
// Everything here runs on the UI thread except `proxy()`'s handle, which any thread may use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qel_app/page/ui_event.hpp"
#include "qel_core/error.hpp"

namespace qel_app {

class Probe;

// Given the URL a navigation is about to load and the address the web view shows now; returns
// whether the navigation may go on.
using NavigationHook = std::function<bool(std::string_view url, std::string_view current_uri)>;

class Shell {
public:
  // Sets up the toolkit and the event loop with its proxy. Fails without a display.
  static qel_core::Result<std::unique_ptr<Shell>> create_event_loop();

  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The handle any thread posts `UiEvent`s with; events are handled in the order received once
  // the loop runs and the web view exists.
  UiProxy proxy() const;

  // A visible, decorated window with an inner size in logical pixels, shown and focused.
  qel_core::Result<void> create_window(const std::string& title, int width, int height);
  bool window_visible() const;

  // The web view filling the window, loading `initial_url`, every navigation passing `hook`.
  // A page that does not say it is alive (`page_alive`) within `alive_limit` of a load's start,
  // or whose web process dies, is loaded again once; a second failure shows an error text in
  // the window instead of the web view.
  qel_core::Result<void> create_webview(const std::string& initial_url, NavigationHook hook,
                                        std::chrono::milliseconds alive_limit = std::chrono::seconds(10));

  // The page has said "ready": it runs. UI thread.
  void page_alive();

  // Runs the event loop. Closing the window ends the process with code 0 at once.
  [[noreturn]] void run();

  // Shows the test build's probe the window and the web view, which it steers itself.
  void show_to(Probe& probe) const;

private:
  Shell();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Opens an absolute URL in the user's browser: the page's "openurl". UI thread.
void open_in_browser(const std::string& url);

}  // namespace qel_app
