// The chat line parser, the emote-range reader and both HTML builders on one line from the
// chat server. Beyond not crashing:
// - a message's colour is a hex colour, its parts are never empty, every part and emote code is
//   text of the line, and where the emote ranges are well formed the parts put back together
//   are the message text;
// - the body and badge fragments hold nothing but the builders' own <img> elements with their
//   own attributes, every other character escaped, and reading the escapes back gives the parts.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "qel_core/helix/badges.hpp"
#include "qel_core/chat.hpp"
#include "qel_core/irc/client.hpp"
#include "qel_core/text.hpp"

namespace {

using qel_core::chat::ChatPart;
namespace irc = qel_core::irc;

constexpr std::string_view kBase = "https://img.example";

// Undoes the five escapes of html_escape; nothing when an '&' starts anything else.
std::optional<std::string> unescape(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&quot;", '"'}, {"&amp;", '&'}, {"&#39;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '"' || s[i] == '\'' || s[i] == '<' || s[i] == '>') return std::nullopt;
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    bool found = false;
    for (const auto& [e, c] : kEntities) {
      if (s.substr(i, e.size()) == e) {
        out += c;
        i += e.size();
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  return out;
}

// Takes `lit` off the front of `s`.
bool eat(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

// An attribute value up to its closing quote, unescaped.
std::optional<std::string> attr(std::string_view& s, char quote) {
  const auto end = s.find(quote);
  if (end == std::string_view::npos) return std::nullopt;
  auto v = unescape(s.substr(0, end));
  s.remove_prefix(end + 1);
  return v;
}

// Reads the body fragment back into parts; nothing when it holds anything the builder does not
// write.
std::optional<std::vector<ChatPart>> read_body(std::string_view html) {
  std::vector<ChatPart> parts;
  while (!html.empty()) {
    const auto lt = html.find('<');
    if (lt != 0) {
      auto text = unescape(html.substr(0, lt));
      if (!text) return std::nullopt;
      parts.push_back(ChatPart::text(std::move(*text)));
      if (lt == std::string_view::npos) break;
      html.remove_prefix(lt);
    }
    if (!eat(html, "<img class=\"emote")) return std::nullopt;
    if (!eat(html, " emote-7tv\"") && !eat(html, " emote-bttv\"") && !eat(html, "\"")) return std::nullopt;
    if (!eat(html, " src=\"")) return std::nullopt;
    auto url = attr(html, '"');
    if (!url || !eat(html, " alt=\"")) return std::nullopt;
    auto code = attr(html, '"');
    if (!code || !eat(html, " />")) return std::nullopt;
    parts.push_back(ChatPart::emote(std::move(*code), std::move(*url)));
  }
  return parts;
}

// The badge fragment: only <img class='badge' src='..' alt='..' title='..' />, alt equal to title.
bool badge_html_is_own(std::string_view html, std::size_t& count) {
  count = 0;
  while (!html.empty()) {
    if (!eat(html, "<img class='badge' src='")) return false;
    if (!attr(html, '\'') || !eat(html, " alt='")) return false;
    auto alt = attr(html, '\'');
    if (!alt || !eat(html, " title='")) return false;
    auto title = attr(html, '\'');
    if (!title || *title != *alt || !eat(html, " />")) return false;
    ++count;
  }
  return true;
}

// Adjacent text parts as one: the reader cannot tell two text parts in a row from one.
std::vector<ChatPart> merged(const std::vector<ChatPart>& parts) {
  std::vector<ChatPart> out;
  for (const auto& p : parts) {
    if (p.is_text() && !out.empty() && out.back().is_text()) {
      out.back().as_text()->text += p.as_text()->text;
    } else if (!(p.is_text() && p.as_text()->text.empty())) {
      out.push_back(p);
    }
  }
  return out;
}

std::string joined(const std::vector<ChatPart>& parts) {
  std::string out;
  for (const auto& p : parts) out += p.is_text() ? p.as_text()->text : p.as_emote()->code;
  return out;
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The harness's own reading of an "emotes" value: true when every item is id:start-end with
// plain decimal numbers, no two ranges share a position and every range lies inside the text.
bool ranges_well_formed(std::string_view emotes, std::size_t len) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  auto number = [](std::string_view s, std::size_t& v) {
    if (s.empty() || s.size() > 9) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<std::size_t>(c - '0');
    }
    return true;
  };
  std::size_t at = 0;
  while (at <= emotes.size()) {
    auto slash = emotes.find('/', at);
    if (slash == std::string_view::npos) slash = emotes.size();
    const std::string_view piece = emotes.substr(at, slash - at);
    at = slash + 1;
    const auto colon = piece.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view list = piece.substr(colon + 1);
    std::size_t k = 0;
    while (k <= list.size()) {
      auto comma = list.find(',', k);
      if (comma == std::string_view::npos) comma = list.size();
      const std::string_view item = list.substr(k, comma - k);
      k = comma + 1;
      const auto dash = item.find('-');
      std::size_t a = 0, b = 0;
      if (dash == std::string_view::npos || !number(item.substr(0, dash), a) ||
          !number(item.substr(dash + 1), b) || b < a || b >= len) {
        return false;
      }
      ranges.emplace_back(a, b);
    }
  }
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first <= ranges[i - 1].second) return false;
  }
  return true;
}

// `source` is the text the parts were cut from; a notice's parts are the service's system text
// with its escapes read, so they are only checked against the line when `from_line` holds.
void check_parts(const std::vector<ChatPart>& parts, std::string_view source, bool from_line = true) {
  QEL_FUZZ_CHECK(!parts.empty(), source);
  for (const auto& p : parts) {
    const std::string& t = p.is_text() ? p.as_text()->text : p.as_emote()->code;
    if (from_line) QEL_FUZZ_CHECK(source.find(t) != std::string_view::npos, t);
    if (p.is_emote()) {
      QEL_FUZZ_CHECK(!t.empty(), source);
      QEL_FUZZ_CHECK(p.as_emote()->url.starts_with(std::string(kBase) + "/emoticons/v2/"), p.as_emote()->url);
    }
  }
  const std::string html = qel_core::chat::parts_to_html(parts);
  const auto back = read_body(html);
  QEL_FUZZ_CHECK(back.has_value(), html);
  QEL_FUZZ_CHECK(merged(*back) == merged(parts), html);
}

void check_badges(const std::vector<qel_core::chat::Badge>& badges, std::string_view line) {
  qel_core::helix::BadgeIndex index;
  index.urls["subscriber/12"] = "https://b.example/sub\"<script>";
  index.urls["weird'set"] = "https://b.example/w'><b>";
  const qel_core::helix::BadgeIndex* none = nullptr;
  for (const qel_core::helix::BadgeIndex* idx : {none, static_cast<const qel_core::helix::BadgeIndex*>(&index)}) {
    const std::string html = qel_core::chat::badges_html_resolved(badges, idx, kBase);
    std::size_t count = 0;
    QEL_FUZZ_CHECK(badge_html_is_own(html, count), html);
    QEL_FUZZ_CHECK(count <= badges.size(), line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The chat reader makes every line valid UTF-8 before it parses it; so does the harness.
  const std::string valid = qel_core::text::sanitize_utf8(qel_fuzz::as_text(data, size));
  const std::string_view line = valid;

  // The emote-range reader on its own: the first line is the "emotes" value, the rest the text.
  {
    const auto nl = line.find('\n');
    const std::string_view emotes = line.substr(0, nl);
    const std::string_view text = nl == std::string_view::npos ? std::string_view{} : line.substr(nl + 1);
    const auto parts = irc::parse_parts(text, emotes, kBase);
    check_parts(parts, text);
    if (emotes.empty() || ranges_well_formed(emotes, code_points(text))) {
      QEL_FUZZ_CHECK(joined(parts) == text, line);
    }
  }

  const auto event = irc::parse_line(line, kBase);
  if (!event) return 0;
  if (const auto* m = event->get_if<irc::IrcEvent::Message>()) {
    const auto& msg = m->message;
    QEL_FUZZ_CHECK(irc::is_hex_color(msg.color), msg.color);
    check_parts(msg.parts, line, !msg.notice);
    check_badges(msg.badges, line);
    const auto tags = irc::split_tags(line).tags;
    const auto emotes = tags.find("emotes");
    if (!msg.notice && !msg.action && (!emotes || emotes->empty())) {
      // A PRIVMSG's parts are its text: all the line carries after " :", or else its last word.
      const std::string text = joined(msg.parts);
      // Past the sender's prefix first: it may hold "PRIVMSG " itself.
      std::string_view after = irc::split_tags(line).rest;
      after = after.substr(after.find(' ') + 1).substr(8);
      if (after.find(" :") != std::string_view::npos) {
        QEL_FUZZ_CHECK(line.ends_with(text), line);
      } else {
        while (after.ends_with(' ')) after.remove_suffix(1);
        QEL_FUZZ_CHECK(after.substr(after.rfind(' ') + 1) == text, line);
      }
    }
  } else if (const auto* us = event->get_if<irc::IrcEvent::UserState>()) {
    if (us->color) QEL_FUZZ_CHECK(irc::is_hex_color(*us->color), *us->color);
    check_badges(us->badges, line);
  } else if (const auto* room = event->get_if<irc::IrcEvent::RoomId>()) {
    QEL_FUZZ_CHECK(!room->room_id.empty(), line);
  }
  return 0;
}
