// The chat message model and its rendering into the HTML fragments the page inserts as markup.
//
// Everything that reaches the output from a chat line, an emote list or a badge list passes
// through `html_escape`, and attribute values are always quoted, so no outside text can open an
// element or an attribute.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qel_core::helix {
struct BadgeIndex;
}

namespace qel_core::chat {

// The static image CDN of the shipped endpoints; callers with other endpoints pass their own.
std::string_view default_static_image_base();

// One piece of a message body: plain text, or an emote with the code it covers and its image.
struct ChatPart {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Emote {
    std::string code;
    std::string url;
    bool operator==(const Emote&) const = default;
  };

  std::variant<Text, Emote> value;

  static ChatPart text(std::string t) { return ChatPart{Text{std::move(t)}}; }
  static ChatPart emote(std::string code, std::string url) {
    return ChatPart{Emote{std::move(code), std::move(url)}};
  }
  bool is_text() const { return value.index() == 0; }
  bool is_emote() const { return value.index() == 1; }
  const Text* as_text() const { return std::get_if<Text>(&value); }
  Text* as_text() { return std::get_if<Text>(&value); }
  const Emote* as_emote() const { return std::get_if<Emote>(&value); }
  bool operator==(const ChatPart&) const = default;
};

// One badge of a sender: set name, version, and the fixed-table image URL (may be empty).
struct Badge {
  std::string name;
  std::string version;
  std::string url;
  bool operator==(const Badge&) const = default;
};

// One chat line as the page shows it.
struct ChatMessage {
  std::string id;
  std::string display_name;
  std::string login;
  std::string color;
  std::string channel;
  std::vector<Badge> badges;
  std::vector<ChatPart> parts;  // never empty when built by the parser
  bool notice = false;
  bool action = false;
  bool operator==(const ChatMessage&) const = default;
};

// Replaces exactly the five characters " & ' < > with their entities.
std::string html_escape(std::string_view text);
void html_escape_into(std::string& out, std::string_view text);

// The body fragment: escaped text and <img class="emote ..."> elements.
std::string parts_to_html(const std::vector<ChatPart>& parts);

// The badge fragment. With an index, its URL for the set and version wins when non-empty;
// otherwise the fixed table decides; a badge without any URL produces nothing.
std::string badges_html_resolved(const std::vector<Badge>& badges, const helix::BadgeIndex* index,
                                 std::string_view image_base = default_static_image_base());

// The fixed image URL of a badge set, or an empty text for sets outside the table.
std::string hardcoded_badge_cdn(std::string_view set_name,
                                std::string_view image_base = default_static_image_base());

}  // namespace qel_core::chat
