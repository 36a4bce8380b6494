// Native records shaped as the JSON the page renders. Objects keep their members in ascending
// key order (nlohmann::json's ordered map), which is what the page and its tests expect.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "qel_core/config.hpp"
#include "qel_core/follows.hpp"

namespace qel_app {

// The "config" payload: sign-in state, the stored user name and the local server's base URL.
nlohmann::json config_json(const qel_core::AppConfig& cfg, std::string_view proxy_base);

// One followed channel as a page item (with its avatar colour and initials).
nlohmann::json follow_json(qel_core::FollowedChannel ch);

// A stable colour per login, so a channel without a picture keeps its tile colour.
std::string avatar_color(std::string_view login);

// The upper-case form of the first character ("?" for an empty name); can be two letters
// ("ß" gives "SS").
std::string initials(std::string_view display_name);

}  // namespace qel_app
