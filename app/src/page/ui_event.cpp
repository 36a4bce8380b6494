#include "qel_app/page/ui_event.hpp"

#include "qel_app/worker/boot_log.hpp"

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

void handle_ui_events(const std::deque<UiEvent>& batch, WebViewHost& host) {
  // Only the bridge's own dispatches are joined: each is one complete expression that cannot
  // throw, so joining changes nothing but the number of evaluations. Other scripts keep theirs.
  auto joinable = [](const UiEvent& ev) { return ev.text.starts_with(kPageDispatchPrefix); };
  for (std::size_t i = 0; i < batch.size();) {
    if (!joinable(batch[i])) {
      handle_ui_event(batch[i++], host);
      continue;
    }
    std::size_t end = i + 1;
    std::size_t size = batch[i].text.size();
    while (end < batch.size() && joinable(batch[end])) size += batch[end++].text.size() + 1;
    if (end == i + 1) {
      host.evaluate_script(batch[i++].text);
      continue;
    }
    std::string script;
    script.reserve(size);
    for (; i < end; ++i) {
      if (!script.empty()) script += ';';
      script += batch[i].text;
    }
    host.evaluate_script(script);
  }
}

}  // namespace qel_app
