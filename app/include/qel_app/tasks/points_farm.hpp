// The channel-points task of an open channel: every cycle it reads the viewer's points context,
// claims the watching bonus when one is offered, tells the page ("points", "rewards") and,
// about once a minute while the channel is live, reports a watched minute.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qel_app/page/ui_event.hpp"
#include "qel_app/tasks/task_common.hpp"
#include "qel_core/config.hpp"
#include "qel_core/endpoints.hpp"
#include "qel_core/gql/points.hpp"
#include "qel_core/helix/fwd.hpp"

namespace qel_app {

// Everything one points task owns for its life.
struct PointsFarm {
  UiProxy proxy;
  qel_core::AppConfig settings;
  qel_core::Endpoints endpoints;
  std::string channel;  // the normalised login
  std::shared_ptr<qel_core::helix::Helix> helix;
  GenerationCheck generation;
  ChannelTaskTimes times;
};

// The "rewards" payload of one context.
nlohmann::json rewards_payload(std::int64_t balance, const qel_core::gql::ChannelPoints& context);

// What a successful claim makes of the cycle's balance: (balance, claimed). The service's
// balance wins when it gives one; a claim that reports no points counts as the usual 50.
std::pair<std::int64_t, std::int64_t> balance_after_claim(std::int64_t balance,
                                                          const qel_core::gql::ClaimResult& claim);

// Runs until the channel generation moves; failures are logged and never end it. A cycle that
// finds the channel changed under it sends nothing more.
boost::asio::awaitable<void> run_points_farm(PointsFarm farm);

}  // namespace qel_app
