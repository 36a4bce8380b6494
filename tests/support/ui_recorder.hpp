// A stand-in for the window's event loop: records every posted `UiEvent` so a test can read back
// and wait for the page events it expects, and holds every page event's payload members to
// docs/protocol.md when it goes. Header-only, for the app test programs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol_doc.hpp"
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

// The text a message carries: a navigation's URL, a script's text.
inline std::string text_of(const qel_app::UiEvent& ev) {
  if (const auto* nav = std::get_if<qel_app::ui::Navigate>(&ev)) return nav->url;
  if (const auto* d = std::get_if<qel_app::ui::Dispatch>(&ev)) return d->script;
  return std::get<qel_app::ui::Script>(ev).text;
}

class UiRecorder final : public qel_app::UiSink {
public:
  UiRecorder() = default;
  UiRecorder(const UiRecorder&) = delete;
  UiRecorder& operator=(const UiRecorder&) = delete;
  // Whatever the test itself looked at, no event it made the worker post carries a member the
  // protocol document does not list.
  ~UiRecorder() override {
    for (const auto& ev : page_events()) expect_documented_payload(ev.name, ev.payload);
  }

  bool post(qel_app::UiEvent ev) override {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    events_.push_back(text_of(ev));
    messages_.push_back(std::move(ev));
    cv_.notify_all();
    return true;
  }

  // Every posted message as it was posted.
  std::vector<qel_app::UiEvent> messages() const {
    std::lock_guard lk(mu_);
    return messages_;
  }

  // Makes later posts fail, as after the window has closed.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
  }

  // The text of every posted message (`text_of`), in order.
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

  // Every posted text in order, as page events; texts that are not page events (the navigation,
  // the emote-index script) are nameless entries, so positions match `texts()`.
  std::vector<PageEvent> events() const {
    std::vector<PageEvent> out;
    for (const auto& t : texts()) out.push_back(parse_dispatch(t).value_or(PageEvent{}));
    return out;
  }

  // The page events of one name, in order.
  std::vector<PageEvent> events_named(const std::string& name) const {
    std::vector<PageEvent> out;
    for (auto& ev : page_events()) {
      if (ev.name == name) out.push_back(std::move(ev));
    }
    return out;
  }

  // How many page events of that name were posted from position `from` on.
  std::size_t count(const std::string& name, std::size_t from = 0) const {
    const auto evs = events();
    std::size_t n = 0;
    for (std::size_t i = from; i < evs.size(); ++i) n += evs[i].name == name;
    return n;
  }

  // Waits until `count` page events of that name have been posted.
  bool wait_count(const std::string& name, std::size_t count,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_for(
        [&](const std::vector<std::string>& texts) {
          std::size_t n = 0;
          for (const auto& t : texts) {
            auto ev = parse_dispatch(t);
            n += ev && ev->name == name;
          }
          return n >= count;
        },
        limit);
  }

  // Waits until an event of that name at or after position `from` satisfies `pred`, and gives
  // its position; throws (failing the test) when none comes.
  std::size_t wait_event(const std::string& name, std::size_t from = 0,
                         const std::function<bool(const nlohmann::json&)>& pred = nullptr) {
    std::size_t found = SIZE_MAX;
    wait_for([&](const std::vector<std::string>& texts) {
      for (std::size_t i = from; i < texts.size(); ++i) {
        auto ev = parse_dispatch(texts[i]);
        if (ev && ev->name == name && (!pred || pred(ev->payload))) {
          found = i;
          return true;
        }
      }
      return false;
    });
    if (found == SIZE_MAX) throw std::runtime_error("no \"" + name + "\" event after " + std::to_string(from));
    return found;
  }

private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<qel_app::UiEvent> messages_;
  bool closed_ = false;
};

}  // namespace qel_test
