// The page bridge: page commands (`qel://` navigations turned into `NetCmd`s) and page events
// (scripts that call `window.__qel.dispatch`).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "qel_app/page/ui_event.hpp"
#include "qel_app/worker/queue.hpp"

namespace qel_app {

namespace cmd {
struct Ready {};
struct Connect { std::string channel; };
struct Send { std::string text; };
struct RefreshFollows {};
struct RefreshPlayer {};
struct AuthStart {};
struct AuthConfirm {};
struct AuthLogout {};
struct BrowseCategories { std::optional<std::string> cursor; };
struct BrowseStreams { std::optional<std::string> cursor; };
struct BrowseCategoryStreams {
  std::string name;
  std::optional<std::string> cursor;
};
struct SearchChannels { std::string query; };
struct FetchChatters { std::string channel; };
struct Back {};
struct Pip {};
// "Retry now": join the open channel's chat again at once when it is down and no attempt is
// under way.
struct ChatRetry {};
struct RedeemReward {
  std::string channel_id;
  std::string reward_id;
  std::string title;
  std::optional<std::string> prompt;
  std::optional<std::string> input;
  std::optional<std::string> automatic_type;
  std::int64_t cost = 0;
};
}  // namespace cmd

// One page command for the network worker. The alternative order is the command order the
// worker dispatches on.
using NetCmd = std::variant<cmd::Ready, cmd::Connect, cmd::Send, cmd::RefreshFollows,
                            cmd::RefreshPlayer, cmd::AuthStart, cmd::AuthConfirm, cmd::AuthLogout,
                            cmd::BrowseCategories, cmd::BrowseStreams, cmd::BrowseCategoryStreams,
                            cmd::SearchChannels, cmd::FetchChatters, cmd::Back, cmd::Pip,
                            cmd::RedeemReward, cmd::ChatRetry>;

using CommandQueue = UnboundedQueue<NetCmd>;
using CommandSender = CommandQueue::Sender;
using CommandReceiver = CommandQueue::Receiver;

// The variant's name as written in code ("Ready", "Connect", ...), for logs and tests.
std::string_view net_cmd_name(const NetCmd& c);

// Opens an absolute URL in the user's browser. The program hands over the window shell's
// `open_in_browser`; the bridge itself stays free of the desktop, so it runs without a display.
using UrlOpener = std::function<void(const std::string& url)>;

// Parses one `qel://` command URL and acts on it: queues a `NetCmd` on `tx`, opens a URL for
// "openurl" through `open`, writes a boot-log line for "log" and "error". Never fails visibly.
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
std::string dispatch_js(std::string_view name, const nlohmann::json& payload);

// The one way native code tells the page something: the event's script, posted through `proxy`.
// A window that has gone takes nothing, and nobody is told.
void post_event(const UiProxy& proxy, std::string_view name, const nlohmann::json& payload);

// The program's compact JSON text: members in key order, UTF-8 unescaped, non-finite numbers
// as null. Invalid UTF-8 inside strings is replaced by U+FFFD rather than failing.
std::string to_compact_json(const nlohmann::json& value);

}  // namespace qel_app
