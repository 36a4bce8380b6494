// The browse tab's lists (categories, live streams, the streams of one category) and the
// search tab's results: one independent task per page command, each running its one query,
// writing one boot-log line and posting exactly one page event with the result or the error.
//
// The tasks are anonymous: they use no settings, token or REST client, only the endpoints. A
// task outlives a change of channel or view; several may run at once and their events reach
// the page in completion order. "append" tells the page whether the answer continues the list
// it shows (the command carried a cursor) or replaces it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>

#include "qel_app/page/bridge.hpp"
#include "qel_app/page/ui_event.hpp"
#include "qel_core/gql/browse.hpp"
#include "qel_core/endpoints.hpp"

namespace qel_app {

// Records every browse task asks for; the queries clamp it further.
inline constexpr std::size_t kBrowsePageSize = 60;

// One paged list of the browse tab: the page event it answers with, the payload member that
// holds its records, the boot-log name and the word the log counts the records in.
struct BrowseList {
  PageEvent event;
  const char* list_key;
  const char* log_name;
  const char* unit;
};

inline constexpr BrowseList kBrowseCategories{"browse.categories", "categories", "browse_categories", "cats"};
inline constexpr BrowseList kBrowseStreams{"browse.streams", "streams", "browse_streams", "streams"};
inline constexpr BrowseList kBrowseCategoryStreams{"browse.category_streams", "streams", "browse_category_streams",
                                                   "streams"};

// The next cursor as the payloads carry it: the text, or null when the list has no more.
nlohmann::json browse_cursor_json(const std::optional<std::string>& cursor);

// The page payload of one answer: "append", the records under the list's key, "cursor" (a
// string or null) and "category" when given.
template <class T>
nlohmann::json browse_page_json(const BrowseList& list, bool append, const qel_core::gql::BrowsePage<T>& page,
                                const std::optional<std::string>& category = std::nullopt) {
  nlohmann::json p = {
      {"append", append}, {list.list_key, page.items}, {"cursor", browse_cursor_json(page.next_cursor)}};
  if (category) p["category"] = *category;
  return p;
}
// A failure has no "cursor": the list's key holds an empty array beside "error" (and
// "category" when given).
nlohmann::json browse_failure_json(const BrowseList& list, bool append, const std::string& error,
                                   const std::optional<std::string>& category = std::nullopt);

nlohmann::json search_channels_json(const std::string& query,
                                    const std::vector<qel_core::gql::SearchChannelItem>& results);
nlohmann::json search_failure_json(const std::string& query, const std::string& error);

// The next cursor as the boot log shows it: in double quotes, or "none".
std::string cursor_for_log(const std::optional<std::string>& cursor);

// "browse.categories"; log "browse_categories ok: <n> cats, next=<cursor>" or
// "browse_categories err: <error>".
// `time_limit` is each query's whole-request limit (`ChannelTaskTimes::request_limit`).
boost::asio::awaitable<void> browse_categories_task(
    UiProxy proxy, qel_core::Endpoints endpoints, std::optional<std::string> cursor,
    std::chrono::milliseconds time_limit = qel_core::gql::kRequestTimeLimit);
// "browse.streams"; log "browse_streams ok: <n> streams, next=<cursor>" or "browse_streams err: ...".
boost::asio::awaitable<void> browse_streams_task(
    UiProxy proxy, qel_core::Endpoints endpoints, std::optional<std::string> cursor,
    std::chrono::milliseconds time_limit = qel_core::gql::kRequestTimeLimit);
// "browse.category_streams" naming the category exactly as the command gave it; log
// "browse_category_streams ok: <n> streams for <name>, next=<cursor>" or "... err: ...".
boost::asio::awaitable<void> browse_category_streams_task(
    UiProxy proxy, qel_core::Endpoints endpoints, std::string name, std::optional<std::string> cursor,
    std::chrono::milliseconds time_limit = qel_core::gql::kRequestTimeLimit);
// "search.channels" with the query as received (the query itself is trimmed); log
// "search_channels ok: <n> channels for '<query>'" or "search_channels err: ...".
boost::asio::awaitable<void> search_channels_task(
    UiProxy proxy, qel_core::Endpoints endpoints, std::string query,
    std::chrono::milliseconds time_limit = qel_core::gql::kRequestTimeLimit);

}  // namespace qel_app
