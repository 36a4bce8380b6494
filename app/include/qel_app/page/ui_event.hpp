// The native-to-page channel on the UI side: the messages (`UiEvent`) and the proxy any thread
// posts them with.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace qel_app {

class PageEvent;
class ProbeScripts;

namespace ui {
// Load `url` in the web view.
struct Navigate {
  std::string url;
};
// One page event: the script `dispatch_js` built, which only hands the event to the page's queue.
struct Dispatch {
  std::string script;
};
// Any other script for the page, from one of the named senders of the bridge.
struct Script {
  std::string text;
};
}  // namespace ui

// One message for the UI thread.
using UiEvent = std::variant<ui::Navigate, ui::Dispatch, ui::Script>;

// Where posted events go: the window's event loop, or a recorder in tests.
class UiSink {
public:
  virtual ~UiSink() = default;
  // Queues one event for the UI thread; false once the loop has ended (the event is dropped).
  virtual bool post(UiEvent ev) = 0;
};

// The cheap, copyable handle every sender of page events holds. It sends nothing by itself: each
// kind of message has its one way in, the bridge's named senders befriended below, so a page
// event is always a `dispatch_js` script (which the UI thread may join with its neighbours) and
// a script of another kind always has a name a reader can find.
class UiProxy {
public:
  UiProxy() = default;
  explicit UiProxy(std::shared_ptr<UiSink> sink) : sink_(std::move(sink)) {}

private:
  // False without a loop, or once it has ended; the senders ignore it.
  bool send(UiEvent ev) const { return sink_ ? sink_->post(std::move(ev)) : false; }

  friend void post_event(const UiProxy& proxy, PageEvent name, const nlohmann::json& payload);
  friend void navigate(const UiProxy& proxy, std::string url);
  friend void post_fetched_event(const UiProxy& proxy, PageEvent name, std::string_view path);
  friend class ProbeScripts;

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

// The UI thread's handling of one event: a navigation loads its URL and logs the outcome; a
// script of either kind is evaluated.
void handle_ui_event(const UiEvent& ev, WebViewHost& host);

// The UI thread's handling of a batch, in order. Consecutive page-event dispatches go to the page
// as one evaluation: a busy chat sends one per line, and each evaluation is a round trip to the
// web view's process and a task of its own there.
void handle_ui_events(const std::deque<UiEvent>& batch, WebViewHost& host);

}  // namespace qel_app
