// Spending channel points: the custom-reward redemption and the three automatic rewards that
// have mutations of their own (a random subscriber emote, a highlighted chat message, a chosen
// subscriber emote).
//
// Every call is sent on the viewer's behalf (`gql_post_oauth`) with a fresh transaction id and
// gives one result or an Error whose display text is fit to show the viewer: the service's
// refusal codes become fixed Russian texts, a code without a text of its own is shown as it is.
// A transport failure is returned unchanged. Nothing is retried here and nothing is logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qel_core/config.hpp"
#include "qel_core/endpoints.hpp"
#include "qel_core/error.hpp"
#include "qel_core/gql/transport.hpp"

namespace qel_core::gql {

struct RedeemResult {
  std::optional<std::int64_t> balance;  // when the answer carried one
  std::string id;                       // redemption id, or the transaction id sent (automatic)
  std::string status = "FULFILLED";
  std::string reward_id;
  std::string title;
  std::int64_t cost = 0;

  bool operator==(const RedeemResult&) const = default;
};

// The automatic reward types that have a mutation of their own.
inline constexpr std::string_view kRandomSubEmoteUnlock = "RANDOM_SUB_EMOTE_UNLOCK";
inline constexpr std::string_view kSendHighlightedMessage = "SEND_HIGHLIGHTED_MESSAGE";
inline constexpr std::string_view kChosenSubEmoteUnlock = "CHOSEN_SUB_EMOTE_UNLOCK";

// One redemption of a custom reward, as the page names the reward.
struct CustomRedemption {
  std::string channel_id;
  std::string reward_id;
  std::string title;
  std::int64_t cost = 0;
  std::optional<std::string> prompt;      // sent only when given
  std::optional<std::string> text_input;  // sent only when given
};

// Persisted "RedeemCustomReward" (web flavour); also serves automatic rewards without a mutation
// of their own.
boost::asio::awaitable<Result<RedeemResult>> redeem_custom_reward(
    const Endpoints& endpoints, const config::AppConfig& settings, CustomRedemption reward,
    std::chrono::milliseconds time_limit = kRequestTimeLimit);

// "UnlockRandomSubscriberEmote" (mobile flavour).
boost::asio::awaitable<Result<RedeemResult>> unlock_random_sub_emote(
    const Endpoints& endpoints, const config::AppConfig& settings, std::string channel_id, std::int64_t cost,
    std::chrono::milliseconds time_limit = kRequestTimeLimit);

// "SendHighlightedChatMessage" (mobile flavour).
boost::asio::awaitable<Result<RedeemResult>> send_highlighted_chat_message(
    const Endpoints& endpoints, const config::AppConfig& settings, std::string channel_id, std::string message,
    std::int64_t cost, std::chrono::milliseconds time_limit = kRequestTimeLimit);

// "UnlockChosenSubscriberEmote" (mobile flavour).
boost::asio::awaitable<Result<RedeemResult>> unlock_chosen_sub_emote(
    const Endpoints& endpoints, const config::AppConfig& settings, std::string channel_id, std::string emote_id,
    std::int64_t cost, std::chrono::milliseconds time_limit = kRequestTimeLimit);

// The request bodies, for the operations above and their tests.
nlohmann::json redeem_custom_body(const CustomRedemption& reward, const std::string& transaction_id);
// `reward_type` is one of the three constants above; `extra` the operation's own input member
// ("message" or "emoteID"), ignored for the random unlock.
nlohmann::json automatic_redeem_body(std::string_view reward_type, const std::string& channel_id, std::int64_t cost,
                                     const std::string& extra, const std::string& transaction_id);

// The answer of "RedeemCustomReward": a result, or `Message` with the refusal's text or
// "empty redeem response".
Result<RedeemResult> parse_redeem(const nlohmann::json& answer);

// The answer of one automatic mutation, for the given type, the channel, the cost and the
// transaction id that was sent.
Result<RedeemResult> parse_automatic_redeem(std::string_view reward_type, const nlohmann::json& answer,
                                            const std::string& channel_id, std::int64_t cost,
                                            const std::string& transaction_id);

// The text shown for a refusal code of "RedeemCustomReward": its fixed text, else the code.
std::string redeem_refusal_text(std::string_view code);

}  // namespace qel_core::gql
