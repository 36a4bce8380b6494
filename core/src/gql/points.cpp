/*
 * Builds the GraphQL request bodies for a channel's points, a bonus claim and a viewer's follow
 * status, posts them as the signed-in user, and turns the answers into plain structs. Each
 * coroutine at the end runs the same path: a body builder, gql_post_oauth, then a parser that
 * takes only the JSON and touches no network. The parsers forgive missing members by falling back
 * to defaults, and only an answer without a channel counts as no result for the points context.
 * Separate functions turn the parsed rewards and emotes back into JSON with this program's own key
 * names. No mutable state is shared between calls.
 */
#include "qel_core/gql/points.hpp"

#include <set>
#include <string_view>

#include "qel_core/json_read.hpp"

namespace qel_core::gql {

namespace {

using nlohmann::json;

// The selection here decides what parse_channel_points can find. It asks for no assetType, no
// availableCustomRewards and no per-stream limits, so an answer to this query leaves those at
// their fallbacks. A field added to the parser for this path has to be added here too.
constexpr std::string_view kContextQuery =
    "query ChannelPointsContext($channelLogin: String!) { user(login: $channelLogin) { id subscriptionProducts { "
    "tier emotes { id token } } channel { id self { communityPoints { balance availableClaim { id } } } "
    "communityPointsSettings { customRewards { id title prompt cost isEnabled isPaused isInStock "
    "isUserInputRequired backgroundColor image { url2x } defaultImage { url2x } cooldownExpiresAt } "
    "automaticRewards { id type cost isEnabled backgroundColor defaultImage { url2x } minimumCost defaultCost } } "
    "} } }";
// Goes out in place of a query text. A persisted query is held by the server under its hash, so
// the fields it returns can't be changed from here.
constexpr std::string_view kContextHash = "1530a003a7d374b0380b79db0be0534f30ff46e61cffa2bc0e2468a909fbc024";
constexpr std::string_view kClaimHash = "46aaeebe02c99afdf4fc97c7c0cba964124bf6b0af229395f1f6d1feed05b3d0";
// Only whether follower and subscriptionBenefit are null matters to parse_follow_status. The inner
// followedAt and tier are still needed, because GraphQL demands a selection inside an object
// field.
constexpr std::string_view kFollowStatusQuery =
    "query UserFollowStatus($channelID: ID!) { user(id: $channelID) { id self { follower { followedAt } "
    "subscriptionBenefit { tier } } } }";

using json_read::as_bool;
using json_read::as_string;
using json_read::member;

// GraphQL reports "none" as an explicit null, so a missing key and a null value must read alike:
// "follower": null gives false, "follower": {} gives true.
bool present_not_null(const json* v) { return v != nullptr && !v->is_null(); }

// image.url2x, url1x, url4x, then the same of defaultImage: the first member present decides;
// a present value that is not a text means no image at all.
std::optional<std::string> image_url(const json& reward) {
  // The outer order makes a reward's own picture win over the stock one. When image holds none of
  // the three sizes, the inner loop ends without returning and defaultImage gets its turn.
  for (const char* holder : {"image", "defaultImage"}) {
    const json* img = member(&reward, holder);
    if (img == nullptr) continue;
    for (const char* size : {"url2x", "url1x", "url4x"}) {
      if (const json* v = member(img, size)) return as_string(v);
    }
  }
  return std::nullopt;
}

// Display data for a built-in reward, which arrives with a type but no title or prompt. The input
// flag ends up in require_user_input.
struct AutomaticType {
  std::string_view type;
  std::string_view title;
  std::string_view description;
  std::string_view colour;
  bool input;
};

// Matched by exact, case-sensitive type, and the first match wins, so a type should have one row.
// A type without a row still yields a reward, titled with the raw type.
constexpr AutomaticType kAutomaticTypes[] = {
    {"CELEBRATION", "Празднование", "Запустите праздничный эффект в чате", "#e91e63", false},
    {"SEND_GIGANTIFIED_EMOTE", "Гигантский смайлик", "Отправьте увеличенный смайлик в чат", "#9146FF", true},
    {"SEND_ANIMATED_MESSAGE", "Анимированное сообщение", "Отправьте анимированное сообщение в чат", "#5c16c5", true},
    {"SINGLE_MESSAGE_BYPASS_SUB_MODE", "Сообщение в режиме для подписчиков",
     "Отправьте сообщение в режиме чата только для подписчиков", "#755EB0", true},
    {"CHOSEN_MODIFIED_SUB_EMOTE_UNLOCK", "Модифицировать смайлик",
     "Примените забавный модификатор к смайлику на 24 часа", "#9146FF", false},
    {"RANDOM_SUB_EMOTE_UNLOCK", "Разблокировать случайный смайлик",
     "Разблокируйте случайный смайлик подписчика канала на 24 часа", "#6441A4", false},
    {"CHOSEN_SUB_EMOTE_UNLOCK", "Выбрать смайлик для разблокировки",
     "Разблокируйте один из смайликов подписчика канала на 24 часа", "#E3A5FF", false},
    {"SEND_HIGHLIGHTED_MESSAGE", "Выделить мое сообщение", "Отправьте сообщение, выделенное цветом в чате", "#FFBD94",
     true},
};

std::optional<CustomReward> parse_automatic(const json& a) {
  // A missing flag gives an empty optional, which is not equal to optional(false), so the reward
  // stays. Reading it with value_or(false) would drop such rewards.
  if (as_bool(member(&a, "isEnabled")) == std::optional(false)) return std::nullopt;  // only an explicit false
  auto id = as_string(member(&a, "id"));
  if (!id) return std::nullopt;
  const std::string type = json_read::string_member(&a, "type");
  std::int64_t cost = json_i64(member(&a, "cost"));
  // A cost of 0 or less means no price was set for this channel: cost 0 with defaultCost 2000
  // gives 2000, while cost 300 stays 300. If defaultCost can't be read either, the result is 0.
  if (cost <= 0) cost = json_i64(member(&a, "defaultCost"));

  CustomReward r;
  r.id = std::move(*id);
  // Set before the table search so that an unknown type keeps a usable title; a matching row
  // overwrites it.
  r.title = type;
  std::string colour = "#9146FF";
  for (const auto& t : kAutomaticTypes) {
    if (t.type != type) continue;
    r.title = std::string(t.title);
    r.prompt = std::string(t.description);
    colour = std::string(t.colour);
    r.require_user_input = t.input;
    break;
  }
  r.cost = cost;
  // Colour is chosen in three steps: the reward's own text value, then the table row's, then the
  // #9146FF that colour started with.
  r.background_color = as_string(member(&a, "backgroundColor")).value_or(colour);
  r.image_url = image_url(a);
  r.is_automatic = true;
  r.automatic_type = type;
  return r;
}

// An empty optional becomes JSON null, so the key stays in the output and readers see a fixed set
// of members. Both branches are spelled as json to give the conditional a single type.
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json opt(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

// Limits come as an object with a switch and a number. {"isEnabled": true, "maxPerStream": 5}
// gives 5, and the same with false gives an empty result, so a stored number that is switched off
// never looks active.
std::optional<std::int64_t> limit_of(const json& r, const char* object, const char* number) {
  const json* o = member(&r, object);
  if (!json_read::bool_member(o, "isEnabled")) return std::nullopt;
  return json_i64(member(o, number));
}

}  // namespace

// Reads one custom reward from either availableCustomRewards or customRewards, which is why it
// accepts members that only one of them may carry. Returns nothing for a disabled reward or one
// without a text id, since the id is what duplicates are detected by.
std::optional<CustomReward> parse_single_reward(const json& r) {
  if (as_bool(member(&r, "isEnabled")) == std::optional(false)) return std::nullopt;  // only an explicit false
  auto id = as_string(member(&r, "id"));
  if (!id) return std::nullopt;
  CustomReward out;
  out.id = std::move(*id);
  out.title = json_read::string_member(&r, "title");
  // An empty prompt is left unset, so reward_json writes null for it rather than "".
  if (auto p = as_string(member(&r, "prompt")); p && !p->empty()) out.prompt = std::move(*p);
  out.cost = json_i64(member(&r, "cost"));
  out.is_paused = json_read::bool_member(&r, "isPaused");
  // Missing stock information counts as in stock; without the true here such a reward would look
  // sold out.
  out.is_in_stock = json_read::bool_member(&r, "isInStock", true);
  const json* input = member(&r, "isUserInputRequired");
  // The second spelling is tried only when the first key is absent. If neither gives a boolean, no
  // input is required.
  if (input == nullptr) input = member(&r, "requireUserInput");
  out.require_user_input = as_bool(input).value_or(false);
  out.background_color = as_string(member(&r, "backgroundColor"));
  out.image_url = image_url(r);
  out.cooldown_expires_at = as_string(member(&r, "cooldownExpiresAt"));
  // Stays empty when the key is absent, which keeps "not reported" apart from a count of 0.
  if (const json* n = member(&r, "redemptionsRedeemedCurrentStream")) out.redemptions_redeemed_current_stream = json_i64(n);
  out.max_per_stream = limit_of(r, "maxPerStream", "maxPerStream");
  out.max_per_user_per_stream = limit_of(r, "maxPerUserPerStream", "maxPerUserPerStream");
  out.global_cooldown_seconds = limit_of(r, "globalCooldown", "globalCooldownSeconds");
  return out;
}

// Accepts several answer shapes, because the full and the persisted query need not nest the
// channel alike. An empty result means no channel was found, and channel_points relies on that to
// try its second query or report an error.
std::optional<ChannelPoints> parse_channel_points(const json& answer) {
  const json* data = member(&answer, "data");
  if (data == nullptr) return std::nullopt;
  const json* root = member(data, "community");
  // user is used only when the community key is absent. The channel is then looked for directly
  // under data before it is looked for under this root.
  if (root == nullptr) root = member(data, "user");
  const json* channel = member(data, "channel");
  if (channel == nullptr) channel = member(root, "channel");
  if (channel == nullptr || channel->is_null()) return std::nullopt;

  ChannelPoints cp;
  // The channel's own id comes first; the root's id stands in only when the channel has no id
  // member.
  if (const json* id = member(channel, "id")) cp.channel_id = as_string(id).value_or("");
  else cp.channel_id = json_read::string_member(root, "id");

  const json* points = member(member(channel, "self"), "communityPoints");
  cp.balance = json_i64(member(points, "balance"));
  // available_claim is set only for a claim with a non-empty id, so a set value can be put
  // straight into claim_body.
  if (const json* claim = member(points, "availableClaim"); present_not_null(claim)) {
    if (auto id = as_string(member(claim, "id")); id && !id->empty()) cp.available_claim = std::move(*id);
  }

  if (const json* products = member(root, "subscriptionProducts"); products != nullptr && products->is_array()) {
    for (const auto& p : *products) {
      // The tier belongs to the product, so it is read once here and copied into each of its
      // emotes, giving one flat list.
      const std::string tier = as_string(member(&p, "tier")).value_or("1000");
      const json* emotes = member(&p, "emotes");
      if (emotes == nullptr || !emotes->is_array()) continue;
      for (const auto& e : *emotes) {
        auto id = as_string(member(&e, "id"));
        auto token = as_string(member(&e, "token"));
        // An emote needs both its id and its token; one with either missing or empty is skipped
        // and the rest are kept.
        if (!id || !token || id->empty() || token->empty()) continue;
        cp.subscriber_emotes.push_back({std::move(*id), std::move(*token), tier,
                                        as_string(member(&e, "assetType")).value_or("STATIC")});
      }
    }
  }

  // One set of ids across all three lists: the first reward with an id wins.
  std::set<std::string, std::less<>> seen;
  // If two lists carry id "a" with costs 100 and 200, the list read first decides and 100 stays. A
  // disabled reward arrives here empty and doesn't reserve its id, so a later list can still
  // supply it. The id is copied into the set before the reward is moved away.
  const auto add = [&](std::optional<CustomReward> r) {
    if (r && seen.insert(r->id).second) cp.rewards.push_back(std::move(*r));
  };
  const json* settings = member(channel, "communityPointsSettings");
  if (const json* autos = member(settings, "automaticRewards"); autos != nullptr && autos->is_array()) {
    for (const auto& a : *autos) add(parse_automatic(a));
  }
  // Must be read before customRewards, so that for a shared id the entry from the viewer's own
  // points section is the one kept.
  if (const json* offered = member(points, "availableCustomRewards"); offered != nullptr && offered->is_array()) {
    for (const auto& r : *offered) add(parse_single_reward(r));
  }
  if (const json* custom = member(settings, "customRewards"); custom != nullptr && custom->is_array()) {
    for (const auto& r : *custom) add(parse_single_reward(r));
  }
  return cp;
}

// The two numbers fill ClaimResult by position: the new balance, then the points earned by the
// claim. Numbers sent as text are parsed too, and one that can't be read becomes 0.
ClaimResult parse_claim(const json& answer) {
  const json* c = member(member(&answer, "data"), "claimCommunityPoints");
  return {json_i64(member(c, "currentPoints")), json_i64(member(member(c, "claim"), "pointsEarnedTotal"))};
}

// First is following, second is subscribed. An answer without a user gives false for both.
std::pair<bool, bool> parse_follow_status(const json& answer) {
  const json* self = member(member(member(&answer, "data"), "user"), "self");
  return {present_not_null(member(self, "follower")), present_not_null(member(self, "subscriptionBenefit"))};
}

json reward_json(const CustomReward& r) {
  return {
      {"id", r.id},
      {"title", r.title},
      {"prompt", opt(r.prompt)},
      {"cost", r.cost},
      {"is_enabled", r.is_enabled},
      {"is_paused", r.is_paused},
      {"is_in_stock", r.is_in_stock},
      {"require_user_input", r.require_user_input},
      {"background_color", opt(r.background_color)},
      {"image_url", opt(r.image_url)},
      {"cooldown_expires_at", opt(r.cooldown_expires_at)},
      {"redemptions_redeemed_current_stream", opt(r.redemptions_redeemed_current_stream)},
      {"max_per_stream", opt(r.max_per_stream)},
      {"max_per_user_per_stream", opt(r.max_per_user_per_stream)},
      {"global_cooldown_seconds", opt(r.global_cooldown_seconds)},
      {"is_automatic", r.is_automatic},
      {"automatic_type", opt(r.automatic_type)},
  };
}

// Starts from an explicit array so that an empty list is written as [] and not as null.
json rewards_json(const std::vector<CustomReward>& rewards) {
  json out = json::array();
  for (const auto& r : rewards) out.push_back(reward_json(r));
  return out;
}

json sub_emote_json(const SubEmote& e) {
  return {{"assetType", e.asset_type}, {"id", e.id}, {"tier", e.tier}, {"token", e.token}};
}

json sub_emotes_json(const std::vector<SubEmote>& emotes) {
  json out = json::array();
  for (const auto& e : emotes) out.push_back(sub_emote_json(e));
  return out;
}

json channel_points_full_body(const std::string& login) {
  // The doubled braces matter: {{"channelLogin", login}} is an object with one member, while a
  // single pair would make a two-element array.
  return {{"operationName", "ChannelPointsContext"},
          {"variables", {{"channelLogin", login}}},
          {"query", std::string(kContextQuery)}};
}

json channel_points_persisted_body(const std::string& login) {
  return {{"operationName", "ChannelPointsContext"},
          {"variables", {{"channelLogin", login}}},
          {"extensions", {{"persistedQuery", {{"version", 1}, {"sha256Hash", std::string(kContextHash)}}}}}};
}

json claim_body(const std::string& channel_id, const std::string& claim_id) {
  return {{"operationName", "ClaimCommunityPoints"},
          {"variables", {{"input", {{"channelID", channel_id}, {"claimID", claim_id}}}}},
          {"extensions", {{"persistedQuery", {{"version", 1}, {"sha256Hash", std::string(kClaimHash)}}}}}};
}

json follow_status_body(const std::string& channel_id) {
  return {{"operationName", "UserFollowStatus"},
          {"variables", {{"channelID", channel_id}}},
          {"query", std::string(kFollowStatusQuery)}};
}

// Tries the full query, then the persisted one under another client id. time_limit is handed to
// each request separately, so the whole call can take longer than that. endpoints and settings are
// held by reference and must outlive the coroutine, while login is its own copy.
boost::asio::awaitable<Result<ChannelPoints>> channel_points(const Endpoints& endpoints,
                                                             const config::AppConfig& settings, std::string login,
                                                             std::chrono::milliseconds time_limit) {
  // A named local lives in the coroutine frame, so the reference that gql_post_oauth takes stays
  // valid while it is suspended.
  const json full = channel_points_full_body(login);
  auto first = co_await gql_post_oauth(endpoints, settings, MOBILE_CLIENT_ID, full, time_limit);
  if (first) {
    // An answer that arrives but holds no channel also falls through to the second query.
    if (auto cp = parse_channel_points(*first)) co_return std::move(*cp);
  }
  // The full query's failure is dropped: the persisted query often still answers.
  const json persisted = channel_points_persisted_body(login);
  auto second = co_await gql_post_oauth(endpoints, settings, TV_CLIENT_ID, persisted, time_limit);
  if (!second) co_return std::move(second).error();
  if (auto cp = parse_channel_points(*second)) co_return std::move(*cp);
  co_return Error::msg("channel points: empty context");
}

// Success means the post was answered without a GraphQL errors array, which gql_post_oauth has
// already turned into a failure.
boost::asio::awaitable<Result<ClaimResult>> claim_community_points(const Endpoints& endpoints,
                                                                   const config::AppConfig& settings,
                                                                   std::string channel_id, std::string claim_id,
                                                                   std::chrono::milliseconds time_limit) {
  const json body = claim_body(channel_id, claim_id);
  auto answer = co_await gql_post_oauth(endpoints, settings, TV_CLIENT_ID, body, time_limit);
  if (!answer) co_return std::move(answer).error();
  co_return parse_claim(*answer);
}

// The pair keeps parse_follow_status's order: following, then subscribed.
boost::asio::awaitable<Result<std::pair<bool, bool>>> check_user_channel_relationship(
    const Endpoints& endpoints, const config::AppConfig& settings, std::string channel_id,
    std::chrono::milliseconds time_limit) {
  const json body = follow_status_body(channel_id);
  auto answer = co_await gql_post_oauth(endpoints, settings, MOBILE_CLIENT_ID, body, time_limit);
  if (!answer) co_return std::move(answer).error();
  co_return parse_follow_status(*answer);
}

}  // namespace qel_core::gql
