/*
 * Carries out queued UI events on the web view host, singly or as a batch. A batch keeps its
 * order, but neighbouring dispatches are evaluated as one script; other events go through
 * handle_ui_event and end such a run.
 */
#include "qel_app/page/ui_event.hpp"

#include "qel_app/base/boot_log.hpp"
#include "qel_core/overload.hpp"

namespace qel_app {

using qel_core::Overload;

void handle_ui_event(const UiEvent& ev, WebViewHost& host) {
  std::visit(Overload{
                 [&](const ui::Navigate& nav) {
                   boot_log("event_loop load_url(" + nav.url + ")");
                   const std::string err = host.load_url(nav.url);
                   boot_log("webview.load_url result: " + (err.empty() ? std::string("ok") : "error: " + err));
                 },
                 [&](const ui::Dispatch& d) { host.evaluate_script(d.script); },
                 [&](const ui::Script& s) { host.evaluate_script(s.text); },
             },
             ev);
}

void handle_ui_events(const std::deque<UiEvent>& batch, WebViewHost& host) {
  // Only the bridge's own dispatches are joined: each is one complete expression that cannot
  // throw, so joining changes nothing but the number of evaluations. Other scripts keep theirs.
  const auto script_of = [](const UiEvent& ev) -> const std::string* {
    const auto* d = std::get_if<ui::Dispatch>(&ev);
    return d ? &d->script : nullptr;
  };
  // Dispatch, Dispatch, Navigate, Dispatch makes three host calls: one joined script, one load,
  // one single script.
  for (std::size_t i = 0; i < batch.size();) {
    if (!script_of(batch[i])) {
      handle_ui_event(batch[i++], host);
      continue;
    }
    std::size_t end = i + 1;
    // Each further script adds one byte for its ';': lengths 10, 20 and 30 reserve 62.
    std::size_t size = script_of(batch[i])->size();
    while (end < batch.size() && script_of(batch[end])) size += script_of(batch[end++])->size() + 1;
    // A run of one is evaluated straight from the batch, without a copy.
    if (end == i + 1) {
      host.evaluate_script(*script_of(batch[i++]));
      continue;
    }
    std::string script;
    script.reserve(size);
    for (; i < end; ++i) {
      if (!script.empty()) script += ';';
      script += *script_of(batch[i]);
    }
    host.evaluate_script(script);
  }
}

}  // namespace qel_app
