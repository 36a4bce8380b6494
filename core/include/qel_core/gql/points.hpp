// Channel points over GraphQL: the viewer's points context in a channel (balance, a bonus that
// can be claimed, the rewards and the subscriber emotes), claiming the watching bonus, and
// whether the viewer follows or is subscribed to a channel.
//
// Every operation is sent on the viewer's behalf (`gql_post_oauth`), keeps nothing between calls
// and reports every failure as an Error without logging it. Answers are read leniently: a
// missing or mistyped member reads as empty, 0 or false, and malformed records are skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qel_core/config.hpp"
#include "qel_core/endpoints.hpp"
#include "qel_core/error.hpp"
#include "qel_core/gql/transport.hpp"

namespace qel_core::gql {

// One channel-points reward, custom or automatic. The members are also the page's keys.
struct CustomReward {
  std::string id;
  std::string title;
  std::optional<std::string> prompt;
  std::int64_t cost = 0;
  bool is_enabled = true;
  bool is_paused = false;
  bool is_in_stock = true;
  bool require_user_input = false;
  std::optional<std::string> background_color;
  std::optional<std::string> image_url;
  std::optional<std::string> cooldown_expires_at;
  std::optional<std::int64_t> redemptions_redeemed_current_stream;
  std::optional<std::int64_t> max_per_stream;
  std::optional<std::int64_t> max_per_user_per_stream;
  std::optional<std::int64_t> global_cooldown_seconds;
  bool is_automatic = false;
  std::optional<std::string> automatic_type;

  bool operator==(const CustomReward&) const = default;
};

// One subscriber emote of the channel.
struct SubEmote {
  std::string id;
  std::string token;
  std::string tier;
  std::string asset_type;

  bool operator==(const SubEmote&) const = default;
};

struct ChannelPoints {
  std::string channel_id;
  std::int64_t balance = 0;
  std::optional<std::string> available_claim;
  std::vector<CustomReward> rewards;  // automatic first, then custom; ids unique
  std::vector<SubEmote> subscriber_emotes;
};

struct ClaimResult {
  std::int64_t current_points = 0;
  std::int64_t points_earned = 0;
};

// The page forms: snake_case keys for a reward (absent members as null), "assetType", "id",
// "tier", "token" for a subscriber emote.
nlohmann::json reward_json(const CustomReward& reward);
nlohmann::json rewards_json(const std::vector<CustomReward>& rewards);
nlohmann::json sub_emote_json(const SubEmote& emote);
nlohmann::json sub_emotes_json(const std::vector<SubEmote>& emotes);

// The full "ChannelPointsContext" query (mobile flavour); when it fails or its answer holds no
// context, the persisted query (TV flavour). Fails with the persisted query's error, or
// "channel points: empty context".
boost::asio::awaitable<Result<ChannelPoints>> channel_points(const Endpoints& endpoints, const config::AppConfig& settings,
                                                             std::string login,
                                                             std::chrono::milliseconds time_limit = kRequestTimeLimit);

// Claims the watching bonus `claim_id` in the channel (persisted "ClaimCommunityPoints", TV
// flavour). An answer without the expected members is a result of (0, 0), not a failure.
boost::asio::awaitable<Result<ClaimResult>> claim_community_points(
    const Endpoints& endpoints, const config::AppConfig& settings, std::string channel_id, std::string claim_id,
    std::chrono::milliseconds time_limit = kRequestTimeLimit);

// (follower, subscriber) of the viewer in the channel ("UserFollowStatus", mobile flavour).
boost::asio::awaitable<Result<std::pair<bool, bool>>> check_user_channel_relationship(
    const Endpoints& endpoints, const config::AppConfig& settings, std::string channel_id,
    std::chrono::milliseconds time_limit = kRequestTimeLimit);

// The request bodies, for the operations above and their tests.
nlohmann::json channel_points_full_body(const std::string& login);
nlohmann::json channel_points_persisted_body(const std::string& login);
nlohmann::json claim_body(const std::string& channel_id, const std::string& claim_id);
nlohmann::json follow_status_body(const std::string& channel_id);

// The answer parsers. `parse_channel_points` gives nothing when the answer names no channel.
std::optional<ChannelPoints> parse_channel_points(const nlohmann::json& answer);
std::optional<CustomReward> parse_single_reward(const nlohmann::json& reward);
ClaimResult parse_claim(const nlohmann::json& answer);
std::pair<bool, bool> parse_follow_status(const nlohmann::json& answer);

}  // namespace qel_core::gql
