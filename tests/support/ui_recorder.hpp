// A stand-in for the window's event loop: records every posted `UiEvent` so a test can wait for
// the ones it expects. Header-only, for the app test programs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qel_app/ui_event.hpp"

namespace qel_test {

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
