/*
 * Builds the emote picker's JSON document and brings it to the page in two steps: the body is
 * stored under a path, then a posted script makes the page fetch that path. The categories last
 * given are kept in the gate, so the document can be built again from them with the gate's current
 * flags and a current index.
 */
#include "qel_app/page/picker.hpp"

#include <optional>
#include <string>

#include "qel_app/base/boot_log.hpp"

namespace qel_app {

using nlohmann::json;
using qel_core::emotes::CachedEmote;
using qel_core::emotes::EmoteIndex;
using qel_core::emotes::TwitchCategory;

bool flag(const Locked<bool>& value) { return value.get(); }

std::string emotes_fetch_script() { return fetched_event_js(kEmotesEvent, kEmotesJsonPath); }

json emote_entry_json(const CachedEmote& emote, std::string_view provider, bool subscribed, bool following) {
  // Only Twitch emotes that are not owned can be locked, and a kind outside these three stays
  // open. With following true and subscribed false, a "follower" emote is open and a
  // "subscriptions" one locked.
  bool locked = false;
  if (provider == "twitch" && !emote.owned) {
    if (emote.kind == "follower") locked = !following;
    else if (emote.kind == "subscriptions") locked = !subscribed;
    else if (emote.kind == "bitstier") locked = true;
  }
  return {
      {"animated", emote.animated},
      {"code", emote.code},
      {"fallback", emote.url},
      {"id", emote.id},
      {"locked", locked},
      {"provider", std::string(provider)},
      {"url", emote.url},
  };
}

json picker_document(const std::vector<TwitchCategory>& categories, const EmoteIndex& index, bool subscribed,
                     bool following) {
  json twitch = json::array();
  for (const auto& c : categories) {
    json emotes = json::array();
    for (const auto& e : c.emotes) emotes.push_back(emote_entry_json(e, "twitch", subscribed, following));
    twitch.push_back({
        {"avatarUrl", c.avatar_url.empty() ? json(nullptr) : json(c.avatar_url)},
        {"category", c.name},
        {"emotes", std::move(emotes)},
    });
  }
  const auto list = [&](const std::vector<CachedEmote>& emotes, std::string_view provider) {
    json out = json::array();
    for (const auto& e : emotes) out.push_back(emote_entry_json(e, provider, subscribed, following));
    return out;
  };
  return {
      {"bttv", list(index.list_bttv(), "bttv")},
      {"sevenTv", list(index.list_seventv(), "7tv")},
      {"twitch", std::move(twitch)},
  };
}

std::optional<std::string> publish_emote_index(const UiProxy& proxy, proxy::ExtraPages& extra, PickerGate& gate,
                                               const std::vector<TwitchCategory>& categories, const EmoteIndex& index) {
  // Stored before the document is built, so a later republish works from these categories even if
  // writing the JSON fails now.
  gate.categories.set(categories);
  const bool subscribed = flag(gate.subscribed);
  const bool following = flag(gate.following);
  std::string body;
  try {
    body = picker_document(categories, index, subscribed, following).dump();
  } catch (const json::exception& e) {
    // Text that is not UTF-8 cannot be written as JSON; the page keeps the last good index.
    std::string error = std::string("emotes json: ") + e.what();
    boot_log(error);
    return error;
  }
  // The body must be in place before the event is posted: the script fetches this path, and in the
  // other order it could read the previous document.
  extra.put_json(kEmotesJsonPath, std::move(body));
  post_fetched_event(proxy, kEmotesEvent, kEmotesJsonPath);
  return std::nullopt;
}

void republish_picker(const UiProxy& proxy, proxy::ExtraPages& extra, const SharedEmoteIndex& emotes,
                      PickerGate& gate) {
  const auto categories = gate.categories.get();
  if (categories.empty()) return;
  // Without a shared index a default-built one stands in, so the Twitch categories are still
  // published.
  const EmoteIndex index = emotes ? emotes->get() : EmoteIndex{};
  (void)publish_emote_index(proxy, extra, gate, categories, index);
}

}  // namespace qel_app
