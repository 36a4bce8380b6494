// The emote picker's index on the page: every emote of the open channel with its lock state,
// stored as a JSON document of the local server and fetched by the page, because it is far too
// large for an event script.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel_app/page/bridge.hpp"
#include "qel_app/page/ui_event.hpp"
#include "qel_app/proxy/server.hpp"
#include "qel_app/base/shared_state.hpp"
#include "qel_core/emotes/index.hpp"

namespace qel_app {

// Where the document is published, and under which event the page dispatches it to itself.
inline constexpr std::string_view kEmotesJsonPath = "/qel/emotes.json";
inline constexpr PageEvent kEmotesEvent = "emotes.replace";

// What is posted after each publication (`post_fetched_event`): the page fetches the document
// past its cache and dispatches it to itself as kEmotesEvent; a failed fetch is dropped.
std::string emotes_fetch_script();

// The value of a flag, read under its lock.
bool flag(const Locked<bool>& value);

// One picker entry. Only a Twitch emote the viewer does not own can be locked: a follower emote
// until the viewer follows, a subscriber emote until the viewer subscribes, a bits emote always.
nlohmann::json emote_entry_json(const qel_core::emotes::CachedEmote& emote, std::string_view provider,
                                bool subscribed, bool following);

// The whole document: {"bttv": [...], "sevenTv": [...], "twitch": [categories]}.
nlohmann::json picker_document(const std::vector<qel_core::emotes::TwitchCategory>& categories,
                               const qel_core::emotes::EmoteIndex& index, bool subscribed, bool following);

// Stores `categories` in the gate, publishes the document at /qel/emotes.json and tells the
// page to fetch it. A document that cannot be written as JSON leaves one boot-log line and
// the earlier document in place, and that line's text is the result; nothing when published.
std::optional<std::string> publish_emote_index(const UiProxy& proxy, proxy::ExtraPages& extra, PickerGate& gate,
                                               const std::vector<qel_core::emotes::TwitchCategory>& categories,
                                               const qel_core::emotes::EmoteIndex& index);

// Publishes the stored categories again with the gate's current flags and the shared index as
// it is now; nothing before the first publication of the run.
void republish_picker(const UiProxy& proxy, proxy::ExtraPages& extra, const SharedEmoteIndex& emotes,
                      PickerGate& gate);

}  // namespace qel_app
