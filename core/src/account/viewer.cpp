// The viewer's user, followed channels and own emotes: REST first, with GraphQL as the fallback
// for the questions whose REST answers the service sometimes refuses for device-flow tokens.
#include "qel_core/account/viewer.hpp"

#include <set>

#include "qel_core/gql/page.hpp"
#include "qel_core/gql/transport.hpp"
#include "qel_core/helix/client.hpp"
#include "qel_core/json_read.hpp"
#include "qel_core/service/time.hpp"

namespace qel_core::account {

using helix::count32;
using helix::Helix;
using helix::User;

namespace {

using nlohmann::json;

using json_read::member;
using json_read::string_member;
using json_read::string_or_number;

// Settings that carry only the REST client's token, so GraphQL sees the same token as REST.
config::AppConfig token_settings(const std::string& token) {
  config::AppConfig cfg;
  cfg.twitch.tv_token = token;
  return cfg;
}

// `me` reads these four fields back by name, so a field renamed here has to be renamed there too.
const json kCurrentUserBody = {
    {"operationName", "CurrentUser"},
    {"query", "query CurrentUser { currentUser { id login displayName profileImageURL(width: 70) } }"},
};

// `$cursor` may be null, which asks for the first page; after that it carries the cursor of an
// edge already read. The node's fields are the ones `map_follow_node` looks up by name.
constexpr const char* kFollowingQuery =
    "query FollowingPage($cursor: Cursor) { currentUser { id follows(first: 100, after: $cursor) { totalCount "
    "pageInfo { hasNextPage } edges { cursor node { id login displayName profileImageURL(width: 70) stream { id "
    "title viewersCount createdAt game { name } } } } } } }";

}  // namespace

namespace {
boost::asio::awaitable<void> enrich_live(const Helix& h, std::vector<FollowedChannel>& list);
boost::asio::awaitable<Result<std::vector<FollowedChannel>>> followed_channels_gql(const Helix& h);
}  // namespace

// Three things lead from REST to GraphQL: a failed request, an answer without a first record, and
// a record that `parse_user` does not accept. Each simply falls through, so an error returned from
// here comes from the GraphQL half.
boost::asio::awaitable<Result<User>> me(const Helix& h) {
  const std::string target = h.url("/helix/users");
  auto answer = co_await h.get(target);
  if (answer) {
    if (auto first = helix::first_data(*answer)) {
      if (auto user = helix::parse_user(*first)) co_return std::move(*user);
    }
  }
  // The REST failure is dropped: the GraphQL answer (or its failure) is what the caller sees.
  const config::AppConfig settings = token_settings(h.token());
  auto gql = co_await gql::gql_post_oauth(h.endpoints(), settings, gql::MOBILE_CLIENT_ID, kCurrentUserBody,
                                          h.time_limit());
  if (!gql) co_return std::move(gql).error();
  // `member` accepts a null pointer, so an answer without "data" also ends in the "no current
  // user" error below.
  const json* current = member(member(*gql, "data"), "currentUser");
  if (current == nullptr) co_return Error::msg("no current user in GQL");
  // A JSON null is a present member, so it needs its own test. A value of some other wrong type
  // passes both tests, reads as empty fields and is turned away by the id and login check.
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
  // A list of 250 channels is read as 0-99, 100-199 and 200-249, with one streams and one users
  // request for each run.
  for (std::size_t run = 0; run < list.size(); run += 100) {
    const std::size_t end = std::min(list.size(), run + 100);
    // Looks only inside the current run and gives nullptr for an id that was not asked for. The
    // pointer goes straight into `list`, so nothing may be added to or removed from the list while
    // it is in use.
    const auto find = [&](const std::string& id) -> FollowedChannel* {
      for (std::size_t i = run; i < end; ++i) {
        if (list[i].id == id) return &list[i];
      }
      return nullptr;
    };
    std::string streams = "/helix/streams?";
    std::string users = "/helix/users?";
    for (std::size_t i = run; i < end; ++i) {
      // Ids 7 and 9 give "user_id=7&user_id=9" for streams and "id=7&id=9" for users.
      if (i > run) {
        streams += '&';
        users += '&';
      }
      streams += "user_id=" + list[i].id;
      users += "id=" + list[i].id;
    }
    const std::string streams_url = h.url(streams);
    // The two requests stand alone: when this one fails, the pictures are still fetched. A channel
    // without a record in the answer keeps the live state it had.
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
          ch->thumbnail_url = helix::live_thumb_url(string_or_number(s, "thumbnail_url"));
          ch->started_at = string_or_number(s, "started_at");
          // Uses the start time stored one line above, so the two must stay in this order.
          ch->duration = service::duration_from_started(ch->started_at);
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
          // A login already in the list wins over the one in this answer.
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
  // An absent or null "stream" means offline; anything else counts as live, even a value that is
  // not an object, whose title, game and start time then stay unset.
  ch.live = stream != nullptr && !stream->is_null();
  if (stream && stream->is_object()) {
    ch.title = string_member(*stream, "title");
    // `object_member` gives nullptr for a null or missing game, which `string_member` reads as an
    // empty name.
    ch.game_name = string_member(json_read::object_member(*stream, "game"), "name");
    ch.viewer_count = count32(member(*stream, "viewersCount"));
    ch.started_at = string_member(*stream, "createdAt");
  }
  if (ch.live) {
    ch.duration = service::duration_from_started(ch.started_at);
    // The query asks for no preview picture, so its address is built from the login: "abc" gives
    // "/previews-ttv/live_user_abc-160x90.jpg" under the static image host.
    ch.thumbnail_url = endpoints.static_image_base + "/previews-ttv/live_user_" + ch.login + "-160x90.jpg";
  }
  return ch;
}

// Collects the follows page by page. An error on any page is returned in place of the list, so
// entries from earlier pages are not handed out.
boost::asio::awaitable<Result<std::vector<FollowedChannel>>> followed_channels_gql(const Helix& h) {
  std::vector<FollowedChannel> list;
  json cursor = nullptr;
  const config::AppConfig settings = token_settings(h.token());
  const auto map = [&](const json& node) { return map_follow_node(node, h.endpoints()); };
  // The page cap bounds this loop, since cursors are not compared with earlier ones here; reaching
  // it returns what has been gathered.
  for (int page = 0; page < kMaxFollowGqlPages; ++page) {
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
    // A page that promises more but gives no cursor also ends the loop, as the unchanged cursor
    // would fetch the same page again.
    if (!read.has_next || !read.last_cursor) break;
    cursor = std::move(*read.last_cursor);
  }
  co_return list;
}

}  // namespace

// The GraphQL fallback asks for the token's own user and never sees `user_id`, so the id passed in
// must belong to the owner of the token.
boost::asio::awaitable<Result<std::vector<FollowedChannel>>> followed(const Helix& h, std::string user_id) {
  std::vector<FollowedChannel> list;
  std::optional<std::string> cursor;
  std::set<std::string> seen_cursors;
  bool rest_failed = false;
  for (int page = 0; page < kMaxFollowPages; ++page) {
    std::string path = "/helix/channels/followed?user_id=" + user_id + "&first=100";
    if (cursor) path += "&after=" + *cursor;
    const std::string target = h.url(path);
    auto answer = co_await h.get(target);
    if (!answer) {
      // A failure on a later page counts as well: the REST entries gathered so far are given up
      // and GraphQL starts again from its first page.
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
    // A missing "pagination" reads as an empty cursor too, so both mark the last page.
    if (next.empty()) break;
    // A cursor seen before would only fetch the same pages again.
    if (!seen_cursors.insert(next).second) break;
    cursor = next;
  }
  // An empty REST list is not taken as final, so a viewer who follows nobody costs a further
  // GraphQL request. That list needs no `enrich_live`, because `map_follow_node` has already
  // filled in the live state and pictures.
  if (rest_failed || list.empty()) {
    auto from_gql = co_await followed_channels_gql(h);
    co_return from_gql;
  }
  co_await enrich_live(h, list);
  co_return list;
}

// Goes straight to GraphQL without a REST attempt, so a failed request is returned to the caller
// as it is.
boost::asio::awaitable<Result<std::pair<std::vector<emotes::CachedEmote>, helix::OwnerMap>>> user_emotes_with_owners(
    const Helix& h) {
  const config::AppConfig settings = token_settings(h.token());
  auto answer = co_await gql::gql_post_oauth(h.endpoints(), settings, gql::MOBILE_CLIENT_ID,
                                             helix::user_emotes_request(), h.time_limit());
  if (!answer) co_return std::move(answer).error();
  co_return helix::parse_user_emotes(*answer, h.endpoints().static_image_base);
}

}  // namespace qel_core::account
