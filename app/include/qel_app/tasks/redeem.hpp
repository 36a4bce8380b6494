// The page's reward redemption: one independent task per "redeemReward" command. It picks the
// operation by the reward's automatic type, tells the page the outcome ("rewards.redeemed"),
// leaves one boot-log line and, after an automatic reward, a system line in the chat; all of it
// only while the channel it was made in is still the open one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qel_app/page/bridge.hpp"
#include "qel_app/tasks/channel_context.hpp"
#include "qel_core/chat.hpp"
#include "qel_core/gql/redeem.hpp"

namespace qel_app {

// What the worker hands one redemption, captured when the command was taken. The redemption
// itself runs to its end whatever the viewer does (the points are spent at the service), but
// neither its outcome nor its chat line says which channel it belongs to: an answer that comes
// after the channel was left or replaced posts nothing, and one boot-log line tells how it ended.
struct RedeemTask {
  ChannelContext ctx;
  std::string name;  // the chat line's author
  std::vector<qel_core::chat::Badge> own_badges;
  std::string color;
  cmd::RedeemReward reward;
};

// The system line an automatic reward leaves in the chat, or nothing for a custom reward.
std::optional<std::string> redeem_chat_text(const std::optional<std::string>& automatic_type,
                                            const std::optional<std::string>& prompt,
                                            const std::optional<std::string>& input, const std::string& title,
                                            std::int64_t cost);

// The "rewards.redeemed" payloads.
nlohmann::json redeemed_json(const qel_core::gql::RedeemResult& result);
nlohmann::json redeem_failed_json(const std::string& error, const std::string& reward_id);

// Runs the one operation and reports its outcome; never retried, never cancelled.
boost::asio::awaitable<void> redeem_reward_task(RedeemTask task);

}  // namespace qel_app
