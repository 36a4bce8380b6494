#include "qel_app/page/bridge.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <variant>

#include <glib.h>

#include "qel_app/page/ui_event.hpp"
#include "qel_app/base/boot_log.hpp"
#include "qel_core/text.hpp"

namespace qel_app {

namespace {

constexpr std::string_view kScheme = "qel://";

// How every script that hands the page an event begins.
constexpr std::string_view kPageDispatch = "window.__qel&&window.__qel.dispatch(";

// Keys are compared exactly; a later key replaces an earlier one.
using Query = std::map<std::string, std::string, std::less<>>;

Query parse_query(std::string_view q) {
  Query out;
  for (const auto& [key, value] : qel_core::text::query_pieces(q)) {
    out.insert_or_assign(qel_core::text::decode_query_value(key), qel_core::text::decode_query_value(value));
  }
  return out;
}

// The row's command with every parameter read from the query by its type; nothing when a
// required one is missing.
template <class Cmd, std::size_t N>
std::optional<Cmd> build(const CommandRow<Cmd, N>& row, const Query& q) {
  Cmd c{};
  for (const Param<Cmd>& p : row.params) {
    const auto it = q.find(p.key);
    const bool given = it != q.end();
    switch (p.type) {
      case ParamType::Text:
        if (given) c.*p.text = it->second;
        break;
      case ParamType::RequiredText:
        if (!given) return std::nullopt;
        c.*p.text = it->second;
        break;
      case ParamType::OptionalText:
        if (given && !it->second.empty()) c.*p.optional = it->second;
        break;
      case ParamType::Integer:
        // An optional sign, then one or more ASCII digits, within the signed 64-bit range.
        if (given) {
          c.*p.integer =
              qel_core::text::parse_decimal<std::int64_t>(it->second, {.plus = true, .minus = true}).value_or(0);
        }
        break;
    }
  }
  return c;
}

// Finds the row of `word` among `rows`, builds its command and hands it to `act`. False when no
// row has the word.
template <class Rows, class Act>
bool take_command(const Rows& rows, std::string_view word, const Query& q, Act&& act) {
  const auto take = [&](const auto& row) {
    if (!qel_core::text::iequals_ascii(row.word, word)) return false;
    if (auto c = build(row, q)) act(std::move(*c));
    return true;
  };
  return std::apply([&](const auto&... row) { return (take(row) || ...); }, rows);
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

void carry_out(const cmd::OpenUrl& c, const UrlOpener& open) {
  if (is_web_url(c.url) && open) open(c.url);
}
void carry_out(const cmd::Log& c, const UrlOpener&) { boot_log("js log: " + c.msg); }
void carry_out(const cmd::Error& c, const UrlOpener&) { boot_log("js error: " + c.msg); }

}  // namespace

std::string_view net_cmd_name(const NetCmd& c) {
  static const auto names = [] {
    std::array<std::string, std::variant_size_v<NetCmd>> out;
    std::size_t i = 0;
    std::apply([&](const auto&... row) { ((out[i++] = std::string(row.word)), ...); }, kWorkerCommands);
    for (std::string& name : out) {
      if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
    }
    return out;
  }();
  return names[c.index()];
}

void handle_qel(std::string_view url, const CommandSender& tx, const UrlOpener& open) {
  while (url.substr(0, kScheme.size()) == kScheme) url.remove_prefix(kScheme.size());

  std::string_view word = url;
  std::string_view query_raw;
  if (const auto q = url.find('?'); q != std::string_view::npos) {
    word = url.substr(0, q);
    query_raw = url.substr(q + 1);
  }
  while (!word.empty() && word.back() == '/') word.remove_suffix(1);
  const Query q = parse_query(query_raw);

  // A closed queue means the worker has ended: its commands are dropped silently.
  if (take_command(kWorkerCommands, word, q, [&](auto c) { (void)tx.send(NetCmd(std::move(c))); })) return;
  // Unknown words (the page's "orientation" and "videoRect" among them) do nothing.
  (void)take_command(kBridgeCommands, word, q, [&](const auto& c) { carry_out(c, open); });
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
