#include "qel_app/tasks/points_farm.hpp"

#include <optional>
#include <utility>

#include "qel_app/page/bridge.hpp"
#include "qel_app/base/boot_log.hpp"
#include "qel_core/account/viewer.hpp"
#include "qel_core/gql/watch_time.hpp"
#include "qel_core/helix/client.hpp"

namespace qel_app {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kUsualClaim = 50;

// What the task keeps from one cycle to the next; lost when it ends.
struct FarmState {
  std::string spade_url;
  std::string viewer_id;
  std::string last_claimed;
  Clock::time_point last_report;
  // Each kind of failure is logged once for a run of failed attempts; a success ends the run,
  // so the next failure is named again.
  bool context_failing = false;
  bool lookup_failing = false;
  bool report_failing = false;
  bool balance_logged = false;
};

Clock::time_point head_started(std::chrono::milliseconds head_start) {
  const auto now = Clock::now();
  // The steady clock may start near zero: never before its epoch.
  if (now.time_since_epoch() < head_start) return now;
  return now - head_start;
}

asio::awaitable<void> watch_step(const ChannelContext& f, FarmState& st, const std::string& channel_id) {
  if (st.spade_url.empty()) {
    auto lookup = qel_core::gql::fetch_spade_url(f.endpoints, f.channel);
    auto url = co_await std::move(lookup);
    if (!url && !st.lookup_failing) boot_log("points spade: " + url.error().to_string());
    st.lookup_failing = !url;
    if (url) st.spade_url = std::move(*url);
  }
  if (st.viewer_id.empty()) {
    auto me = co_await qel_core::account::me(*f.helix);
    if (me) st.viewer_id = me->id;  // retried at the next watch step, without a line
  }
  std::string broadcast_id;
  auto stream_lookup = f.helix->stream_by_login(f.channel);
  auto stream = co_await std::move(stream_lookup);
  if (stream && *stream) broadcast_id = (*stream)->id;

  if (!broadcast_id.empty() && !st.spade_url.empty() && !st.viewer_id.empty() && !channel_id.empty()) {
    auto send = qel_core::gql::send_minute_watched(f.endpoints, st.spade_url, st.viewer_id, channel_id, f.channel,
                                                   broadcast_id);
    auto sent = co_await std::move(send);
    if (!sent && !st.report_failing) boot_log("points watch: " + sent.error().to_string());
    st.report_failing = !sent;
  }
  st.last_report = Clock::now();
}

asio::awaitable<void> cycle(const ChannelContext& f, FarmState& st) {
  // Each request is named before it is awaited: GCC 12 mishandles temporaries built inside a
  // co_await operand.
  auto fetch = qel_core::gql::channel_points(f.endpoints, f.settings, f.channel, f.times.request_limit);
  auto context = co_await std::move(fetch);
  if (!context) {
    if (!st.context_failing) boot_log("points farm: " + context.error().to_string());
    st.context_failing = true;
    // The page's balance ends its wait with the reason; the next cycle tries again.
    f.post("points", {{"error", context.error().to_string()}});
    co_return;
  }
  st.context_failing = false;
  if (!f.current()) co_return;
  if (!st.balance_logged) {
    boot_log("points farm balance=" + std::to_string(context->balance) +
             " rewards=" + std::to_string(context->rewards.size()) + " channel=" + f.channel);
    st.balance_logged = true;
  }
  std::int64_t balance = context->balance;
  std::int64_t claimed = 0;
  const std::string channel_id = context->channel_id;

  const auto& claim = context->available_claim;
  if (claim && *claim != st.last_claimed && !channel_id.empty()) {
    auto claiming = qel_core::gql::claim_community_points(f.endpoints, f.settings, channel_id, *claim,
                                                          f.times.request_limit);
    auto result = co_await std::move(claiming);
    if (result) {
      st.last_claimed = *claim;
      std::tie(balance, claimed) = balance_after_claim(balance, *result);
      boot_log("points claimed +" + std::to_string(claimed) + " balance=" + std::to_string(balance) + " " +
               f.channel);
    } else {
      boot_log("points claim: " + result.error().to_string());  // tried again next cycle
    }
  }

  // The page shows the open channel's points: an old channel's numbers must not land there.
  if (!f.post("points", {{"balance", balance}, {"claimed", claimed}})) co_return;
  f.post("rewards", rewards_payload(balance, *context));

  if (Clock::now() - st.last_report >= f.times.watch_every) co_await watch_step(f, st, channel_id);
}

}  // namespace

json rewards_payload(std::int64_t balance, const qel_core::gql::ChannelPoints& context) {
  return {{"balance", balance},
          {"channelId", context.channel_id},
          {"rewards", qel_core::gql::rewards_json(context.rewards)},
          {"subEmotes", qel_core::gql::sub_emotes_json(context.subscriber_emotes)}};
}

std::pair<std::int64_t, std::int64_t> balance_after_claim(std::int64_t balance,
                                                          const qel_core::gql::ClaimResult& claim) {
  const std::int64_t earned = claim.points_earned > 0 ? claim.points_earned : kUsualClaim;
  if (claim.current_points > 0) return {claim.current_points, earned};
  return {balance + earned, earned};
}

asio::awaitable<void> run_points_farm(ChannelContext f) {
  boot_log("points farm start " + f.channel);
  FarmState st;
  st.last_report = head_started(f.times.watch_head_start);
  for (;;) {
    if (!f.current()) co_return;
    co_await cycle(f, st);
    co_await pause(f.times.points_cycle);
  }
}

}  // namespace qel_app
