/*
 * Renders chat message parts and badges as HTML strings. Text, emote URLs, codes, badge names and
 * badge URLs all go through html_escape_into before they reach the output; only fixed markup is
 * appended directly. A badge's image address is taken from the optional index first and from a
 * built-in table second, and a badge with neither is left out.
 */
#include "qel_core/chat.hpp"

#include <array>

#include "qel_core/helix/badges.hpp"
#include "qel_core/endpoints.hpp"

namespace qel_core::chat {

// The string is a function-local static because the returned view points into it; a view of a
// temporary Endpoints would dangle.
std::string_view default_static_image_base() {
  static const std::string base = Endpoints{}.static_image_base;
  return base;
}

// Copies unescaped runs whole: `start` is the first byte not yet written. For `a<b`, the match at
// i = 1 appends `a` and `&lt;` and sets start to 2, then the final append adds `b`. Both quote
// kinds are replaced because the callers use double-quoted and single-quoted attributes.
void html_escape_into(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* rep = nullptr;
    switch (text[i]) {
      case '"': rep = "&quot;"; break;
      case '&': rep = "&amp;"; break;
      case '\'': rep = "&#39;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      // Continues the for loop, not the switch, so the appends below run only for a replaced
      // character.
      default: continue;
    }
    out.append(text.substr(start, i - start));
    out.append(rep);
    start = i + 1;
  }
  out.append(text.substr(start));
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  html_escape_into(out, text);
  return out;
}

std::string parts_to_html(const std::vector<ChatPart>& parts) {
  std::size_t guess = 0;
  for (const auto& p : parts) {
    if (const auto* t = p.as_text()) guess += t->text.size();
    else if (const auto* e = p.as_emote()) guess += e->code.size() + e->url.size() + 48;
  }
  std::string out;
  out.reserve(guess + guess / 8);
  for (const auto& p : parts) {
    if (const auto* t = p.as_text()) {
      html_escape_into(out, t->text);
      continue;
    }
    // Dereferenced without a check: a part that is not text must be an emote.
    const auto& e = *p.as_emote();
    out.append("<img class=\"emote");
    if (e.url.find("7tv") != std::string::npos) out.append(" emote-7tv");
    else if (e.url.find("betterttv") != std::string::npos) out.append(" emote-bttv");
    out.append("\" src=\"");
    html_escape_into(out, e.url);
    out.append("\" alt=\"");
    html_escape_into(out, e.code);
    out.append("\" />");
  }
  return out;
}

namespace {

struct FixedBadge {
  std::string_view name;
  std::string_view id;
};

constexpr std::array<FixedBadge, 15> kFixedBadges{{
    {"broadcaster", "5527c58c-fb7d-422d-b71b-f309dcb85cc1"},
    {"moderator", "3267646d-33f0-4b17-b3df-f923a41db1d0"},
    {"vip", "b817aba4-fad8-49e2-b88a-7cc744dfa6ec"},
    {"subscriber", "5d9f2208-5dd8-11e7-8513-2ff4adfae661"},
    {"premium", "bbbe0db0-a598-423e-86d0-f9fb98ca1933"},
    {"turbo", "bbbe0db0-a598-423e-86d0-f9fb98ca1933"},
    {"partner", "d12a2e27-16f6-41d0-ab77-b780518f00a3"},
    {"staff", "d97c37bd-a6f5-4c38-8f57-4e4bef88af34"},
    {"admin", "9ef7e029-3748-4dcc-be5b-4898ebbac080"},
    {"founder", "511b78a9-ab37-472f-9569-457753bbe7d3"},
    {"global_mod", "9384c307-4e19-4e4f-8e37-2b2919f39b64"},
    {"no_audio", "aef2cd08-f29b-45a1-8c12-d44d7fd5e6f0"},
    {"no_video", "199a0dba-58f3-494e-a7fc-1fa0a1001fb8"},
    {"artist-badge", "4300a897-03dc-4e83-8c0e-c332fee7057f"},
    {"glhf-pledge", "3158e758-3f7f-46ed-9ed8-febe50ba6f4a"},
}};

}  // namespace

std::string hardcoded_badge_cdn(std::string_view set_name, std::string_view image_base) {
  for (const auto& b : kFixedBadges) {
    if (b.name != set_name) continue;
    std::string url;
    // 11 is the length of "/badges/v1/" and 2 that of "/1".
    url.reserve(image_base.size() + 11 + b.id.size() + 2);
    url.append(image_base).append("/badges/v1/").append(b.id).append("/1");
    return url;
  }
  // An empty string means the name is unknown; badges_html_resolved then skips the badge.
  return {};
}

std::string badges_html_resolved(const std::vector<Badge>& badges, const helix::BadgeIndex* index,
                                 std::string_view image_base) {
  std::string out;
  for (const auto& b : badges) {
    std::string url;
    if (index != nullptr) {
      // An empty URL from the index counts as a miss, so the fixed table still gets its turn.
      if (auto found = index->lookup(b.name, b.version); found && !found->empty()) url = std::move(*found);
    }
    if (url.empty()) url = hardcoded_badge_cdn(b.name, image_base);
    if (url.empty()) continue;
    out.append("<img class='badge' src='");
    html_escape_into(out, url);
    out.append("' alt='");
    html_escape_into(out, b.name);
    out.append("' title='");
    html_escape_into(out, b.name);
    out.append("' />");
  }
  return out;
}

}  // namespace qel_core::chat
