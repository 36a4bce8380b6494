// Native records shaped as the JSON the page renders. Objects keep their members in ascending
// key order (nlohmann::json's ordered map), which is what the page and its tests expect.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "qel_app/page/ui_event.hpp"
#include "qel_app/base/shared_state.hpp"
#include "qel_core/chat.hpp"
#include "qel_core/config.hpp"
#include "qel_core/helix/records.hpp"

namespace qel_app {

// The "config" payload: sign-in state, the stored user name and the local server's base URL.
nlohmann::json config_json(const qel_core::AppConfig& cfg, std::string_view proxy_base);

// Posts "config".
void push_config(const UiProxy& proxy, const qel_core::AppConfig& cfg, std::string_view proxy_base);

// One chat message as a page chat item: word emotes of the index applied, badges resolved
// against the channel's badge index. The two locks are taken one after the other.
nlohmann::json chat_item_json(const SharedEmoteIndex& emotes, const SharedBadgeIndex& badges,
                              const qel_core::chat::ChatMessage& msg, bool history);

// Posts "chat" with an array of exactly one item (not from history).
void push_chat(const UiProxy& proxy, const SharedEmoteIndex& emotes, const SharedBadgeIndex& badges,
               const qel_core::chat::ChatMessage& msg);

// One followed channel as a page item (with its avatar colour and initials).
nlohmann::json follow_json(qel_core::FollowedChannel ch);

// A stable colour per login, so a channel without a picture keeps its tile colour.
std::string avatar_color(std::string_view login);

// The upper-case form of the first character ("?" for an empty name); can be two letters
// ("ß" gives "SS").
std::string initials(std::string_view display_name);

}  // namespace qel_app
