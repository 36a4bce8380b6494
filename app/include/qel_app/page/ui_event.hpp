// The native-to-page channel on the UI side: `UiEvent` and the proxy any thread posts it with.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qel_app {

// One text for the UI thread: "NAV:" followed by a URL asks the web view to load that URL;
// any other text is a script to evaluate in the page.
struct UiEvent {
  std::string text;
};

// Where posted events go: the window's event loop, or a recorder in tests.
class UiSink {
public:
  virtual ~UiSink() = default;
  // Queues one event for the UI thread; false once the loop has ended (the event is dropped).
  virtual bool post(UiEvent ev) = 0;
};

// The cheap, copyable handle every sender of page events holds. Senders ignore the result.
class UiProxy {
public:
  UiProxy() = default;
  explicit UiProxy(std::shared_ptr<UiSink> sink) : sink_(std::move(sink)) {}
  bool send(UiEvent ev) const { return sink_ ? sink_->post(std::move(ev)) : false; }
  bool send(std::string text) const { return send(UiEvent{std::move(text)}); }

private:
  std::shared_ptr<UiSink> sink_;
};

// What the UI thread's handler drives: the web view, or a recorder in tests.
class WebViewHost {
public:
  virtual ~WebViewHost() = default;
  // Starts loading `url`; an empty text on success, else the reason it was refused.
  virtual std::string load_url(const std::string& url) = 0;
  // Evaluates `script` in the page's main context; the result is not used.
  virtual void evaluate_script(const std::string& script) = 0;
};

// The UI thread's handling of one event: "NAV:" (case-sensitive, first four bytes) loads the
// rest as a URL and logs the outcome; anything else is evaluated as a script.
void handle_ui_event(const UiEvent& ev, WebViewHost& host);

// The scripts `dispatch_js` makes begin with this: each only hands an event to the page's queue.
inline constexpr std::string_view kPageDispatchPrefix = "window.__qel&&window.__qel.dispatch(";

// The UI thread's handling of a batch, in order. Consecutive page-event dispatches go to the page
// as one evaluation: a busy chat sends one per line, and each evaluation is a round trip to the
// web view's process and a task of its own there.
void handle_ui_events(const std::deque<UiEvent>& batch, WebViewHost& host);

}  // namespace qel_app
