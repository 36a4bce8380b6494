/*
 * Acts on one event for the web view: text starting with "NAV:" loads the rest as a URL, anything
 * else runs as script.
 */
#include "qel_app/ui_event.hpp"

#include "qel_app/boot_log.hpp"

namespace qel_app {

void handle_ui_event(const UiEvent& ev, WebViewHost& host) {
  const std::string& t = ev.text;
  if (t.size() >= 4 && t.compare(0, 4, "NAV:") == 0) {
    const std::string url = t.substr(4);
    boot_log("event_loop load_url(" + url + ")");
    const std::string err = host.load_url(url);
    boot_log("webview.load_url result: " + (err.empty() ? std::string("ok") : "error: " + err));
    return;
  }
  host.evaluate_script(t);
}

}  // namespace qel_app
