// The emote index of the open channel (Twitch, BTTV and 7TV emotes by code), the parsers of the
// BTTV and 7TV answers, and the word substitution that turns emote words into emote parts.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "qel_core/chat.hpp"

namespace qel_core::emotes {

// One emote of any provider.
struct CachedEmote {
  std::string id;
  std::string code;   // the word typed in chat
  std::string url;
  std::string kind;   // the service's emote type; empty for BTTV and 7TV
  std::string owner;  // owner channel id of a Twitch emote; empty for BTTV and 7TV
  bool animated = false;
  bool owned = false;
  bool operator==(const CachedEmote&) const = default;
};

// One group of Twitch emotes in the emote picker.
struct TwitchCategory {
  std::string name;
  std::string avatar_url;  // may be empty
  std::vector<CachedEmote> emotes;
  bool operator==(const TwitchCategory&) const = default;
};

// Heterogeneous lookup so a word view from a message needs no copy.
struct CodeHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using EmoteMap = std::unordered_map<std::string, CachedEmote, CodeHash, std::equal_to<>>;

// Three maps from code to emote; a word resolves to 7TV first, then BTTV, then Twitch.
struct EmoteIndex {
  EmoteMap twitch;
  EmoteMap bttv;
  EmoteMap seventv;

  const CachedEmote* lookup(std::string_view word) const;
  // Copies of one map's emotes sorted by the lower-cased code (stable, UTF-8 byte order).
  std::vector<CachedEmote> list_bttv() const;
  std::vector<CachedEmote> list_seventv() const;
  bool empty() const { return twitch.empty() && bttv.empty() && seventv.empty(); }
};

// Adds the emotes of one BTTV reply (a global list, or a channel object) to `index.bttv`.
void merge_bttv(EmoteIndex& index, const nlohmann::json& reply, std::string_view bttv_image_base);
// Adds the emotes of one 7TV emote set to `index.seventv`.
void merge_7tv_set(EmoteIndex& index, const nlohmann::json& set, std::string_view seventv_image_base);

// Replaces every whitespace-separated word of the text parts that the index knows by an emote
// part; the text between emotes stays in one text part.
std::vector<chat::ChatPart> apply_word_emotes(const std::vector<chat::ChatPart>& parts, const EmoteIndex& index);

// Appends `emote` unless an element has the same id (or else the same code); a matching element
// becomes owned when `emote` is.
void push_unique(std::vector<CachedEmote>& list, CachedEmote emote);

// Sorts emotes stably by the Unicode lower-case form of their codes.
void sort_by_code(std::vector<CachedEmote>& list);

}  // namespace qel_core::emotes
