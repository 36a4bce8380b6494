// A stand-in for the window's event loop: records every posted `UiEvent` so a test can wait for
// the ones it expects. Header-only, for the app test programs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel_app/page/ui_event.hpp"

namespace qel_test {

// One page event as the worker posts it: `window.__qel.dispatch("<name>", <payload>)`.
struct PageEvent {
  std::string name;
  nlohmann::json payload;
};

// Reads a dispatch script back into its event name and payload; other scripts give nothing.
inline std::optional<PageEvent> parse_dispatch(const std::string& script) {
  static const std::string prefix = "window.__qel&&window.__qel.dispatch(\"";
  if (!script.starts_with(prefix) || script.back() != ')') return std::nullopt;
  const auto name_end = script.find("\",", prefix.size());
  if (name_end == std::string::npos) return std::nullopt;
  PageEvent ev;
  ev.name = script.substr(prefix.size(), name_end - prefix.size());
  ev.payload = nlohmann::json::parse(script.substr(name_end + 2, script.size() - name_end - 3));
  return ev;
}

class UiRecorder final : public qel_app::UiSink {
public:
  bool post(qel_app::UiEvent ev) override {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    events_.push_back(std::move(ev.text));
    cv_.notify_all();
    return true;
  }

  // Makes later posts fail, as after the window has closed.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
  }

  std::vector<std::string> texts() const {
    std::lock_guard lk(mu_);
    return events_;
  }

  // The page events posted so far, in order; other posted texts are left out.
  std::vector<PageEvent> page_events() const {
    std::vector<PageEvent> out;
    for (const auto& t : texts()) {
      if (auto ev = parse_dispatch(t)) out.push_back(std::move(*ev));
    }
    return out;
  }

  // Waits until `pred` holds for the texts posted so far, or the deadline passes.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(events_); });
  }

private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  bool closed_ = false;
};

}  // namespace qel_test
