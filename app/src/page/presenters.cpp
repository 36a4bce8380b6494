/*
 * Turns settings, chat messages and followed channels into the JSON objects the page receives. The
 * push functions build an object and post it as an event, while follow_json only returns its
 * object. Emotes and badges are resolved when a chat item is built, so an item reflects the
 * indexes as they were at that moment.
 */
#include "qel_app/page/presenters.hpp"

#include <glib.h>

#include "qel_app/page/bridge.hpp"
#include "qel_core/emotes/index.hpp"

#include <cstdint>
#include <cstdio>

namespace qel_app {

nlohmann::json config_json(const qel_core::AppConfig& cfg, std::string_view proxy_base) {
  // The page learns only whether a TV token exists; the token itself is not put in the object.
  return {
      {"authed", cfg.is_authed()},
      {"hasTvToken", !cfg.twitch.tv_token.empty()},
      {"proxyBase", std::string(proxy_base)},
      {"username", cfg.twitch.username},
  };
}

void push_config(const UiProxy& proxy, const qel_core::AppConfig& cfg, std::string_view proxy_base) {
  post_event(proxy, "config", config_json(cfg, proxy_base));
}

nlohmann::json chat_item_json(const SharedEmoteIndex& emotes, const SharedBadgeIndex& badges,
                              const qel_core::chat::ChatMessage& msg, bool history) {
  std::vector<qel_core::chat::ChatPart> parts =
      emotes ? emotes->with([&](const qel_core::emotes::EmoteIndex& index) {
        return qel_core::emotes::apply_word_emotes(msg.parts, index);
      })
             : msg.parts;
  std::string badges_html =
      badges ? badges->with([&](const qel_core::helix::BadgeIndex& index) {
        return qel_core::chat::badges_html_resolved(msg.badges, &index);
      })
             : qel_core::chat::badges_html_resolved(msg.badges, nullptr);
  return {
      {"avatarUrl", ""},
      {"badgesHtml", std::move(badges_html)},
      {"color", msg.color},
      {"displayName", msg.display_name},
      {"id", msg.id},
      {"isAction", msg.action},
      {"isHistory", history},
      {"isSystem", msg.notice},
      {"messageHtml", qel_core::chat::parts_to_html(parts)},
      {"username", msg.login},
  };
}

void push_chat(const UiProxy& proxy, const SharedEmoteIndex& emotes, const SharedBadgeIndex& badges,
               const qel_core::chat::ChatMessage& msg) {
  // The payload is an array even for a single message.
  nlohmann::json items = nlohmann::json::array();
  items.push_back(chat_item_json(emotes, badges, msg, false));
  post_event(proxy, "chat", items);
}

std::string avatar_color(std::string_view login) {
  // FNV-1a's step with its own starting value: kept as it is so tiles keep their colours.
  std::uint32_t h = 0x811C8E25u;
  // The product wraps at 32 bits, which the hash relies on.
  for (unsigned char b : login) h = (h ^ b) * 0x01000193u;
  // The masks and offsets keep red in 0x50-0x9F, green in 0x30-0x6F and blue in 0xA0-0xFF, so each
  // prints as two digits and the text with its final NUL fills out[8] exactly. An empty login
  // leaves h at 0x811C8E25 and gives "#553ebc".
  const unsigned red = (h & 0x4Fu) + 0x50u;
  const unsigned green = ((h >> 8) & 0x3Fu) + 0x30u;
  const unsigned blue = ((h >> 16) & 0xFFu) | 0xA0u;
  char out[8];
  std::snprintf(out, sizeof out, "#%02x%02x%02x", red, green, blue);
  return out;
}

std::string initials(std::string_view display_name) {
  if (display_name.empty()) return "?";
  // One whole character: a lead byte and its continuation bytes.
  std::size_t len = 1;
  while (len < display_name.size() && (static_cast<unsigned char>(display_name[len]) & 0xC0) == 0x80) ++len;
  std::string first(display_name.substr(0, len));
  // g_utf8_strup needs valid UTF-8, so a broken first character is returned as it stands.
  if (!g_utf8_validate(first.data(), static_cast<gssize>(first.size()), nullptr)) return first;
  // GLib applies the full mapping (SpecialCasing), which the C library's towupper does not.
  gchar* up = g_utf8_strup(first.data(), static_cast<gssize>(first.size()));
  // The result can be longer than the one character taken: "ß" becomes "SS".
  std::string out = up ? up : first;
  g_free(up);
  return out;
}

nlohmann::json follow_json(qel_core::FollowedChannel ch) {
  // Entries are evaluated from top to bottom, so avatar_color reads ch.login before the "login"
  // entry moves it away. display_name is copied, not moved, because initials still needs it
  // further down.
  nlohmann::json j = {
      {"avatarColor", avatar_color(ch.login)},
      {"displayName", ch.display_name},
      {"duration", std::move(ch.duration)},
      {"gameName", std::move(ch.game_name)},
      {"id", std::move(ch.id)},
      {"initials", initials(ch.display_name)},
      {"isLive", ch.live},
      {"login", std::move(ch.login)},
      {"profileImageUrl", std::move(ch.profile_image_url)},
      {"startedAt", std::move(ch.started_at)},
      {"statusLabel", ch.live ? "LIVE" : ""},
      {"streamTitle", std::move(ch.title)},
      {"thumbnailUrl", std::move(ch.thumbnail_url)},
      {"viewerCount", ch.viewer_count},
  };
  return j;
}

}  // namespace qel_app
