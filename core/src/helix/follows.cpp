// Users, live streams and followed channels: REST first, with GraphQL as the fallback for the
// two questions whose REST answers the service sometimes refuses for device-flow tokens.
#include <set>

#include "qel_core/gql/page.hpp"
#include "qel_core/gql/transport.hpp"
#include "qel_core/helix/client.hpp"
#include "qel_core/helix/time.hpp"
#include "qel_core/json_read.hpp"
#include "qel_core/text.hpp"

namespace qel_core::helix {

namespace {

using nlohmann::json;

using json_read::member;
using json_read::string_member;
using json_read::string_or_number;

// A viewer count: a JSON integer taken as signed 64-bit and cut to 32 bits; anything else,
// or an integer beyond signed 64-bit, is 0.
std::int32_t count32(const json* m) { return static_cast<std::int32_t>(json_read::as_int(m).value_or(0)); }

// Settings that carry only this client's token, so GraphQL sees the same token as REST.
config::AppConfig token_settings(const std::string& token) {
  config::AppConfig cfg;
  cfg.twitch.tv_token = token;
  return cfg;
}

const json kCurrentUserBody = {
    {"operationName", "CurrentUser"},
    {"query", "query CurrentUser { currentUser { id login displayName profileImageURL(width: 70) } }"},
};

constexpr const char* kFollowingQuery =
    "query FollowingPage($cursor: Cursor) { currentUser { id follows(first: 100, after: $cursor) { totalCount "
    "pageInfo { hasNextPage } edges { cursor node { id login displayName profileImageURL(width: 70) stream { id "
    "title viewersCount createdAt game { name } } } } } } }";

StreamInfo parse_stream(const json& s) {
  return StreamInfo{string_or_number(s, "user_name"), string_or_number(s, "user_id"), string_or_number(s, "id"), string_or_number(s, "title"),
                    string_or_number(s, "game_name"), count32(member(s, "viewer_count")), string_or_number(s, "started_at")};
}

}  // namespace

namespace {
boost::asio::awaitable<void> enrich_live(const Helix& h, std::vector<FollowedChannel>& list);
boost::asio::awaitable<Result<std::vector<FollowedChannel>>> followed_channels_gql(const Helix& h);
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

boost::asio::awaitable<Result<User>> Helix::me() const {
  const std::string target = url("/helix/users");
  auto answer = co_await get(target);
  if (answer) {
    if (auto first = first_data(*answer)) {
      if (auto user = parse_user(*first)) co_return std::move(*user);
    }
  }
  // The REST failure is dropped: the GraphQL answer (or its failure) is what the caller sees.
  const config::AppConfig settings = token_settings(token_);
  auto gql =
      co_await gql::gql_post_oauth(endpoints_, settings, gql::MOBILE_CLIENT_ID, kCurrentUserBody, time_limit());
  if (!gql) co_return std::move(gql).error();
  const json* current = member(member(*gql, "data"), "currentUser");
  if (current == nullptr) co_return Error::msg("no current user in GQL");
  if (current->is_null()) co_return Error::msg("current user is null in GQL");
  User u{string_member(*current, "id"), string_member(*current, "login"), string_member(*current, "displayName"),
         string_member(*current, "profileImageURL")};
  if (u.id.empty() || u.login.empty()) co_return Error::msg("current user: missing fields");
  if (u.display_name.empty()) u.display_name = u.login;
  co_return u;
}

namespace {

// Live state and profile pictures of the REST list, in runs of 100 ids; a failed request leaves
// its run as it was.
boost::asio::awaitable<void> enrich_live(const Helix& h, std::vector<FollowedChannel>& list) {
  for (std::size_t run = 0; run < list.size(); run += 100) {
    const std::size_t end = std::min(list.size(), run + 100);
    const auto find = [&](const std::string& id) -> FollowedChannel* {
      for (std::size_t i = run; i < end; ++i) {
        if (list[i].id == id) return &list[i];
      }
      return nullptr;
    };
    std::string streams = "/helix/streams?";
    std::string users = "/helix/users?";
    for (std::size_t i = run; i < end; ++i) {
      if (i > run) {
        streams += '&';
        users += '&';
      }
      streams += "user_id=" + list[i].id;
      users += "id=" + list[i].id;
    }
    const std::string streams_url = h.url(streams);
    if (auto answer = co_await h.get(streams_url)) {
      const json* data = member(*answer, "data");
      if (data && data->is_array()) {
        for (const auto& s : *data) {
          FollowedChannel* ch = find(string_or_number(s, "user_id"));
          if (!ch) continue;
          ch->live = true;
          ch->title = string_or_number(s, "title");
          ch->game_name = string_or_number(s, "game_name");
          ch->viewer_count = count32(member(s, "viewer_count"));
          ch->thumbnail_url = live_thumb_url(string_or_number(s, "thumbnail_url"));
          ch->started_at = string_or_number(s, "started_at");
          ch->duration = duration_from_started(ch->started_at);
        }
      }
    }
    const std::string users_url = h.url(users);
    if (auto answer = co_await h.get(users_url)) {
      const json* data = member(*answer, "data");
      if (data && data->is_array()) {
        for (const auto& u : *data) {
          FollowedChannel* ch = find(string_or_number(u, "id"));
          if (!ch) continue;
          ch->profile_image_url = string_or_number(u, "profile_image_url");
          if (ch->login.empty()) ch->login = string_or_number(u, "login");
        }
      }
    }
  }
}

// One followed channel of the GraphQL list; nothing for a node without id or login.
std::optional<FollowedChannel> map_follow_node(const json& node, const Endpoints& endpoints) {
  FollowedChannel ch;
  ch.id = string_member(node, "id");
  ch.login = string_member(node, "login");
  if (ch.id.empty() || ch.login.empty()) return std::nullopt;
  ch.display_name = string_member(node, "displayName");
  if (ch.display_name.empty()) ch.display_name = ch.login;
  ch.profile_image_url = string_member(node, "profileImageURL");
  const json* stream = member(node, "stream");
  ch.live = stream != nullptr && !stream->is_null();
  if (stream && stream->is_object()) {
    ch.title = string_member(*stream, "title");
    ch.game_name = string_member(json_read::object_member(*stream, "game"), "name");
    ch.viewer_count = count32(member(*stream, "viewersCount"));
    ch.started_at = string_member(*stream, "createdAt");
  }
  if (ch.live) {
    ch.duration = duration_from_started(ch.started_at);
    ch.thumbnail_url = endpoints.static_image_base + "/previews-ttv/live_user_" + ch.login + "-160x90.jpg";
  }
  return ch;
}

boost::asio::awaitable<Result<std::vector<FollowedChannel>>> followed_channels_gql(const Helix& h) {
  std::vector<FollowedChannel> list;
  json cursor = nullptr;
  const config::AppConfig settings = token_settings(h.token());
  const auto map = [&](const json& node) { return map_follow_node(node, h.endpoints()); };
  for (int page = 0; page < Helix::kMaxFollowGqlPages; ++page) {
    const json body = {
        {"operationName", "FollowingPage"},
        {"query", kFollowingQuery},
        {"variables", {{"cursor", cursor}}},
    };
    auto answer =
        co_await gql::gql_post_oauth(h.endpoints(), settings, gql::MOBILE_CLIENT_ID, body, h.time_limit());
    if (!answer) co_return std::move(answer).error();
    gql::PageAnswer<FollowedChannel> read =
        gql::read_page<FollowedChannel>(json_read::object_path(*answer, {"data", "currentUser", "follows"}), map);
    for (auto& ch : read.items) list.push_back(std::move(ch));
    if (!read.has_next || !read.last_cursor) break;
    cursor = std::move(*read.last_cursor);
  }
  co_return list;
}

}  // namespace

boost::asio::awaitable<Result<std::vector<FollowedChannel>>> Helix::followed(std::string user_id) const {
  std::vector<FollowedChannel> list;
  std::optional<std::string> cursor;
  std::set<std::string> seen_cursors;
  bool rest_failed = false;
  for (int page = 0; page < kMaxFollowPages; ++page) {
    std::string path = "/helix/channels/followed?user_id=" + user_id + "&first=100";
    if (cursor) path += "&after=" + *cursor;
    const std::string target = url(path);
    auto answer = co_await get(target);
    if (!answer) {
      rest_failed = true;
      break;
    }
    if (const json* data = member(*answer, "data"); data && data->is_array()) {
      for (const auto& f : *data) {
        FollowedChannel ch;
        ch.id = string_or_number(f, "broadcaster_id");
        ch.login = string_or_number(f, "broadcaster_login");
        ch.display_name = string_or_number(f, "broadcaster_name");
        if (!ch.id.empty() && !ch.login.empty()) list.push_back(std::move(ch));
      }
    }
    const std::string next = string_member(member(*answer, "pagination"), "cursor");
    if (next.empty()) break;
    // A cursor seen before would only fetch the same pages again.
    if (!seen_cursors.insert(next).second) break;
    cursor = next;
  }
  if (rest_failed || list.empty()) {
    auto from_gql = co_await followed_channels_gql(*this);
    co_return from_gql;
  }
  co_await enrich_live(*this, list);
  co_return list;
}

}  // namespace qel_core::helix
