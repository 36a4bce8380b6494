// The channel-points task of an open channel: every cycle it reads the viewer's points context,
// claims the watching bonus when one is offered, tells the page ("points", "rewards") and,
// about once a minute while the channel is live, reports a watched minute.
#pragma once

#include <cstdint>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qel_app/tasks/channel_context.hpp"
#include "qel_core/gql/points.hpp"

namespace qel_app {

// The "rewards" payload of one context.
nlohmann::json rewards_payload(std::int64_t balance, const qel_core::gql::ChannelPoints& context);

// What a successful claim makes of the cycle's balance: (balance, claimed). The service's
// balance wins when it gives one; a claim that reports no points counts as the usual 50.
std::pair<std::int64_t, std::int64_t> balance_after_claim(std::int64_t balance,
                                                          const qel_core::gql::ClaimResult& claim);

// Runs until the channel generation moves; failures are logged and never end it. A cycle that
// finds the channel changed under it sends nothing more.
boost::asio::awaitable<void> run_points_farm(ChannelContext ctx);

}  // namespace qel_app
