/*
 * Redeems a channel reward and reports the outcome. run_operation picks one of four gql calls by
 * the reward's automatic type, and redeem_reward_task turns the result into a log line, a page
 * event and, for a reward with an automatic type, a chat message built locally. The task's
 * coroutine frame owns the RedeemTask while the helpers borrow it by reference, so they have to
 * finish before that frame ends.
 */
#include "qel_app/tasks/redeem.hpp"

#include <utility>

#include "qel_app/base/boot_log.hpp"

namespace qel_app {

namespace asio = boost::asio;
using nlohmann::json;
namespace gql = qel_core::gql;

namespace {

// Starts with a space so that it can be appended directly: 300 gives " (◆ 300)".
std::string diamond(std::int64_t cost) { return " (◆ " + std::to_string(cost) + ")"; }

// Text that is present but empty counts as missing, which sends the callers to their general
// wording.
bool has_text(const std::optional<std::string>& v) { return v && !v->empty(); }

// These must stay the same types that start_operation branches on: a type not listed here is
// treated as a custom reward, and its result is completed from the command.
bool is_automatic_operation(std::string_view type) {
  return type == gql::kRandomSubEmoteUnlock || type == gql::kChosenSubEmoteUnlock ||
         type == gql::kSendHighlightedMessage;
}

// Fills gaps only; what the service returned wins. A cost of 0 counts as a gap: with 500 in the
// command, a returned 0 becomes 500, while a returned 450 stays.
void complete_from_command(gql::RedeemResult& result, const cmd::RedeemReward& r) {
  if (result.title.empty()) result.title = r.title;
  if (result.cost == 0) result.cost = r.cost;
  if (result.reward_id.empty()) result.reward_id = r.reward_id;
}

// Named before it is awaited: GCC 12 mishandles temporaries built inside a co_await operand.
asio::awaitable<qel_core::Result<gql::RedeemResult>> start_operation(const RedeemTask& t) {
  // A plain function, not a coroutine: it returns the awaitable of the chosen call, and its locals
  // are gone by the time run_operation awaits it.
  const auto& r = t.reward;
  const std::string type = r.automatic_type.value_or("");
  std::string input = r.input.value_or("");
  const auto limit = t.ctx.times.request_limit;
  if (type == gql::kRandomSubEmoteUnlock)
    return gql::unlock_random_sub_emote(t.ctx.endpoints, t.ctx.settings, r.channel_id, r.cost, limit);
  if (type == gql::kChosenSubEmoteUnlock)
    return gql::unlock_chosen_sub_emote(t.ctx.endpoints, t.ctx.settings, r.channel_id, std::move(input), r.cost,
                                        limit);
  if (type == gql::kSendHighlightedMessage)
    return gql::send_highlighted_chat_message(t.ctx.endpoints, t.ctx.settings, r.channel_id, std::move(input),
                                              r.cost, limit);
  // Every type not matched above ends here. The input goes on as an optional, so no input stays
  // distinct from empty input, whereas the calls above get an empty string for both.
  return gql::redeem_custom_reward(t.ctx.endpoints, t.ctx.settings,
                                   {.channel_id = r.channel_id,
                                    .reward_id = r.reward_id,
                                    .title = r.title,
                                    .cost = r.cost,
                                    .prompt = r.prompt,
                                    .text_input = r.input},
                                   limit);
}

asio::awaitable<qel_core::Result<gql::RedeemResult>> run_operation(const RedeemTask& t) {
  auto op = start_operation(t);
  auto result = co_await std::move(op);
  // The service's answer to a custom reward may leave out what the page already knows of it.
  if (result && !is_automatic_operation(t.reward.automatic_type.value_or(""))) complete_from_command(*result, t.reward);
  co_return result;
}

}  // namespace

// Gives nothing only when the reward has no automatic type; a type that is set but not recognised
// still gets the last, general line with the title.
std::optional<std::string> redeem_chat_text(const std::optional<std::string>& automatic_type,
                                            const std::optional<std::string>& prompt,
                                            const std::optional<std::string>& input, const std::string& title,
                                            std::int64_t cost) {
  if (!automatic_type) return std::nullopt;
  const std::string& type = *automatic_type;
  if (type == gql::kChosenSubEmoteUnlock) {
    // For this type the prompt serves as the emote's name: "Kappa" at 300 points ends the line
    // with "Kappa (◆ 300)".
    if (has_text(prompt)) return "разблокировал(а) смайлик " + *prompt + diamond(cost);
    return "разблокировал(а) смайлик подписчика" + diamond(cost);
  }
  if (type == gql::kRandomSubEmoteUnlock) return "разблокировал(а) случайный смайлик" + diamond(cost);
  if (type == gql::kSendHighlightedMessage) {
    // The viewer's own words are the whole line, without the cost; the wording below stands in
    // when there are none.
    if (has_text(input)) return *input;
    return "выделил(а) сообщение" + diamond(cost);
  }
  return "активировал(а) «" + title + "»" + diamond(cost);
}

json redeemed_json(const gql::RedeemResult& r) {
  // A balance missing from the answer goes out as null, not 0, which would read as having no
  // points left.
  return {{"balance", r.balance ? json(*r.balance) : json(nullptr)},
          {"cost", r.cost},
          {"id", r.id},
          {"rewardId", r.reward_id},
          {"success", true},
          {"title", r.title}};
}

// A failure has no result to take an id from, so the caller passes the one from the command.
json redeem_failed_json(const std::string& error, const std::string& reward_id) {
  return {{"error", error}, {"rewardId", reward_id}, {"success", false}};
}

asio::awaitable<void> redeem_reward_task(RedeemTask t) {
  auto result = co_await run_operation(t);
  // The points are spent whatever the viewer did meanwhile, but the page shows one channel: an
  // answer for one it has left would put its balance, banner and line into the one now open.
  // The channel change has already ended the page's wait, so only the log is told.
  if (!t.ctx.current()) {
    // Only a successful result carries a title; after a failure the command's title names the
    // reward.
    const std::string& title = result ? result->title : t.reward.title;
    boot_log("reward redeem of #" + t.ctx.channel + " answered after the channel was left: «" + title + "» " +
             (result ? "redeemed" + diamond(result->cost) : "failed: " + result.error().to_string()));
    co_return;
  }
  if (!result) {
    const std::string error = result.error().to_string();
    boot_log("reward redeem err: " + error);
    t.ctx.post("rewards.redeemed", redeem_failed_json(error, t.reward.reward_id));
    co_return;
  }
  const gql::RedeemResult& r = *result;
  boot_log("reward redeemed: " + r.title + " cost=" + std::to_string(r.cost));
  t.ctx.post("rewards.redeemed", redeemed_json(r));

  // Type, prompt and input come from the command, while title and cost come from the result.
  auto line = redeem_chat_text(t.reward.automatic_type, t.reward.prompt, t.reward.input, r.title, r.cost);
  // The page already has its event by now, so leaving here skips only the chat message.
  if (!line) co_return;
  qel_core::chat::ChatMessage m;
  m.id = "redeem-" + r.id;
  m.display_name = t.name;
  m.login = t.ctx.settings.twitch.username;
  m.color = t.color;
  m.channel = t.ctx.channel;
  m.badges = t.own_badges;
  m.parts = {qel_core::chat::ChatPart::text(std::move(*line))};
  m.notice = true;  // shown as a system line
  t.ctx.post_chat(m);
}

}  // namespace qel_app
