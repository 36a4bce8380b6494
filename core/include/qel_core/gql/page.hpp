// One page of a GraphQL connection ({"edges": [{"cursor", "node"}], "pageInfo": {"hasNextPage"}})
// as every paged list of the service reads it: the browse lists and the followed channels.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "qel_core/json_read.hpp"

namespace qel_core::gql {

// One page of a list and the opaque cursor the following page is read from (none: no more).
template <class T>
struct BrowsePage {
  std::vector<T> items;
  std::optional<std::string> next_cursor;

  bool operator==(const BrowsePage&) const = default;
};

// What one answer of a paged list holds, before the calls decide where the list goes on: the
// usable records, whether the answer had any edges at all, the last text cursor among them and
// whether the service says there is more.
template <class T>
struct PageAnswer {
  std::vector<T> items;
  bool had_edges = false;                  // a non-empty edges array was there
  std::optional<std::string> last_cursor;  // the last text cursor among the edges
  bool has_next = false;                   // pageInfo.hasNextPage was exactly true

  // The page a caller gets: the last cursor goes on only when the service says there is more.
  BrowsePage<T> page() && {
    BrowsePage<T> p{std::move(items), std::nullopt};
    if (has_next) p.next_cursor = std::move(last_cursor);
    return p;
  }
};

// One answer of any paged list: the nodes as `map` reads them (nothing: left out), in the
// service's order. The cursor rule: an edge with a text cursor replaces the last one, others
// leave it, whether or not its node is kept. A connection that is missing, or has no edges,
// reads as an empty answer with no next page.
template <class T, class Map>
PageAnswer<T> read_page(const nlohmann::json* connection, Map&& map) {
  PageAnswer<T> page;
  const nlohmann::json* edges = json_read::member(connection, "edges");
  if (!edges || !edges->is_array() || edges->empty()) return page;
  page.had_edges = true;
  for (const auto& edge : *edges) {
    if (auto c = json_read::as_string(json_read::member(edge, "cursor"))) page.last_cursor = std::move(*c);
    const nlohmann::json* node = json_read::member(&edge, "node");
    if (!node) continue;
    if (std::optional<T> item = map(*node)) page.items.push_back(std::move(*item));
  }
  page.has_next = json_read::bool_member(json_read::object_member(connection, "pageInfo"), "hasNextPage");
  return page;
}

}  // namespace qel_core::gql
