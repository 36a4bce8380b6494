/*
 * Downloads the BTTV and 7TV emote lists for one Twitch room and merges them into a single
 * EmoteIndex. load_third_party runs four requests together, each racing its own timer in
 * fetch_json_timeout, and merges once they have finished. Failures travel as Result values, so a
 * dead list costs only its own emotes and, if the caller passed `failures`, adds a line there.
 */
#include "qel_core/emotes/load.hpp"

#include <array>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel_core/json_read.hpp"
#include "qel_core/text.hpp"
#include "qel_core/version.hpp"

namespace asio = boost::asio;

namespace qel_core::emotes {

asio::awaitable<Result<nlohmann::json>> fetch_json(http::HttpClient& client, std::string url) {
  http::Headers headers;
  headers.emplace_back("User-Agent", std::string(kUserAgent));
  auto res = co_await client.get(url, std::move(headers));
  if (!res) co_return std::move(res).error();
  if (res->status >= 400 && res->status <= 599) {
    co_return Error::http(error::HttpError("status " + http::status_text(res->status) + " for " + url, res->status));
  }
  co_return json_read::parse_json(res->text());
}

asio::awaitable<Result<nlohmann::json>> fetch_json_timeout(http::HttpClient& client, std::string url,
                                                           int limit_seconds) {
  co_return co_await fetch_json_timeout(client, std::move(url), std::chrono::seconds(limit_seconds));
}

// The coroutine owns url but holds the client by reference, so the client must outlive the await.
asio::awaitable<Result<nlohmann::json>> fetch_json_timeout(http::HttpClient& client, std::string url,
                                                           std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The loser is cancelled: a late answer is abandoned, an early one stops the timer.
  auto first = co_await (fetch_json(client, url) || timer.async_wait(asio::use_awaitable));
  // Index 1 is the timer. A failed fetch can also win the race, at index 0, because its error is a
  // returned value and not an exception.
  if (first.index() == 1) co_return Error::msg("timeout fetching " + url);
  co_return std::move(std::get<0>(first));
}

asio::awaitable<EmoteIndex> load_third_party(http::HttpClient client, std::string room_id, Endpoints endpoints,
                                             std::chrono::milliseconds limit, std::vector<std::string>* failures) {
  using namespace asio::experimental::awaitable_operators;
  const std::string id = text::percent_encode(room_id);
  // Slot i ties together urls[i], results[i] and kThirdPartyLists[i], so a reordered entry must
  // move in all three and in the merge calls below.
  const std::array<std::string, 4> urls = {
      endpoints.bttv_api_base + "/3/cached/emotes/global",
      endpoints.bttv_api_base + "/3/cached/users/twitch/" + id,
      endpoints.seventv_api_base + "/v3/emote-sets/global",
      endpoints.seventv_api_base + "/v3/users/twitch/" + id,
  };
  std::array<std::optional<Result<nlohmann::json>>, 4> results;
  // Captures by reference, so it must stay a named local that outlives the four coroutines it
  // starts.
  auto one = [&](std::size_t i) -> asio::awaitable<void> {
    results[i].emplace(co_await fetch_json_timeout(client, urls[i], limit));
  };
  co_await (one(0) && one(1) && one(2) && one(3));
  if (failures != nullptr) {
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (results[i] && !results[i]->has_value())
        failures->push_back(std::string(kThirdPartyLists[i]) + ": " + results[i]->error().to_string());
    }
  }

  // Merged in table order whatever order they finished in, so a channel emote replaces a global
  // one of the same code.
  EmoteIndex index;
  const auto ok = [&](std::size_t i) { return results[i] && results[i]->has_value(); };
  if (ok(0)) merge_bttv(index, results[0]->value(), endpoints.bttv_image_base);
  if (ok(1)) merge_bttv(index, results[1]->value(), endpoints.bttv_image_base);
  if (ok(2)) merge_7tv_set(index, results[2]->value(), endpoints.seventv_image_base);
  if (ok(3)) {
    const auto& reply = results[3]->value();
    // The user reply wraps its set in emote_set, whereas the global reply is the set itself. A
    // reply without that member adds no emotes.
    if (const auto* set = json_read::member(reply, "emote_set")) merge_7tv_set(index, *set, endpoints.seventv_image_base);
  }
  co_return index;
}

}  // namespace qel_core::emotes
