// The browse and search queries of the streaming service's GraphQL endpoint: the category
// directory, the directory of live streams, the live streams of one category and the channel
// search.
//
// All four are anonymous (`gql_post`), keep nothing between calls and fail only when the
// transport fails. Answers are read leniently: a missing container gives an empty list, a
// missing or mistyped member the empty text, 0 or false, and records without their key
// (categories without id, streams and channels without login) are left out. The service's order
// is kept; nothing is sorted or de-duplicated.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qel_core/endpoints.hpp"
#include "qel_core/error.hpp"
#include "qel_core/gql/page.hpp"
#include "qel_core/gql/transport.hpp"

namespace qel_core::gql {

// One category of the directory. The page keys are given beside each member.
struct CategoryItem {
  std::string id;                // id
  std::string name;              // name (the display name when the name is empty)
  std::string display_name;      // displayName (the name when the display name is empty)
  std::string box_art_url;       // boxArtUrl, sized 188 x 250 by the query
  std::int64_t viewers_count = 0;  // viewersCount
  std::vector<std::string> tags;   // tags: the content tags, localised where the service has it

  bool operator==(const CategoryItem&) const = default;
};

// One live stream of the directory or of one category.
struct BrowseStreamItem {
  std::string id;                 // id
  std::string login;              // login, never empty
  std::string display_name;       // displayName, the login when empty
  std::string profile_image_url;  // profileImageUrl, 70 pixels wide
  std::string title;              // title
  std::string game_name;          // gameName
  std::string game_id;            // gameId
  std::int32_t viewer_count = 0;  // viewerCount
  std::string thumbnail_url;      // thumbnailUrl, 440 x 248
  std::string started_at;         // startedAt, as the service gives it
  std::string duration;           // duration: the uptime label, empty when startedAt does not parse
  std::string language;           // language
  std::vector<std::string> tags;  // tags: the free-form tags

  bool operator==(const BrowseStreamItem&) const = default;
};

// One channel found by a search.
struct SearchChannelItem {
  std::string id;                 // id
  std::string login;              // login, never empty
  std::string display_name;       // displayName, the login when empty
  std::string profile_image_url;  // profileImageUrl, 150 pixels wide
  bool is_live = false;           // isLive
  std::string title;              // title, empty when not live
  std::string game_name;          // gameName, empty when not live
  std::int64_t viewer_count = 0;  // viewerCount, 0 when not live

  bool operator==(const SearchChannelItem&) const = default;
};

// The page's JSON objects: exactly the keys above, none ever null. Found by nlohmann's
// conversions, so a vector of items converts to an array as well.
void to_json(nlohmann::json& j, const CategoryItem& c);
void to_json(nlohmann::json& j, const BrowseStreamItem& s);
void to_json(nlohmann::json& j, const SearchChannelItem& c);

using CategoryPage = BrowsePage<CategoryItem>;
using StreamPage = BrowsePage<BrowseStreamItem>;

// The largest page any browse query asks for, and the largest single request of the stream
// directory.
inline constexpr std::size_t kBrowseMaxLimit = 100;
inline constexpr std::size_t kDirectoryRequestMax = 30;
// The most pages one stream-directory call asks for. A full page of 100 takes four requests;
// the rest is room for pages with streams that have to be left out. Pages that keep coming with
// nothing usable on them must not keep the call asking for ever.
inline constexpr std::size_t kDirectoryMaxPages = 8;

// Request bodies. An absent cursor goes out as null.
nlohmann::json categories_body(const std::optional<std::string>& cursor, std::size_t limit);
nlohmann::json directory_streams_body(const std::optional<std::string>& after, std::size_t first);
nlohmann::json game_streams_body(std::string_view name, const std::optional<std::string>& after, std::size_t first);
nlohmann::json search_body(std::string_view query);

// What one answer of the stream directory holds.
using DirectoryPage = PageAnswer<BrowseStreamItem>;

// Answer readers.
CategoryPage parse_categories(const nlohmann::json& answer);
DirectoryPage parse_directory_streams(const nlohmann::json& answer);
// `asked_name` stands in for the category's name when the answer has no text display name.
StreamPage parse_game_streams(const nlohmann::json& answer, std::string_view asked_name);
std::vector<SearchChannelItem> parse_search(const nlohmann::json& answer);

// One stream node; nothing when it has no broadcaster login. The category is read from the
// node's own "game" member (the directory's form).
std::optional<BrowseStreamItem> map_stream_node(const nlohmann::json& node);

// The category directory: one request for min(limit, 100) categories after `cursor`.
boost::asio::awaitable<Result<CategoryPage>> browse_categories_gql(
    const Endpoints& endpoints, std::optional<std::string> cursor, std::size_t limit,
    std::chrono::milliseconds time_limit = kRequestTimeLimit);

// The live-stream directory: requests of at most 30 until min(limit, 100) streams (1 for a
// limit of 0) are collected or the service has no more. A failed request fails the whole call.
// A page that comes back empty ends the paging with the cursor it was asked with; a page whose
// cursor does not move ends it with no next cursor, since asking again could never progress.
boost::asio::awaitable<Result<StreamPage>> browse_top_streams_gql(
    const Endpoints& endpoints, std::optional<std::string> cursor, std::size_t limit,
    std::chrono::milliseconds time_limit = kRequestTimeLimit);

// The live streams of the category `name` (as the directory gave it): one request. Every record
// carries the category's id and display name.
boost::asio::awaitable<Result<StreamPage>> browse_category_streams_gql(
    const Endpoints& endpoints, std::string name, std::optional<std::string> cursor, std::size_t limit,
    std::chrono::milliseconds time_limit = kRequestTimeLimit);

// Channels matching `query` (white space trimmed at both ends; nothing is asked for a query
// that is all white space).
boost::asio::awaitable<Result<std::vector<SearchChannelItem>>> search_channels_gql(
    const Endpoints& endpoints, std::string query, std::chrono::milliseconds time_limit = kRequestTimeLimit);

}  // namespace qel_core::gql
