// The chatters of a channel over GraphQL.

#include "qel_core/gql/chatters.hpp"

#include "qel_core/irc/client.hpp"
#include "qel_core/text.hpp"

namespace qel_core::gql {

namespace {

using nlohmann::json;

constexpr std::string_view kCommunityTabQuery =
    "query CommunityTab($login: String!) { user(login: $login) { id channel { id chatters { count broadcasters { "
    "login } moderators { login } vips { login } viewers { login } } } } }";

// The object member `key`, or nothing when `j` is not an object, the member is missing or it
// is not an object itself.
const json* object_member(const json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? &*it : nullptr;
}

std::vector<std::string> logins(const json& chatters, std::string_view key) {
  std::vector<std::string> out;
  auto it = chatters.find(key);
  if (it == chatters.end() || !it->is_array()) return out;
  for (const auto& entry : *it) {
    if (!entry.is_object()) continue;
    auto login = entry.find("login");
    if (login != entry.end() && login->is_string()) out.push_back(login->get<std::string>());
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
  const json* data = object_member(answer, "data");
  const json* user = data ? object_member(*data, "user") : nullptr;
  const json* channel = user ? object_member(*user, "channel") : nullptr;
  const json* chatters = channel ? object_member(*channel, "chatters") : nullptr;
  if (!chatters) return {};
  ChattersResult r;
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
  const std::string login = irc::normalize_channel(text::trim_white_space(channel));
  if (login.empty()) co_return ChattersResult{};
  const json body = chatters_body(login);
  auto answer = co_await gql_post_oauth(endpoints, settings, MOBILE_CLIENT_ID, body, time_limit);
  if (!answer) {
    // The signed-in attempt's failure is dropped: the anonymous answer decides.
    answer = co_await gql_post(endpoints, MOBILE_CLIENT_ID, body, time_limit);
    if (!answer) co_return std::move(answer).error();
  }
  co_return parse_chatters(*answer);
}

}  // namespace qel_core::gql
