/*
 * Loads the page's browse lists and runs its channel search, one coroutine per command. Each task
 * makes one gql query, writes one boot-log line and posts one event, whether the query succeeded
 * or failed. The three list tasks differ only in their query and their BrowseList value: they
 * build the query without awaiting it and hand it to answer_browse_list, which awaits it and
 * reports. Search has no cursor or category, so it goes through the same steps itself.
 */
#include "qel_app/tasks/browse.hpp"

#include <utility>

#include "qel_app/page/bridge.hpp"
#include "qel_app/worker/boot_log.hpp"

namespace qel_app {

namespace asio = boost::asio;
using nlohmann::json;

// Only an absent cursor becomes null; one that is present but empty stays a string.
json browse_cursor_json(const std::optional<std::string>& cursor) {
  return cursor ? json(*cursor) : json(nullptr);
}

// The empty array sits under the list's own key, so a failure has the same list field as a page
// with no items, and the error key tells them apart. The category key is left out, not set to
// null, when there is no category.
json browse_failure_json(const BrowseList& list, bool append, const std::string& error,
                         const std::optional<std::string>& category) {
  json p = {{"append", append}, {"error", error}, {list.list_key, json::array()}};
  if (category) p["category"] = *category;
  return p;
}

// The query is echoed here and in the failure payload, so an answer can be matched to the text it
// was asked for.
json search_channels_json(const std::string& query, const std::vector<qel_core::gql::SearchChannelItem>& results) {
  return {{"query", query}, {"results", results}};
}

json search_failure_json(const std::string& query, const std::string& error) {
  return {{"error", error}, {"query", query}, {"results", json::array()}};
}

// The quotes keep an empty cursor, logged as "", apart from an absent one, logged as none.
std::string cursor_for_log(const std::optional<std::string>& cursor) {
  return cursor ? "\"" + *cursor + "\"" : std::string("none");
}

namespace {

// Every paged list's task past its query: one boot-log line, then the one page event. A
// command with a cursor asked for more of the list the page shows, so its answer appends.
template <class T>
asio::awaitable<void> answer_browse_list(UiProxy proxy, BrowseList list, bool append,
                                         std::optional<std::string> category,
                                         asio::awaitable<qel_core::Result<qel_core::gql::BrowsePage<T>>> query) {
  // The awaitable is lazy and move-only: the request starts here, not where the task created it.
  auto page = co_await std::move(query);
  const std::string log_name = list.log_name;
  if (!page) {
    const std::string e = page.error().to_string();
    boot_log(log_name + " err: " + e);
    post_event(proxy, list.event, browse_failure_json(list, append, e, category));
    co_return;
  }
  // With 20 items, category "Chess" and no further page, the line reads "ok: 20", the list's unit,
  // then "for Chess, next=none".
  const std::string of_category = category ? " for " + *category : std::string();
  boot_log(log_name + " ok: " + std::to_string(page->items.size()) + " " + list.unit + of_category +
           ", next=" + cursor_for_log(page->next_cursor));
  post_event(proxy, list.event, browse_page_json(list, append, *page, category));
}

}  // namespace

asio::awaitable<void> browse_categories_task(UiProxy proxy, qel_core::Endpoints endpoints,
                                             std::optional<std::string> cursor, std::chrono::milliseconds time_limit) {
  // Read before the cursor is moved away, so the flag does not rest on a moved-from value.
  const bool append = cursor.has_value();
  // Named first: GCC 12 mishandles temporaries built inside a co_await operand.
  auto query = qel_core::gql::browse_categories_gql(endpoints, std::move(cursor), kBrowsePageSize, time_limit);
  auto answer = answer_browse_list(std::move(proxy), kBrowseCategories, append, std::nullopt, std::move(query));
  co_await std::move(answer);
}

asio::awaitable<void> browse_streams_task(UiProxy proxy, qel_core::Endpoints endpoints,
                                          std::optional<std::string> cursor, std::chrono::milliseconds time_limit) {
  const bool append = cursor.has_value();
  auto query = qel_core::gql::browse_top_streams_gql(endpoints, std::move(cursor), kBrowsePageSize, time_limit);
  auto answer = answer_browse_list(std::move(proxy), kBrowseStreams, append, std::nullopt, std::move(query));
  co_await std::move(answer);
}

asio::awaitable<void> browse_category_streams_task(UiProxy proxy, qel_core::Endpoints endpoints, std::string name,
                                                   std::optional<std::string> cursor,
                                                   std::chrono::milliseconds time_limit) {
  const bool append = cursor.has_value();
  auto query = qel_core::gql::browse_category_streams_gql(endpoints, name, std::move(cursor), kBrowsePageSize,
                                                           time_limit);
  // The name travels on as the category: it appears in the ok line of the log and in a failure
  // payload.
  auto answer = answer_browse_list(std::move(proxy), kBrowseCategoryStreams, append, std::move(name), std::move(query));
  co_await std::move(answer);
}

asio::awaitable<void> search_channels_task(UiProxy proxy, qel_core::Endpoints endpoints, std::string query,
                                           std::chrono::milliseconds time_limit) {
  // The query is passed without a move because the log line and both payloads still need it after
  // the await.
  auto search = qel_core::gql::search_channels_gql(endpoints, query, time_limit);
  auto results = co_await std::move(search);
  if (!results) {
    const std::string e = results.error().to_string();
    boot_log("search_channels err: " + e);
    post_event(proxy, "search.channels", search_failure_json(query, e));
    co_return;
  }
  boot_log("search_channels ok: " + std::to_string(results->size()) + " channels for '" + query + "'");
  post_event(proxy, "search.channels", search_channels_json(query, *results));
}

}  // namespace qel_app
