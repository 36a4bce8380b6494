// Users and live streams by login over REST.
#include "qel_core/helix/client.hpp"
#include "qel_core/json_read.hpp"
#include "qel_core/text.hpp"

namespace qel_core::helix {

namespace {

using nlohmann::json;

using json_read::member;
using json_read::string_or_number;

StreamInfo parse_stream(const json& s) {
  return StreamInfo{string_or_number(s, "user_name"), string_or_number(s, "user_id"), string_or_number(s, "id"), string_or_number(s, "title"),
                    string_or_number(s, "game_name"), count32(member(s, "viewer_count")), string_or_number(s, "started_at")};
}

}  // namespace

boost::asio::awaitable<Result<User>> Helix::user_by_login(std::string login) const {
  const std::string target = url("/helix/users?login=" + text::percent_encode(login));
  auto answer = co_await get(target);
  if (!answer) co_return std::move(answer).error();
  auto first = first_data(*answer);
  if (!first) co_return std::move(first).error();
  auto user = parse_user(*first);
  if (!user) co_return Error::not_found();
  co_return std::move(*user);
}

boost::asio::awaitable<Result<std::optional<StreamInfo>>> Helix::stream_by_login(std::string login) const {
  const std::string target = url("/helix/streams?user_login=" + text::percent_encode(login));
  auto answer = co_await get(target);
  if (!answer) co_return std::move(answer).error();
  const json* data = member(*answer, "data");
  if (!data || !data->is_array() || data->empty()) co_return std::optional<StreamInfo>{};
  co_return std::optional<StreamInfo>{parse_stream(data->front())};
}

}  // namespace qel_core::helix
