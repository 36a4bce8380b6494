// The chatters of a channel over GraphQL.

#include "qel_core/gql/chatters.hpp"

#include "qel_core/json_read.hpp"
#include "qel_core/service/channel.hpp"
#include "qel_core/text.hpp"

namespace qel_core::gql {

namespace {

using nlohmann::json;

// The four list names are the keys parse_chatters passes to logins; their entries are objects with
// a login.
constexpr std::string_view kCommunityTabQuery =
    "query CommunityTab($login: String!) { user(login: $login) { id channel { id chatters { count broadcasters { "
    "login } moderators { login } vips { login } viewers { login } } } } }";

// Flattens [{login: a}, {login: b}] to a, b in the same order. A missing key or a non-array gives
// an empty list, and an entry without a string login is skipped.
std::vector<std::string> logins(const json& chatters, std::string_view key) {
  std::vector<std::string> out;
  const json* list = json_read::member(chatters, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& entry : *list) {
    if (auto login = json_read::as_string(json_read::member(entry, "login"))) out.push_back(std::move(*login));
  }
  return out;
}

}  // namespace

json chatters_body(std::string_view login) {
  return {
      {"operationName", "CommunityTab"},
      {"query", std::string(kCommunityTabQuery)},
      {"variables", {{"login", std::string(login)}}},
  };
}

ChattersResult parse_chatters(const json& answer) {
  const json* chatters = json_read::object_path(answer, {"data", "user", "channel", "chatters"});
  // If a step of the path is missing, the result is empty and not an error.
  if (!chatters) return {};
  ChattersResult r;
  // The answer's own total, not the sum of the four lists, so the two may differ.
  r.count = json_i64(*chatters, "count");
  r.broadcasters = logins(*chatters, "broadcasters");
  r.moderators = logins(*chatters, "moderators");
  r.vips = logins(*chatters, "vips");
  r.viewers = logins(*chatters, "viewers");
  return r;
}

boost::asio::awaitable<Result<ChattersResult>> chatters_gql(const Endpoints& endpoints, const AppConfig& settings,
                                                            std::string channel,
                                                            std::chrono::milliseconds time_limit) {
  const std::string login = service::normalize_channel(text::trim_white_space(channel));
  // A name with nothing left after trimming and normalizing gives an empty result without a
  // request.
  if (login.empty()) co_return ChattersResult{};
  const json body = chatters_body(login);
  // The first attempt uses the sign-in from settings; whatever makes it fail, the same body is
  // sent again without it. Each attempt gets the full time_limit, so the call can take about twice
  // that.
  auto answer = co_await gql_post_oauth(endpoints, settings, MOBILE_CLIENT_ID, body, time_limit);
  if (!answer) {
    // The signed-in attempt's failure is dropped: the anonymous answer decides.
    answer = co_await gql_post(endpoints, MOBILE_CLIENT_ID, body, time_limit);
    if (!answer) co_return std::move(answer).error();
  }
  co_return parse_chatters(*answer);
}

}  // namespace qel_core::gql
