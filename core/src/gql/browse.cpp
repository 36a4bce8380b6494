// The browse and search queries over GraphQL.

#include "qel_core/gql/browse.hpp"

#include <algorithm>
#include <utility>

#include "qel_core/json_read.hpp"
#include "qel_core/service/time.hpp"
#include "qel_core/text.hpp"

namespace qel_core::gql {

namespace {

using nlohmann::json;

// The fields asked for here are the ones map_category_node reads, so the two change together. The
// operation name must also match operationName in categories_body.
constexpr std::string_view kCategoriesQuery =
    "query BrowsePage_AllCategories($limit: Int, $cursor: Cursor) { games(first: $limit, after: $cursor) { edges { "
    "cursor node { id name displayName boxArtURL(width: 188, height: 250) viewersCount tags(tagType: CONTENT) { "
    "tagName localizedName } } } pageInfo { hasNextPage } } }";

// Each node carries its own game, which map_stream_node turns into the category fields.
constexpr std::string_view kDirectoryStreamsQuery =
    "query DirectoryStreams($first: Int, $after: Cursor) { streams(first: $first, after: $after) { edges { cursor "
    "node { id title viewersCount createdAt previewImageURL(width: 440, height: 248) game { id name displayName } "
    "broadcaster { id login displayName profileImageURL(width: 70) broadcastSettings { language } } freeformTags { "
    "name } } } pageInfo { hasNextPage } } }";

// Nodes have no game of their own: id and displayName stand once on the outer game, and
// parse_game_streams copies them onto each stream.
constexpr std::string_view kGameStreamsQuery =
    "query GameStreams($name: String!, $first: Int, $after: Cursor) { game(name: $name) { id displayName "
    "streams(first: $first, after: $after) { edges { cursor node { id title viewersCount createdAt "
    "previewImageURL(width: 440, height: 248) broadcaster { id login displayName profileImageURL(width: 70) "
    "broadcastSettings { language } } freeformTags { name } } } pageInfo { hasNextPage } } } }";

constexpr std::string_view kSearchQuery =
    "query SearchFor($query: String!) { searchFor(userQuery: $query, platform: \"web\") { channels { items { id "
    "login displayName profileImageURL(width: 150) stream { id title viewersCount game { name } } } } } }";

using json_read::as_string;
using json_read::member;
using json_read::object_member;
using json_read::object_path;
using json_read::string_member;

// A first page has no cursor, and the variable then goes out as an explicit null.
json cursor_value(const std::optional<std::string>& cursor) { return cursor ? json(*cursor) : json(nullptr); }

// Only the id is required; a node without one is dropped. name and displayName stand in for each
// other: an empty name with the display name Chess gives Chess in both.
std::optional<CategoryItem> map_category_node(const json& node) {
  CategoryItem c;
  c.id = string_member(&node, "id");
  if (c.id.empty()) return std::nullopt;
  const std::string name = string_member(&node, "name");
  const std::string display = string_member(&node, "displayName");
  c.name = name.empty() ? display : name;
  c.display_name = display.empty() ? name : display;
  c.box_art_url = string_member(&node, "boxArtURL");
  c.viewers_count = json_read::int_member(&node, "viewersCount").value_or(0);
  const json* tags = member(&node, "tags");
  if (tags && tags->is_array()) {
    for (const auto& t : *tags) {
      std::string tag = string_member(&t, "localizedName");
      if (tag.empty()) tag = string_member(&t, "tagName");
      if (!tag.empty()) c.tags.push_back(std::move(tag));
    }
  }
  return c;
}

// Node without the category, which each query fills in its own way.
std::optional<BrowseStreamItem> map_stream_common(const json& node) {
  // The login is the one field a stream cannot do without; a node lacking it is dropped before the
  // rest is read.
  const json* broadcaster = object_member(&node, "broadcaster");
  BrowseStreamItem s;
  s.login = string_member(broadcaster, "login");
  if (s.login.empty()) return std::nullopt;
  s.id = string_member(&node, "id");
  s.title = string_member(&node, "title");
  s.started_at = string_member(&node, "createdAt");
  s.thumbnail_url = string_member(&node, "previewImageURL");
  // The low 32 bits, as a signed value: the page's stream records count in 32 bits.
  const std::int64_t viewers = json_read::int_member(node, "viewersCount").value_or(0);
  // The step through uint32_t keeps the value modulo 2^32: 4294967301 becomes 5, and 3000000000
  // becomes -1294967296.
  s.viewer_count = static_cast<std::int32_t>(static_cast<std::uint32_t>(viewers));
  // Computed from started_at, so that field has to be filled first.
  s.duration = service::duration_from_started(s.started_at);
  s.display_name = string_member(broadcaster, "displayName");
  if (s.display_name.empty()) s.display_name = s.login;
  s.profile_image_url = string_member(broadcaster, "profileImageURL");
  s.language = string_member(object_member(broadcaster, "broadcastSettings"), "language");
  const json* tags = member(&node, "freeformTags");
  if (tags && tags->is_array()) {
    for (const auto& t : *tags) {
      std::string name = string_member(&t, "name");
      if (!name.empty()) s.tags.push_back(std::move(name));
    }
  }
  return s;
}

}  // namespace

// nlohmann finds to_json by argument-dependent lookup, so these overloads must stay in the
// namespace of their types and out of the unnamed one. The keys are not those of the GraphQL
// answer: boxArtURL is read, boxArtUrl is written.
void to_json(json& j, const CategoryItem& c) {
  j = {{"id", c.id},
       {"name", c.name},
       {"displayName", c.display_name},
       {"boxArtUrl", c.box_art_url},
       {"viewersCount", c.viewers_count},
       {"tags", c.tags}};
}

// The count is written as viewerCount here but as viewersCount for a category, so the two keys are
// not interchangeable.
void to_json(json& j, const BrowseStreamItem& s) {
  j = {{"id", s.id},
       {"login", s.login},
       {"displayName", s.display_name},
       {"profileImageUrl", s.profile_image_url},
       {"title", s.title},
       {"gameName", s.game_name},
       {"gameId", s.game_id},
       {"viewerCount", s.viewer_count},
       {"thumbnailUrl", s.thumbnail_url},
       {"startedAt", s.started_at},
       {"duration", s.duration},
       {"language", s.language},
       {"tags", s.tags}};
}

// title, gameName and viewerCount are written for offline channels too, with the values
// parse_search left untouched.
void to_json(json& j, const SearchChannelItem& c) {
  j = {{"id", c.id},
       {"login", c.login},
       {"displayName", c.display_name},
       {"profileImageUrl", c.profile_image_url},
       {"isLive", c.is_live},
       {"title", c.title},
       {"gameName", c.game_name},
       {"viewerCount", c.viewer_count}};
}

// Sends limit as given; browse_categories_gql caps it before calling.
json categories_body(const std::optional<std::string>& cursor, std::size_t limit) {
  return {{"operationName", "BrowsePage_AllCategories"},
          {"query", std::string(kCategoriesQuery)},
          {"variables", {{"limit", limit}, {"cursor", cursor_value(cursor)}}}};
}

json directory_streams_body(const std::optional<std::string>& after, std::size_t first) {
  return {{"operationName", "DirectoryStreams"},
          {"query", std::string(kDirectoryStreamsQuery)},
          {"variables", {{"first", first}, {"after", cursor_value(after)}}}};
}

// The name travels as a variable and not inside the query text, so quotes in it cannot change the
// query.
json game_streams_body(std::string_view name, const std::optional<std::string>& after, std::size_t first) {
  return {{"operationName", "GameStreams"},
          {"query", std::string(kGameStreamsQuery)},
          {"variables", {{"name", std::string(name)}, {"first", first}, {"after", cursor_value(after)}}}};
}

json search_body(std::string_view query) {
  return {{"operationName", "SearchFor"},
          {"query", std::string(kSearchQuery)},
          {"variables", {{"query", std::string(query)}}}};
}

CategoryPage parse_categories(const json& answer) {
  return read_page<CategoryItem>(object_path(answer, {"data", "games"}), map_category_node).page();
}

// The category is optional: a stream without a game object is still returned. name is tried only
// when displayName yields no string.
std::optional<BrowseStreamItem> map_stream_node(const json& node) {
  auto s = map_stream_common(node);
  if (!s) return s;
  if (const json* game = object_member(&node, "game")) {
    s->game_id = string_member(game, "id");
    if (auto display = as_string(member(game, "displayName"))) {
      s->game_name = std::move(*display);
    } else if (auto name = as_string(member(game, "name"))) {
      s->game_name = std::move(*name);
    }
  }
  return s;
}

// Returns the DirectoryPage itself and not its page(), because browse_top_streams_gql needs
// had_edges to tell an answer without edges from one whose edges held nothing usable.
DirectoryPage parse_directory_streams(const json& answer) {
  return read_page<BrowseStreamItem>(object_path(answer, {"data", "streams"}), map_stream_node);
}

StreamPage parse_game_streams(const json& answer, std::string_view asked_name) {
  const json* game = object_path(answer, {"data", "game"});
  // A category the answer does not have is an empty page without a cursor, not an error.
  if (!game) return {};
  const std::string game_id = string_member(game, "id");
  // The name the caller asked for fills in when the answer has no displayName.
  const std::string game_name = as_string(member(game, "displayName")).value_or(std::string(asked_name));
  return read_page<BrowseStreamItem>(object_member(game, "streams"), [&](const json& node) {
           auto s = map_stream_common(node);
           if (s) {
             s->game_name = game_name;
             s->game_id = game_id;
           }
           return s;
         })
      .page();
}

std::vector<SearchChannelItem> parse_search(const json& answer) {
  const json* channels = object_path(answer, {"data", "searchFor", "channels"});
  const json* items = member(channels, "items");
  std::vector<SearchChannelItem> out;
  if (!items || !items->is_array()) return out;
  for (const auto& item : *items) {
    SearchChannelItem c;
    c.login = string_member(&item, "login");
    if (c.login.empty()) continue;
    c.id = string_member(&item, "id");
    c.display_name = string_member(&item, "displayName");
    if (c.display_name.empty()) c.display_name = c.login;
    c.profile_image_url = string_member(&item, "profileImageURL");
    const json* stream = member(&item, "stream");
    // Missing and null both mean offline: is_live and the stream fields then keep their defaults.
    if (stream && !stream->is_null()) {
      c.is_live = true;
      c.title = string_member(stream, "title");
      c.game_name = string_member(object_member(stream, "game"), "name");
      c.viewer_count = json_i64(member(stream, "viewersCount"));
    }
    out.push_back(std::move(c));
  }
  return out;
}

// endpoints is a reference that is read while the coroutine runs, so it must outlive the await;
// the same holds for the three coroutines below. The cursor is taken by value and needs no such
// care.
boost::asio::awaitable<Result<CategoryPage>> browse_categories_gql(const Endpoints& endpoints,
                                                                   std::optional<std::string> cursor,
                                                                   std::size_t limit,
                                                                   std::chrono::milliseconds time_limit) {
  const json body = categories_body(cursor, std::min(limit, kBrowseMaxLimit));
  auto answer = co_await gql_post(endpoints, TV_CLIENT_ID, body, time_limit);
  if (!answer) co_return std::move(answer).error();
  co_return parse_categories(*answer);
}

// Fills one result from several requests, since one asks for at most kDirectoryRequestMax streams
// and unusable nodes leave gaps. An empty next_cursor means there is nothing to go on from;
// otherwise the caller passes it back to continue.
boost::asio::awaitable<Result<StreamPage>> browse_top_streams_gql(const Endpoints& endpoints,
                                                                  std::optional<std::string> cursor,
                                                                  std::size_t limit,
                                                                  std::chrono::milliseconds time_limit) {
  // A limit of 0 counts as 1; with a target of 0 the loop would not run and no request would be
  // sent.
  const std::size_t target = limit == 0 ? 1 : std::min(limit, kBrowseMaxLimit);
  StreamPage result;
  std::optional<std::string> after = std::move(cursor);
  for (std::size_t pages = 0; result.items.size() < target; ++pages) {
    // Pages with nothing usable on them and a fresh cursor each time would keep us asking for
    // ever; the caller goes on from `after` when it wants more.
    if (pages == kDirectoryMaxPages) break;
    // Asks only for what is still missing: with a cap of 30 and a target of 70, full pages are
    // requested as 30, 30 and 10. The loop condition keeps the difference above zero, so the
    // unsigned subtraction cannot wrap.
    const std::size_t first = std::min(target - result.items.size(), kDirectoryRequestMax);
    const json body = directory_streams_body(after, first);
    auto answer = co_await gql_post(endpoints, TV_CLIENT_ID, body, time_limit);
    // A failure on a later page fails the whole call, and the streams gathered before it are
    // discarded.
    if (!answer) co_return std::move(answer).error();
    DirectoryPage answered = parse_directory_streams(*answer);
    if (!answered.had_edges) break;  // `after` stays the cursor this request was sent with
    StreamPage page = std::move(answered).page();
    for (auto& s : page.items) result.items.push_back(std::move(s));
    if (!page.next_cursor || page.next_cursor == after) {
      // A cursor that does not move would have us ask for the same page for ever.
      after.reset();
      break;
    }
    after = std::move(page.next_cursor);
  }
  // `after` now holds the next cursor if the target or the page cap was reached, the cursor last
  // sent if the answer had no edges, and nothing if the list ended or its cursor stood still.
  result.next_cursor = std::move(after);
  co_return result;
}

// The name is needed again once the answer is in, as the fallback category name, so the coroutine
// owns it.
boost::asio::awaitable<Result<StreamPage>> browse_category_streams_gql(const Endpoints& endpoints, std::string name,
                                                                       std::optional<std::string> cursor,
                                                                       std::size_t limit,
                                                                       std::chrono::milliseconds time_limit) {
  const json body = game_streams_body(name, cursor, std::min(limit, kBrowseMaxLimit));
  auto answer = co_await gql_post(endpoints, TV_CLIENT_ID, body, time_limit);
  if (!answer) co_return std::move(answer).error();
  co_return parse_game_streams(*answer, name);
}

boost::asio::awaitable<Result<std::vector<SearchChannelItem>>> search_channels_gql(
    const Endpoints& endpoints, std::string query, std::chrono::milliseconds time_limit) {
  // q is a view into query, which lives in the coroutine frame, so it stays valid across the await
  // below.
  const std::string_view q = text::trim_white_space(query);
  // Blank input gives an empty list without a request.
  if (q.empty()) co_return std::vector<SearchChannelItem>{};
  const json body = search_body(q);
  auto answer = co_await gql_post(endpoints, WEB_CLIENT_ID, body, time_limit);
  if (!answer) co_return std::move(answer).error();
  co_return parse_search(*answer);
}

}  // namespace qel_core::gql
