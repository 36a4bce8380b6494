#include "qel_app/tasks/browse.hpp"

#include <utility>

#include "qel_app/boot_log.hpp"
#include "qel_app/page/bridge.hpp"

namespace qel_app {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

json cursor_json(const std::optional<std::string>& cursor) { return cursor ? json(*cursor) : json(nullptr); }

void post(const UiProxy& proxy, PageEvent name, const json& payload) {
  (void)proxy.send(dispatch_js(name, payload));
}

}  // namespace

json browse_categories_json(bool append, const qel_core::gql::CategoryPage& page) {
  return {{"append", append}, {"categories", page.items}, {"cursor", cursor_json(page.next_cursor)}};
}

json browse_streams_json(bool append, const qel_core::gql::StreamPage& page) {
  return {{"append", append}, {"cursor", cursor_json(page.next_cursor)}, {"streams", page.items}};
}

json browse_category_streams_json(bool append, const std::string& category, const qel_core::gql::StreamPage& page) {
  json p = browse_streams_json(append, page);
  p["category"] = category;
  return p;
}

json search_channels_json(const std::string& query, const std::vector<qel_core::gql::SearchChannelItem>& results) {
  return {{"query", query}, {"results", results}};
}

json browse_failure_json(bool append, const char* list_key, const std::string& error,
                         const std::optional<std::string>& category) {
  json p = {{"append", append}, {"error", error}, {list_key, json::array()}};
  if (category) p["category"] = *category;
  return p;
}

json search_failure_json(const std::string& query, const std::string& error) {
  return {{"error", error}, {"query", query}, {"results", json::array()}};
}

std::string cursor_for_log(const std::optional<std::string>& cursor) {
  return cursor ? "\"" + *cursor + "\"" : std::string("none");
}

asio::awaitable<void> browse_categories_task(UiProxy proxy, qel_core::Endpoints endpoints,
                                             std::optional<std::string> cursor) {
  const bool append = cursor.has_value();
  // Named first: GCC 12 mishandles temporaries built inside a co_await operand.
  auto query = qel_core::gql::browse_categories_gql(endpoints, std::move(cursor), kBrowsePageSize);
  auto page = co_await std::move(query);
  if (!page) {
    const std::string e = page.error().to_string();
    boot_log("browse_categories err: " + e);
    post(proxy, "browse.categories", browse_failure_json(append, "categories", e));
    co_return;
  }
  boot_log("browse_categories ok: " + std::to_string(page->items.size()) +
           " cats, next=" + cursor_for_log(page->next_cursor));
  post(proxy, "browse.categories", browse_categories_json(append, *page));
}

asio::awaitable<void> browse_streams_task(UiProxy proxy, qel_core::Endpoints endpoints,
                                          std::optional<std::string> cursor) {
  const bool append = cursor.has_value();
  auto query = qel_core::gql::browse_top_streams_gql(endpoints, std::move(cursor), kBrowsePageSize);
  auto page = co_await std::move(query);
  if (!page) {
    const std::string e = page.error().to_string();
    boot_log("browse_streams err: " + e);
    post(proxy, "browse.streams", browse_failure_json(append, "streams", e));
    co_return;
  }
  boot_log("browse_streams ok: " + std::to_string(page->items.size()) +
           " streams, next=" + cursor_for_log(page->next_cursor));
  post(proxy, "browse.streams", browse_streams_json(append, *page));
}

asio::awaitable<void> browse_category_streams_task(UiProxy proxy, qel_core::Endpoints endpoints, std::string name,
                                                   std::optional<std::string> cursor) {
  const bool append = cursor.has_value();
  auto query = qel_core::gql::browse_category_streams_gql(endpoints, name, std::move(cursor), kBrowsePageSize);
  auto page = co_await std::move(query);
  if (!page) {
    const std::string e = page.error().to_string();
    boot_log("browse_category_streams err: " + e);
    post(proxy, "browse.category_streams", browse_failure_json(append, "streams", e, name));
    co_return;
  }
  boot_log("browse_category_streams ok: " + std::to_string(page->items.size()) + " streams for " + name +
           ", next=" + cursor_for_log(page->next_cursor));
  post(proxy, "browse.category_streams", browse_category_streams_json(append, name, *page));
}

asio::awaitable<void> search_channels_task(UiProxy proxy, qel_core::Endpoints endpoints, std::string query) {
  auto search = qel_core::gql::search_channels_gql(endpoints, query);
  auto results = co_await std::move(search);
  if (!results) {
    const std::string e = results.error().to_string();
    boot_log("search_channels err: " + e);
    post(proxy, "search.channels", search_failure_json(query, e));
    co_return;
  }
  boot_log("search_channels ok: " + std::to_string(results->size()) + " channels for '" + query + "'");
  post(proxy, "search.channels", search_channels_json(query, *results));
}

}  // namespace qel_app
