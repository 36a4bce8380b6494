// Reward redemptions over GraphQL.

#include "qel_core/gql/redeem.hpp"

#include <span>
#include <utility>

#include "qel_core/json_read.hpp"

namespace qel_core::gql {

namespace {

using nlohmann::json;

// Custom rewards are redeemed by hash alone, while the automatic operations below send their full
// query text.
constexpr std::string_view kRedeemCustomHash = "d56249a7adb4978898ea3412e196688d4ac3cea1c0c2dfd65561d229ea5dcc42";
// Shared by all four refusal tables so the wording stays the same whichever reward was refused.
constexpr std::string_view kNotEnoughPoints = "Недостаточно баллов";

struct Refusal {
  std::string_view code;
  std::string_view text;
};

// Read by redeem_refusal_text for custom rewards only. A code without a row is shown to the user
// as it came, so a missing row costs a readable text but not the error.
constexpr Refusal kCustomRefusals[] = {
    {"STREAM_NOT_LIVE", "Стрим сейчас не в эфире"},
    {"NOT_ENOUGH_POINTS", kNotEnoughPoints},
    {"PROPERTIES_MISMATCH", "Параметры награды изменились (обновите страницу)"},
    {"USER_INPUT_REQUIRED", "Требуется ввести сообщение"},
    {"USER_INPUT_TOO_LONG", "Сообщение слишком длинное"},
    {"REDEMPTION_FULFILLED", "Награда уже получена"},
    {"CREATE_REDEMPTION_PAUSED", "Награда приостановлена"},
    {"CREATE_REDEMPTION_RATE_LIMIT", "Слишком частые запросы"},
    {"CREATE_REDEMPTION_OUT_OF_STOCK", "Награда закончилась"},
    {"CREATE_REDEMPTION_MAX_PER_STREAM", "Превышен лимит наград на стрим"},
    {"CREATE_REDEMPTION_MAX_PER_USER_PER_STREAM", "Превышен лимит наград на пользователя"},
};

// Each automatic operation has its own short table. CREATE_REDEMPTION_PAUSED, for instance, has a
// text for a highlight but comes out as the raw code for a random unlock. The arrays sit at
// namespace scope because kAutomaticOps keeps spans that point into them.
constexpr Refusal kRandomUnlockRefusals[] = {{"NOT_ENOUGH_POINTS", kNotEnoughPoints}};
constexpr Refusal kHighlightRefusals[] = {{"CREATE_REDEMPTION_PAUSED", "Награда приостановлена"},
                                          {"NOT_ENOUGH_POINTS", kNotEnoughPoints}};
constexpr Refusal kChosenUnlockRefusals[] = {{"EMOTE_ALREADY_UNLOCKED", "Смайлик уже разблокирован"},
                                             {"NOT_ENOUGH_POINTS", kNotEnoughPoints}};

// One automatic mutation: what it is called, what it sends besides the common members, where
// its answer stands and how its refusals read.
struct AutomaticOp {
  // The key automatic_op searches by, and also the last part of the reward_id that
  // parse_automatic_redeem makes up.
  std::string_view reward_type;
  // Sent as operationName, so it has to equal the mutation's name inside query.
  std::string_view operation;
  std::string_view query;
  std::string_view extra_member;  // empty: none
  // The member under data that holds the payload. It must match the field the query calls, or a
  // good answer would be reported with empty_answer.
  std::string_view answer_field;
  std::string_view empty_answer;
  std::span<const Refusal> refusals;
  // Copied into the result, because these mutations return only an error code and a balance.
  std::string_view title;
};

// Adding an automatic reward means adding a row here; the body builder and the parser take all
// that differs from it. The first row is also what automatic_op returns when nothing matches, so
// the order of rows is not free.
const AutomaticOp kAutomaticOps[] = {
    {kRandomSubEmoteUnlock, "UnlockRandomSubscriberEmote",
     "mutation UnlockRandomSubscriberEmote($input: UnlockRandomSubscriberEmoteInput!) { "
     "unlockRandomSubscriberEmote(input: $input) { error { code } balance } }",
     "", "unlockRandomSubscriberEmote", "empty random emote unlock response", kRandomUnlockRefusals,
     "Разблокировка случайного смайлика"},
    {kSendHighlightedMessage, "SendHighlightedChatMessage",
     "mutation SendHighlightedChatMessage($input: SendHighlightedChatMessageInput!) { "
     "sendHighlightedChatMessage(input: $input) { error { code } balance } }",
     "message", "sendHighlightedChatMessage", "empty highlight response", kHighlightRefusals,
     "Выделить мое сообщение"},
    {kChosenSubEmoteUnlock, "UnlockChosenSubscriberEmote",
     "mutation UnlockChosenSubscriberEmote($input: UnlockChosenSubscriberEmoteInput!) { "
     "unlockChosenSubscriberEmote(input: $input) { error { code } balance } }",
     "emoteID", "unlockChosenSubscriberEmote", "empty emote unlock response", kChosenUnlockRefusals,
     "Выбор смайлика для разблокировки"},
};

// Returns a reference into the static table, so it stays valid for as long as a caller needs it. A
// new reward type needs its row in kAutomaticOps before it is passed here.
const AutomaticOp& automatic_op(std::string_view reward_type) {
  for (const auto& op : kAutomaticOps) {
    if (op.reward_type == reward_type) return op;
  }
  return kAutomaticOps[0];  // callers pass one of the three constants
}

using json_read::member;

// The refusal code of a payload: its `error` is present, not null, and has a text `code`.
std::optional<std::string> refusal_code(const json* payload) {
  // A successful payload carries "error": null, so null has to count as no refusal just like a
  // missing member.
  const json* err = member(payload, "error");
  if (err == nullptr || err->is_null()) return std::nullopt;
  return json_read::as_string(member(err, "code"));
}

// A plain search by exact code, with the code itself as the fallback text.
std::string refusal_text(std::span<const Refusal> table, std::string_view code) {
  for (const auto& r : table) {
    if (r.code == code) return std::string(r.text);
  }
  return std::string(code);
}

// Empty means the payload had no balance member at all, which lets a caller tell "not reported"
// from a balance of 0.
std::optional<std::int64_t> balance_of(const json* payload) {
  const json* b = member(payload, "balance");
  if (b == nullptr) return std::nullopt;
  return json_i64(b);
}

}  // namespace

std::string redeem_refusal_text(std::string_view code) { return refusal_text(kCustomRefusals, code); }

// Cost, title and prompt travel with the reward id as the caller last knew them.
// PROPERTIES_MISMATCH is the refusal for a reward whose parameters have changed since, so stale
// values here end in that error.
json redeem_custom_body(const CustomRedemption& reward, const std::string& transaction_id) {
  json input = {{"channelID", reward.channel_id}, {"cost", reward.cost},   {"pricingType", "POINTS"},
                {"rewardID", reward.reward_id},   {"title", reward.title}, {"transactionID", transaction_id}};
  // prompt and textInput are left out when unset instead of being sent as null.
  if (reward.prompt) input["prompt"] = *reward.prompt;
  if (reward.text_input) input["textInput"] = *reward.text_input;
  return {{"extensions", {{"persistedQuery", {{"sha256Hash", std::string(kRedeemCustomHash)}, {"version", 1}}}}},
          {"operationName", "RedeemCustomReward"},
          {"variables", {{"input", std::move(input)}}}};
}

// The common members are the same for the three operations, and extra goes under the name from the
// table row: "message" for a highlight, "emoteID" for a chosen unlock. A random unlock names no
// extra member, so extra is ignored.
json automatic_redeem_body(std::string_view reward_type, const std::string& channel_id, std::int64_t cost,
                           const std::string& extra, const std::string& transaction_id) {
  const AutomaticOp& op = automatic_op(reward_type);
  json input = {{"channelID", channel_id}, {"cost", cost}, {"transactionID", transaction_id}};
  if (!op.extra_member.empty()) input[std::string(op.extra_member)] = extra;
  return {{"operationName", std::string(op.operation)},
          {"query", std::string(op.query)},
          {"variables", {{"input", std::move(input)}}}};
}

// Checks in a fixed order: no payload, then a refusal, then the redemption. The refusal must come
// before the fields are read, because a refused payload would otherwise pass as a result with
// blank ids and cost 0.
Result<RedeemResult> parse_redeem(const json& answer) {
  const json* payload = member(member(&answer, "data"), "redeemCommunityPointsCustomReward");
  if (payload == nullptr) return Error::msg("empty redeem response");
  if (auto code = refusal_code(payload)) return Error::msg(redeem_refusal_text(*code));

  RedeemResult r;
  const json* redemption = member(payload, "redemption");
  r.id = json_read::string_member(redemption, "id");
  // Assigned only when the answer has a text status; otherwise RedeemResult's initial value stays.
  if (auto status = json_read::as_string(member(redemption, "status"))) r.status = std::move(*status);
  const json* reward = member(redemption, "reward");
  r.reward_id = json_read::string_member(reward, "id");
  r.title = json_read::string_member(reward, "title");
  r.cost = json_i64(member(reward, "cost"));
  r.balance = balance_of(payload);
  return r;
}

// Needs the same reward_type, channel, cost and transaction id that built the request, because the
// answer confirms only the balance and the rest of the result is filled in from these arguments.
Result<RedeemResult> parse_automatic_redeem(std::string_view reward_type, const json& answer,
                                            const std::string& channel_id, std::int64_t cost,
                                            const std::string& transaction_id) {
  const AutomaticOp& op = automatic_op(reward_type);
  const json* payload = member(member(&answer, "data"), op.answer_field);
  if (payload == nullptr) return Error::msg(op.empty_answer);
  if (auto code = refusal_code(payload)) return Error::msg(refusal_text(op.refusals, *code));

  RedeemResult r;
  r.balance = balance_of(payload);
  // No redemption id comes back, so the id sent with the request identifies the result.
  r.id = transaction_id;
  // Made up in the form channel:type, so channel "123" gives "123:" followed by the reward type.
  r.reward_id = channel_id + ":" + std::string(op.reward_type);
  r.title = std::string(op.title);
  r.cost = cost;
  return r;
}

namespace {

// The shared path of the three public automatic calls. reward_type is a view kept across a
// suspension, so it must point to storage that outlives the call, as the constants passed below
// do.
boost::asio::awaitable<Result<RedeemResult>> automatic_redeem(const Endpoints& endpoints,
                                                              const config::AppConfig& settings,
                                                              std::string_view reward_type, std::string channel_id,
                                                              std::string extra, std::int64_t cost,
                                                              std::chrono::milliseconds time_limit) {
  // Generated once and used for both the body and the result. The transport may send the request a
  // second time when no answer came, and that repeat carries the same id.
  const std::string transaction_id = generate_uuid();
  // channel_id is copied and not moved, since the parser needs it again after the answer.
  const json body = automatic_redeem_body(reward_type, channel_id, cost, extra, transaction_id);
  auto answer = co_await gql_post_oauth(endpoints, settings, MOBILE_CLIENT_ID, body, time_limit);
  if (!answer) co_return std::move(answer).error();
  co_return parse_automatic_redeem(reward_type, *answer, channel_id, cost, transaction_id);
}

}  // namespace

// Unlike the automatic path, this posts under WEB_CLIENT_ID and takes id, title and cost from the
// answer, so the generated transaction id isn't kept.
boost::asio::awaitable<Result<RedeemResult>> redeem_custom_reward(const Endpoints& endpoints,
                                                                  const config::AppConfig& settings,
                                                                  CustomRedemption reward,
                                                                  std::chrono::milliseconds time_limit) {
  const json body = redeem_custom_body(reward, generate_uuid());
  auto answer = co_await gql_post_oauth(endpoints, settings, WEB_CLIENT_ID, body, time_limit);
  if (!answer) co_return std::move(answer).error();
  co_return parse_redeem(*answer);
}

boost::asio::awaitable<Result<RedeemResult>> unlock_random_sub_emote(const Endpoints& endpoints,
                                                                     const config::AppConfig& settings,
                                                                     std::string channel_id, std::int64_t cost,
                                                                     std::chrono::milliseconds time_limit) {
  // Creating the awaitable runs nothing yet; the request starts at the co_await. The strings are
  // moved into the inner coroutine's own parameters, and the empty one is the extra this operation
  // has no use for.
  auto op = automatic_redeem(endpoints, settings, kRandomSubEmoteUnlock, std::move(channel_id), "", cost, time_limit);
  co_return co_await std::move(op);
}

boost::asio::awaitable<Result<RedeemResult>> send_highlighted_chat_message(const Endpoints& endpoints,
                                                                           const config::AppConfig& settings,
                                                                           std::string channel_id,
                                                                           std::string message, std::int64_t cost,
                                                                           std::chrono::milliseconds time_limit) {
  // The message becomes extra, which the table row places in the input as "message".
  auto op = automatic_redeem(endpoints, settings, kSendHighlightedMessage, std::move(channel_id), std::move(message),
                             cost, time_limit);
  co_return co_await std::move(op);
}

boost::asio::awaitable<Result<RedeemResult>> unlock_chosen_sub_emote(const Endpoints& endpoints,
                                                                     const config::AppConfig& settings,
                                                                     std::string channel_id, std::string emote_id,
                                                                     std::int64_t cost,
                                                                     std::chrono::milliseconds time_limit) {
  // Here extra is the id of the emote to unlock, sent as "emoteID".
  auto op = automatic_redeem(endpoints, settings, kChosenSubEmoteUnlock, std::move(channel_id), std::move(emote_id),
                             cost, time_limit);
  co_return co_await std::move(op);
}

}  // namespace qel_core::gql
