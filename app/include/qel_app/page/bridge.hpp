// The page bridge: page commands (`qel://` navigations turned into `NetCmd`s) and page events
// (scripts that call `window.__qel.dispatch`).
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qel_app/page/commands.hpp"
#include "qel_app/page/ui_event.hpp"
#include "qel_app/base/queue.hpp"

namespace qel_app {

using CommandQueue = UnboundedQueue<NetCmd>;
using CommandSender = CommandQueue::Sender;
using CommandReceiver = CommandQueue::Receiver;

// Every event the native side sends the page. docs/protocol.md lists exactly these as sent by
// the native side (a test holds the two equal); "emotes.replace" travels inside the script of
// `post_fetched_event`, which makes the page dispatch the fetched document to itself.
inline constexpr auto kPageEvents = std::to_array<std::string_view>({
    "auth",
    "browse.categories",
    "browse.category_streams",
    "browse.streams",
    "channel",
    "chat",
    "chat.history",
    "chatters",
    "config",
    "connection",
    "emotes.done",
    "emotes.replace",
    "emotes.reset",
    "follows",
    "player.error",
    "player.load",
    "player.reset",
    "points",
    "rewards",
    "rewards.redeemed",
    "search.channels",
    "stream",
});

namespace detail {
// Not constexpr on purpose: reaching it in a constant evaluation is the compile error.
void page_event_not_in_kPageEvents();

// Event names are written into scripts inside quotes, so none may hold a quote, a backslash or
// anything else that would need escaping there.
consteval bool page_event_names_plain() {
  for (std::string_view e : kPageEvents) {
    if (e.empty()) return false;
    for (char c : e) {
      if (!((c >= 'a' && c <= 'z') || c == '.' || c == '_')) return false;
    }
  }
  return true;
}
}  // namespace detail
static_assert(detail::page_event_names_plain(), "page event names are lower-case letters, '.' and '_'");

// The name of one page event. It can only be made at compile time from a name in kPageEvents,
// so posting an event the protocol document does not list fails to build.
class PageEvent {
public:
  consteval PageEvent(const char* name) : name_(name) {  // NOLINT: implicit on purpose
    bool listed = false;
    for (std::string_view e : kPageEvents) listed = listed || e == name_;
    if (!listed) detail::page_event_not_in_kPageEvents();
  }
  constexpr std::string_view name() const { return name_; }

private:
  std::string_view name_;
};

// Opens an absolute URL in the user's browser. The program hands over the window shell's
// `open_in_browser`; the bridge itself stays free of the desktop, so it runs without a display.
using UrlOpener = std::function<void(const std::string& url)>;

// Parses one `qel://` command URL by the rows of commands.hpp and acts on it: queues a worker's
// command on `tx`, opens a URL for "openUrl" through `open`, writes a boot-log line for "log" and
// "error". A word no row has, and a bridge command without its required parameter, do nothing.
// Never fails visibly.
void handle_qel(std::string_view url, const CommandSender& tx, const UrlOpener& open);

// What the web view's navigation hook does with one navigation.
enum class NavVerdict {
  Command,  // a page command from our own page: hand it to handle_qel, cancel the navigation
  Allow,    // a navigation within the local server's own origin
  Cancel,   // anything else: a command from a foreign page or frame, or leaving our origin
};

// `own_origin` is "http://127.0.0.1:<port>"; `current_uri` is what the web view shows now.
NavVerdict decide_navigation(std::string_view url, std::string_view current_uri,
                             std::string_view own_origin);

// True when `uri` lies within `origin` (the origin itself, or followed by '/', '?' or '#').
bool same_origin(std::string_view uri, std::string_view origin);

// The script of one page event: window.__qel&&window.__qel.dispatch(<name>,<payload>).
std::string dispatch_js(PageEvent name, const nlohmann::json& payload);

// The one way native code tells the page something: the event's script, posted through `proxy`.
// A window that has gone takes nothing, and nobody is told.
void post_event(const UiProxy& proxy, PageEvent name, const nlohmann::json& payload);

// The script that makes the page fetch the JSON document at `path` of the local server, past its
// cache, and dispatch it to itself as `name`; a failed fetch is dropped. For documents far too
// large for an event script.
std::string fetched_event_js(PageEvent name, std::string_view path);

// Posts that script through `proxy`, like `post_event`.
void post_fetched_event(const UiProxy& proxy, PageEvent name, std::string_view path);

// Makes the web view load `url` (the page's own address, once the local server is bound).
void navigate(const UiProxy& proxy, std::string url);

// The program's compact JSON text: members in key order, UTF-8 unescaped, non-finite numbers
// as null. Invalid UTF-8 inside strings is replaced by U+FFFD rather than failing.
std::string to_compact_json(const nlohmann::json& value);

}  // namespace qel_app
