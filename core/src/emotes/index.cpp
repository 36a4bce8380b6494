/*
 * Keeps emotes in one map per source, keyed by emote code, and uses them to turn words of chat
 * text into emote parts. The merge functions fill the maps from parsed JSON, skipping entries that
 * lack an id or a code, and a later entry replaces an earlier one with the same code.
 * apply_word_emotes then finds each word through EmoteIndex::lookup, so merges must come before it
 * to have an effect.
 */
#include "qel_core/emotes/index.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "qel_core/json_read.hpp"
#include "qel_core/text.hpp"

namespace qel_core::emotes {

using chat::ChatPart;

// The order of the maps is the precedence: a code present in several resolves to seventv, then
// bttv, then twitch. The result points into the map, so it must not be kept past a change to that
// entry.
const CachedEmote* EmoteIndex::lookup(std::string_view word) const {
  for (const EmoteMap* map : {&seventv, &bttv, &twitch}) {
    if (auto it = map->find(word); it != map->end()) return &it->second;
  }
  return nullptr;
}

void sort_by_code(std::vector<CachedEmote>& list) {
  std::vector<std::pair<std::string, CachedEmote>> keyed;
  keyed.reserve(list.size());
  // std::move is only a cast here: to_lower has read the code before emplace_back moves the emote
  // into the pair.
  for (auto& e : list) keyed.emplace_back(text::to_lower(e.code), std::move(e));
  // Stable, so codes that differ only in case, such as "Kappa" and "kappa", keep their incoming
  // order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  list.clear();
  for (auto& [key, e] : keyed) list.push_back(std::move(e));
}

namespace {

std::vector<CachedEmote> sorted_copy(const EmoteMap& map) {
  std::vector<CachedEmote> out;
  out.reserve(map.size());
  for (const auto& [code, e] : map) out.push_back(e);
  sort_by_code(out);
  return out;
}

void add_bttv(EmoteIndex& index, const nlohmann::json& e, std::string_view image_base) {
  const std::string id_text = json_read::string_member(e, "id");
  std::string code_text = json_read::string_member(e, "code");
  if (code_text.empty() || id_text.empty()) return;
  const bool anim = json_read::bool_member(e, "animated");
  CachedEmote emote;
  emote.url.append(image_base).append("/emote/").append(id_text).append("/2x.").append(anim ? "gif" : "png");
  emote.id = id_text;
  emote.code = code_text;
  emote.animated = anim;
  // The code is moved into the key only now, after emote.code has taken its own copy.
  index.bttv.insert_or_assign(std::move(code_text), std::move(emote));
}

}  // namespace

std::vector<CachedEmote> EmoteIndex::list_bttv() const { return sorted_copy(bttv); }
std::vector<CachedEmote> EmoteIndex::list_seventv() const { return sorted_copy(seventv); }

void merge_bttv(EmoteIndex& index, const nlohmann::json& reply, std::string_view bttv_image_base) {
  if (reply.is_array()) {
    for (const auto& e : reply) add_bttv(index, e, bttv_image_base);
    return;
  }
  // Shared emotes are merged second, so they win over a channel emote with the same code.
  for (const char* key : {"channelEmotes", "sharedEmotes"}) {
    const auto* list = json_read::member(reply, key);
    if (list == nullptr || !list->is_array()) continue;
    for (const auto& e : *list) add_bttv(index, e, bttv_image_base);
  }
}

void merge_7tv_set(EmoteIndex& index, const nlohmann::json& set, std::string_view seventv_image_base) {
  const auto* emotes = json_read::member(set, "emotes");
  if (emotes == nullptr || !emotes->is_array()) return;
  for (const auto& e : *emotes) {
    std::string name_text = json_read::string_member(e, "name");
    const std::string id_text = json_read::string_member(e, "id");
    if (name_text.empty() || id_text.empty()) continue;

    const auto* data = json_read::member(e, "data");
    const auto host_url = json_read::as_string(json_read::member(json_read::member(data, "host"), "url"));
    CachedEmote emote;
    if (host_url) {
      const std::string& raw = *host_url;
      std::string base = raw.size() > 3 && raw.starts_with("http") ? raw : "https:" + raw;
      while (!base.empty() && base.back() == '/') base.pop_back();
      emote.url = base + "/2x.webp";
    } else {
      emote.url.append(seventv_image_base).append("/emote/").append(id_text).append("/2x.webp");
    }
    emote.animated = json_read::bool_member(data, "animated");
    emote.id = id_text;
    emote.code = name_text;
    index.seventv.insert_or_assign(std::move(name_text), std::move(emote));
  }
}

// Splits text parts at white space and looks up whole words, so "Kappa!" does not match "Kappa".
// White space is kept as it was: "hi Kappa !" gives text "hi ", the emote, then text " !". Other
// parts are copied through unchanged. A word never spans two input parts, though their text may
// end up joined in the output.
std::vector<ChatPart> apply_word_emotes(const std::vector<ChatPart>& parts, const EmoteIndex& index) {
  std::vector<ChatPart> out;
  out.reserve(parts.size());
  // Extends the last output part if it is text, which keeps a run of ordinary words in one part
  // instead of one per word.
  const auto append_text = [&](std::string_view t) {
    if (!out.empty()) {
      if (auto* last = out.back().as_text()) {
        last->text.append(t);
        return;
      }
    }
    out.push_back(ChatPart::text(std::string(t)));
  };
  for (const auto& part : parts) {
    const auto* t = part.as_text();
    if (t == nullptr) {
      out.push_back(part);
      continue;
    }
    const std::string_view s = t->text;
    std::size_t i = 0;
    while (i < s.size()) {
      const std::size_t start = i;
      std::size_t next = i;
      const char32_t cp = text::next_code_point(s, next);
      if (text::is_white_space(cp)) {
        append_text(s.substr(start, next - start));
        i = next;
        continue;
      }
      // A maximal run of non-white-space code points is one word.
      i = next;
      while (i < s.size()) {
        // `k` probes ahead so that `i` stops before the white space, which the outer loop then
        // copies.
        std::size_t k = i;
        if (text::is_white_space(text::next_code_point(s, k))) break;
        i = k;
      }
      const std::string_view word = s.substr(start, i - start);
      if (const CachedEmote* e = index.lookup(word)) out.push_back(ChatPart::emote(e->code, e->url));
      else append_text(word);
    }
  }
  return out;
}

// An entry matching by id or by code counts as the same emote. The first one stays, and a
// duplicate can only switch its owned flag on, never off.
void push_unique(std::vector<CachedEmote>& list, CachedEmote emote) {
  for (auto& existing : list) {
    if (existing.id == emote.id || existing.code == emote.code) {
      if (emote.owned) existing.owned = true;
      return;
    }
  }
  list.push_back(std::move(emote));
}

}  // namespace qel_core::emotes
