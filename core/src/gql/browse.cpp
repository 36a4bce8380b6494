// The browse and search queries over GraphQL.

#include "qel_core/gql/browse.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "qel_core/helix/client.hpp"
#include "qel_core/text.hpp"

namespace qel_core::gql {

namespace {

using nlohmann::json;

constexpr std::string_view kCategoriesQuery =
    "query BrowsePage_AllCategories($limit: Int, $cursor: Cursor) { games(first: $limit, after: $cursor) { edges { "
    "cursor node { id name displayName boxArtURL(width: 188, height: 250) viewersCount tags(tagType: CONTENT) { "
    "tagName localizedName } } } pageInfo { hasNextPage } } }";

constexpr std::string_view kDirectoryStreamsQuery =
    "query DirectoryStreams($first: Int, $after: Cursor) { streams(first: $first, after: $after) { edges { cursor "
    "node { id title viewersCount createdAt previewImageURL(width: 440, height: 248) game { id name displayName } "
    "broadcaster { id login displayName profileImageURL(width: 70) broadcastSettings { language } } freeformTags { "
    "name } } } pageInfo { hasNextPage } } }";

constexpr std::string_view kGameStreamsQuery =
    "query GameStreams($name: String!, $first: Int, $after: Cursor) { game(name: $name) { id displayName "
    "streams(first: $first, after: $after) { edges { cursor node { id title viewersCount createdAt "
    "previewImageURL(width: 440, height: 248) broadcaster { id login displayName profileImageURL(width: 70) "
    "broadcastSettings { language } } freeformTags { name } } } pageInfo { hasNextPage } } } }";

constexpr std::string_view kSearchQuery =
    "query SearchFor($query: String!) { searchFor(userQuery: $query, platform: \"web\") { channels { items { id "
    "login displayName profileImageURL(width: 150) stream { id title viewersCount game { name } } } } } }";

// The member `key` of `j`, whatever its type; nothing when `j` is not an object or lacks it.
const json* member(const json* j, std::string_view key) {
  if (!j || !j->is_object()) return nullptr;
  auto it = j->find(key);
  return it == j->end() ? nullptr : &*it;
}

// The member `key` when it is an object itself: the step of a path walk.
const json* object_at(const json* j, std::string_view key) {
  const json* m = member(j, key);
  return m && m->is_object() ? m : nullptr;
}

// A member read as text: only a JSON string counts.
std::string text_at(const json* j, std::string_view key) {
  const json* m = member(j, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// A member read as integer: only a JSON integer within the signed 64-bit range counts (no
// fractions, no decimal texts, unlike the lenient reader of the search).
std::int64_t int_at(const json* j, std::string_view key) {
  const json* m = member(j, key);
  if (!m) return 0;
  if (m->is_number_unsigned()) {
    const auto u = m->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                        : 0;
  }
  if (m->is_number_integer()) return m->get<std::int64_t>();
  return 0;
}

// pageInfo.hasNextPage of a connection is exactly the JSON value true.
bool has_next_page(const json* connection) {
  const json* v = member(object_at(connection, "pageInfo"), "hasNextPage");
  return v && v->is_boolean() && v->get<bool>();
}

// The cursor rule: an edge with a text cursor replaces the last one, others leave it.
void note_cursor(const json& edge, std::optional<std::string>& last) {
  const json* c = member(&edge, "cursor");
  if (c && c->is_string()) last = c->get<std::string>();
}

// The edges array of a connection, or nothing when missing or not an array.
const json* edges_of(const json* connection) {
  const json* e = member(connection, "edges");
  return e && e->is_array() ? e : nullptr;
}

json cursor_value(const std::optional<std::string>& cursor) { return cursor ? json(*cursor) : json(nullptr); }

// The streams of one connection (directory or category) as the caller maps them.
template <class Map>
void walk_stream_edges(const json& edges, std::vector<BrowseStreamItem>& out, std::optional<std::string>& last,
                       Map&& map) {
  for (const auto& edge : edges) {
    note_cursor(edge, last);
    const json* node = member(&edge, "node");
    if (!node) continue;
    if (auto item = map(*node)) out.push_back(std::move(*item));
  }
}

// Node without the category, which each query fills in its own way.
std::optional<BrowseStreamItem> map_stream_common(const json& node) {
  const json* broadcaster = object_at(&node, "broadcaster");
  BrowseStreamItem s;
  s.login = text_at(broadcaster, "login");
  if (s.login.empty()) return std::nullopt;
  s.id = text_at(&node, "id");
  s.title = text_at(&node, "title");
  s.started_at = text_at(&node, "createdAt");
  s.thumbnail_url = text_at(&node, "previewImageURL");
  // The low 32 bits, as a signed value: the page's stream records count in 32 bits.
  s.viewer_count = static_cast<std::int32_t>(static_cast<std::uint32_t>(int_at(&node, "viewersCount")));
  s.duration = helix::duration_from_started(s.started_at);
  s.display_name = text_at(broadcaster, "displayName");
  if (s.display_name.empty()) s.display_name = s.login;
  s.profile_image_url = text_at(broadcaster, "profileImageURL");
  s.language = text_at(object_at(broadcaster, "broadcastSettings"), "language");
  const json* tags = member(&node, "freeformTags");
  if (tags && tags->is_array()) {
    for (const auto& t : *tags) {
      std::string name = text_at(&t, "name");
      if (!name.empty()) s.tags.push_back(std::move(name));
    }
  }
  return s;
}

}  // namespace

void to_json(json& j, const CategoryItem& c) {
  j = {{"id", c.id},
       {"name", c.name},
       {"displayName", c.display_name},
       {"boxArtUrl", c.box_art_url},
       {"viewersCount", c.viewers_count},
       {"tags", c.tags}};
}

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
  const json* games = object_at(object_at(&answer, "data"), "games");
  CategoryPage page;
  if (!games) return page;
  std::optional<std::string> last;
  if (const json* edges = edges_of(games)) {
    for (const auto& edge : *edges) {
      note_cursor(edge, last);
      const json* node = member(&edge, "node");
      if (!node) continue;
      CategoryItem c;
      c.id = text_at(node, "id");
      if (c.id.empty()) continue;
      const std::string name = text_at(node, "name");
      const std::string display = text_at(node, "displayName");
      c.name = name.empty() ? display : name;
      c.display_name = display.empty() ? name : display;
      c.box_art_url = text_at(node, "boxArtURL");
      c.viewers_count = int_at(node, "viewersCount");
      const json* tags = member(node, "tags");
      if (tags && tags->is_array()) {
        for (const auto& t : *tags) {
          std::string tag = text_at(&t, "localizedName");
          if (tag.empty()) tag = text_at(&t, "tagName");
          if (!tag.empty()) c.tags.push_back(std::move(tag));
        }
      }
      page.items.push_back(std::move(c));
    }
  }
  if (has_next_page(games)) page.next_cursor = std::move(last);
  return page;
}

std::optional<BrowseStreamItem> map_stream_node(const json& node) {
  auto s = map_stream_common(node);
  if (!s) return s;
  if (const json* game = object_at(&node, "game")) {
    s->game_id = text_at(game, "id");
    const json* display = member(game, "displayName");
    const json* name = member(game, "name");
    if (display && display->is_string()) {
      s->game_name = display->get<std::string>();
    } else if (name && name->is_string()) {
      s->game_name = name->get<std::string>();
    }
  }
  return s;
}

DirectoryPage parse_directory_streams(const json& answer) {
  const json* streams = object_at(object_at(&answer, "data"), "streams");
  DirectoryPage page;
  const json* edges = edges_of(streams);
  if (!edges || edges->empty()) return page;
  page.had_edges = true;
  walk_stream_edges(*edges, page.items, page.last_cursor, map_stream_node);
  page.has_next = has_next_page(streams);
  return page;
}

StreamPage parse_game_streams(const json& answer, std::string_view asked_name) {
  const json* game = object_at(object_at(&answer, "data"), "game");
  StreamPage page;
  if (!game) return page;
  const std::string game_id = text_at(game, "id");
  const json* display = member(game, "displayName");
  const std::string game_name = display && display->is_string() ? display->get<std::string>() : std::string(asked_name);
  const json* streams = object_at(game, "streams");
  if (!streams) return page;
  std::optional<std::string> last;
  if (const json* edges = edges_of(streams)) {
    walk_stream_edges(*edges, page.items, last, [&](const json& node) {
      auto s = map_stream_common(node);
      if (s) {
        s->game_name = game_name;
        s->game_id = game_id;
      }
      return s;
    });
  }
  if (has_next_page(streams)) page.next_cursor = std::move(last);
  return page;
}

std::vector<SearchChannelItem> parse_search(const json& answer) {
  const json* channels = object_at(object_at(object_at(&answer, "data"), "searchFor"), "channels");
  const json* items = member(channels, "items");
  std::vector<SearchChannelItem> out;
  if (!items || !items->is_array()) return out;
  for (const auto& item : *items) {
    SearchChannelItem c;
    c.login = text_at(&item, "login");
    if (c.login.empty()) continue;
    c.id = text_at(&item, "id");
    c.display_name = text_at(&item, "displayName");
    if (c.display_name.empty()) c.display_name = c.login;
    c.profile_image_url = text_at(&item, "profileImageURL");
    const json* stream = member(&item, "stream");
    if (stream && !stream->is_null()) {
      c.is_live = true;
      c.title = text_at(stream, "title");
      c.game_name = text_at(object_at(stream, "game"), "name");
      c.viewer_count = json_i64(member(stream, "viewersCount"));
    }
    out.push_back(std::move(c));
  }
  return out;
}

boost::asio::awaitable<Result<CategoryPage>> browse_categories_gql(const Endpoints& endpoints,
                                                                   std::optional<std::string> cursor,
                                                                   std::size_t limit,
                                                                   std::chrono::milliseconds time_limit) {
  const json body = categories_body(cursor, std::min(limit, kBrowseMaxLimit));
  auto answer = co_await gql_post(endpoints, TV_CLIENT_ID, body, time_limit);
  if (!answer) co_return std::move(answer).error();
  co_return parse_categories(*answer);
}

boost::asio::awaitable<Result<StreamPage>> browse_top_streams_gql(const Endpoints& endpoints,
                                                                  std::optional<std::string> cursor,
                                                                  std::size_t limit,
                                                                  std::chrono::milliseconds time_limit) {
  const std::size_t target = limit == 0 ? 1 : std::min(limit, kBrowseMaxLimit);
  StreamPage result;
  std::optional<std::string> after = std::move(cursor);
  for (std::size_t pages = 0; result.items.size() < target; ++pages) {
    // Pages with nothing usable on them and a fresh cursor each time would keep us asking for
    // ever; the caller goes on from `after` when it wants more.
    if (pages == kDirectoryMaxPages) break;
    const std::size_t first = std::min(target - result.items.size(), kDirectoryRequestMax);
    const json body = directory_streams_body(after, first);
    auto answer = co_await gql_post(endpoints, TV_CLIENT_ID, body, time_limit);
    if (!answer) co_return std::move(answer).error();
    DirectoryPage page = parse_directory_streams(*answer);
    if (!page.had_edges) break;  // `after` stays the cursor this request was sent with
    for (auto& s : page.items) result.items.push_back(std::move(s));
    if (!page.has_next || !page.last_cursor || page.last_cursor == after) {
      // A cursor that does not move would have us ask for the same page for ever.
      after.reset();
      break;
    }
    after = std::move(page.last_cursor);
  }
  result.next_cursor = std::move(after);
  co_return result;
}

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
  const std::string_view q = text::trim_white_space(query);
  if (q.empty()) co_return std::vector<SearchChannelItem>{};
  const json body = search_body(q);
  auto answer = co_await gql_post(endpoints, WEB_CLIENT_ID, body, time_limit);
  if (!answer) co_return std::move(answer).error();
  co_return parse_search(*answer);
}

}  // namespace qel_core::gql
