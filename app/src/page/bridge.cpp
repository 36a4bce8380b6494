#include "qel_app/page/bridge.hpp"

#include <algorithm>
#include <map>

#include <glib.h>

#include "qel_app/page/ui_event.hpp"
#include "qel_app/worker/boot_log.hpp"
#include "qel_core/text.hpp"

namespace qel_app {

namespace {

constexpr std::string_view kScheme = "qel://";

// How every script that hands the page an event begins.
constexpr std::string_view kPageDispatch = "window.__qel&&window.__qel.dispatch(";

using Query = std::map<std::string, std::string>;

Query parse_query(std::string_view q) {
  Query out;
  for (const auto& [key, value] : qel_core::text::query_pieces(q)) {
    out.insert_or_assign(qel_core::text::decode_query_value(key), qel_core::text::decode_query_value(value));
  }
  return out;
}

std::string text_or_empty(const Query& q, const char* key) {
  auto it = q.find(key);
  return it == q.end() ? std::string{} : it->second;
}

// Missing and empty both mean "not given".
std::optional<std::string> non_empty(const Query& q, const char* key) {
  auto it = q.find(key);
  if (it == q.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// An optional sign, then one or more ASCII digits, within the signed 64-bit range; else 0.
std::int64_t parse_cost(const Query& q) {
  auto it = q.find("cost");
  if (it == q.end()) return 0;
  return qel_core::text::parse_decimal<std::int64_t>(it->second, {.plus = true, .minus = true}).value_or(0);
}

bool is_web_url(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return false;
  const std::string scheme = qel_core::text::ascii_lower(g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "");
  const char* host = g_uri_get_host(uri);
  const bool ok = (scheme == "http" || scheme == "https") && host != nullptr && *host != '\0';
  g_uri_unref(uri);
  return ok;
}

}  // namespace

std::string_view net_cmd_name(const NetCmd& c) {
  static constexpr std::string_view names[] = {
      "Ready",         "Connect",          "Send",
      "RefreshFollows", "RefreshPlayer",   "AuthStart",
      "AuthConfirm",   "AuthLogout",       "BrowseCategories",
      "BrowseStreams", "BrowseCategoryStreams", "SearchChannels",
      "FetchChatters", "Back",             "Pip",
      "RedeemReward",  "ChatRetry"};
  static_assert(std::size(names) == std::variant_size_v<NetCmd>);
  return names[c.index()];
}

void handle_qel(std::string_view url, const CommandSender& tx, const UrlOpener& open) {
  while (url.substr(0, kScheme.size()) == kScheme) url.remove_prefix(kScheme.size());

  std::string_view word_raw = url;
  std::string_view query_raw;
  if (const auto q = url.find('?'); q != std::string_view::npos) {
    word_raw = url.substr(0, q);
    query_raw = url.substr(q + 1);
  }
  while (!word_raw.empty() && word_raw.back() == '/') word_raw.remove_suffix(1);
  const std::string word = qel_core::text::ascii_lower(word_raw);
  const Query q = parse_query(query_raw);

  const auto* found = std::find_if(kPageCommands.begin(), kPageCommands.end(), [&](const PageCommandWord& w) {
    return qel_core::text::iequals_ascii(w.word, word);
  });
  // Unknown words (the page's "orientation" and "videoRect" among them) do nothing.
  if (found == kPageCommands.end()) return;

  NetCmd c;
  switch (found->command) {
    case PageCommand::Ready: c = cmd::Ready{}; break;
    case PageCommand::Connect: c = cmd::Connect{text_or_empty(q, "channel")}; break;
    case PageCommand::Send: c = cmd::Send{text_or_empty(q, "text")}; break;
    case PageCommand::RefreshFollows: c = cmd::RefreshFollows{}; break;
    case PageCommand::RefreshPlayer: c = cmd::RefreshPlayer{}; break;
    case PageCommand::AuthStart: c = cmd::AuthStart{}; break;
    case PageCommand::AuthConfirm: c = cmd::AuthConfirm{}; break;
    case PageCommand::AuthLogout: c = cmd::AuthLogout{}; break;
    case PageCommand::BrowseCategories: c = cmd::BrowseCategories{non_empty(q, "cursor")}; break;
    case PageCommand::BrowseStreams: c = cmd::BrowseStreams{non_empty(q, "cursor")}; break;
    case PageCommand::BrowseCategoryStreams:
      c = cmd::BrowseCategoryStreams{text_or_empty(q, "name"), non_empty(q, "cursor")};
      break;
    case PageCommand::SearchChannels: c = cmd::SearchChannels{text_or_empty(q, "query")}; break;
    case PageCommand::FetchChatters: c = cmd::FetchChatters{text_or_empty(q, "channel")}; break;
    case PageCommand::Back: c = cmd::Back{}; break;
    case PageCommand::Pip: c = cmd::Pip{}; break;
    case PageCommand::ChatRetry: c = cmd::ChatRetry{}; break;
    case PageCommand::RedeemReward: {
      cmd::RedeemReward r;
      r.channel_id = text_or_empty(q, "channel_id");
      r.reward_id = text_or_empty(q, "reward_id");
      r.title = text_or_empty(q, "title");
      r.prompt = non_empty(q, "prompt");
      r.input = non_empty(q, "input");
      r.automatic_type = non_empty(q, "automatic_type");
      r.cost = parse_cost(q);
      c = std::move(r);
      break;
    }
    case PageCommand::OpenUrl:
      if (auto it = q.find("url"); it != q.end() && is_web_url(it->second) && open) open(it->second);
      return;
    case PageCommand::Log:
    case PageCommand::Error:
      if (auto it = q.find("msg"); it != q.end()) boot_log("js " + word + ": " + it->second);
      return;
  }
  (void)tx.send(std::move(c));  // a closed queue means the worker has ended: drop silently
}

bool same_origin(std::string_view uri, std::string_view origin) {
  if (uri.substr(0, origin.size()) != origin) return false;
  if (uri.size() == origin.size()) return true;
  const char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

NavVerdict decide_navigation(std::string_view url, std::string_view current_uri,
                             std::string_view own_origin) {
  if (url.substr(0, kScheme.size()) == kScheme) {
    // Only our own page may command the worker. Frames are forbidden by the page's policy, and
    // the hook cannot tell a frame from the main frame, so the main frame's address decides.
    return same_origin(current_uri, own_origin) ? NavVerdict::Command : NavVerdict::Cancel;
  }
  // Nothing in the page navigates away; outside links go through "openUrl".
  return same_origin(url, own_origin) ? NavVerdict::Allow : NavVerdict::Cancel;
}

std::string to_compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dispatch_js(PageEvent name, const nlohmann::json& payload) {
  std::string payload_json = "{}";
  try {
    payload_json = to_compact_json(payload);
  } catch (const std::exception&) {
  }
  std::string out(kPageDispatch);
  out += '"';
  out += name.name();  // plain by the check beside kPageEvents: nothing to escape
  out += "\",";
  out += payload_json;
  out += ')';
  return out;
}

void post_event(const UiProxy& proxy, PageEvent name, const nlohmann::json& payload) {
  (void)proxy.send(ui::Dispatch{dispatch_js(name, payload)});
}

std::string fetched_event_js(PageEvent name, std::string_view path) {
  std::string out = "fetch('";
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += "',{cache:'no-store'}).then(function(r){return r.json()}).then(function(p){";
  out += kPageDispatch;
  out += '\'';
  out += name.name();
  out += "',p)}).catch(function(){})";
  return out;
}

void post_fetched_event(const UiProxy& proxy, PageEvent name, std::string_view path) {
  (void)proxy.send(ui::Script{fetched_event_js(name, path)});
}

void navigate(const UiProxy& proxy, std::string url) { (void)proxy.send(ui::Navigate{std::move(url)}); }

}  // namespace qel_app
