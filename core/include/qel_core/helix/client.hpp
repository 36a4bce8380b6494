// The client of the streaming service's REST interface and the helpers of its answers.
//
// `Helix` is immutable once built and safe to use from many coroutines at once; share it with
// std::shared_ptr. A task keeps the client it was given even after the worker builds a new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qel_core/config.hpp"
#include "qel_core/endpoints.hpp"
#include "qel_core/error.hpp"
#include "qel_core/helix/badges.hpp"
#include "qel_core/helix/chat.hpp"
#include "qel_core/helix/records.hpp"
#include "qel_core/http/client.hpp"

namespace qel_core::helix {

inline constexpr std::chrono::milliseconds kRequestTimeLimit{15000};

class Helix {
public:
  // Builds the client: its own HTTP client (the program's `kUserAgent`, 15 s for the whole
  // request), the settings' client id or else the built-in TV client id, and the settings'
  // bearer token (which may be empty: requests then carry "Bearer " and nothing after it).
  // `time_limit` exists for tests; the program uses the default.
  static Result<std::shared_ptr<Helix>> create(const config::AppConfig& settings, boost::asio::any_io_executor ex,
                                               Endpoints endpoints = {},
                                               std::chrono::milliseconds time_limit = kRequestTimeLimit);

  // GET of an absolute URL with "Client-Id" and "Authorization: Bearer <token>", in that order.
  // - no answer, time-out or unreadable body: `Http` error;
  // - status outside 200..299: `Message` "helix <status> <reason>: <whole body>";
  // - otherwise the body parsed as JSON, or a `Json` error.
  boost::asio::awaitable<Result<nlohmann::json>> get(std::string url) const;

  // The user with that login: "helix: no data" when the service knows none, `NotFound` when
  // its record has no id.
  boost::asio::awaitable<Result<User>> user_by_login(std::string login) const;
  // The channel's live stream, or nothing when it is offline (or unknown).
  boost::asio::awaitable<Result<std::optional<StreamInfo>>> stream_by_login(std::string login) const;
  // The viewer's own user and followed channels, asked of REST first and of GraphQL when that
  // fails, are in qel_core/account/viewer.hpp: they need both clients.

  // The REST host followed by `path_and_query` (which starts with "/helix/").
  std::string url(std::string_view path_and_query) const { return endpoints_.helix_base + std::string(path_and_query); }

  const std::string& client_id() const { return client_id_; }
  const std::string& token() const { return token_; }
  const Endpoints& endpoints() const { return endpoints_; }
  const http::HttpClient& http() const { return http_; }
  // The whole-request limit this client was built with; its GraphQL fallbacks keep it too.
  std::chrono::milliseconds time_limit() const { return http_.options().timeout.value_or(kRequestTimeLimit); }

  // Chat badges and emotes. The caller keeps this Helix alive until each call has finished.
  boost::asio::awaitable<Result<BadgeIndex>> global_badges() const;
  boost::asio::awaitable<Result<BadgeIndex>> channel_badges(std::string broadcaster_id) const;
  boost::asio::awaitable<Result<std::vector<emotes::CachedEmote>>> global_emotes() const;
  boost::asio::awaitable<Result<std::vector<emotes::CachedEmote>>> channel_emotes(std::string broadcaster_id) const;
  // Users in runs of 100 ids per request; the first failing run fails the whole lookup.
  boost::asio::awaitable<Result<std::vector<User>>> users_by_ids(std::vector<std::string> ids) const;

  Helix(std::string client_id, std::string token, http::HttpClient http, Endpoints endpoints)
      : client_id_(std::move(client_id)), token_(std::move(token)), http_(std::move(http)),
        endpoints_(std::move(endpoints)) {}

private:
  std::string client_id_;
  std::string token_;
  http::HttpClient http_;
  Endpoints endpoints_;
};

// The first element of the answer's "data" array, or `Message` "helix: no data".
Result<nlohmann::json> first_data(const nlohmann::json& answer);

// A user record from a REST object; nothing when its id is empty.
std::optional<User> parse_user(const nlohmann::json& object);

// A viewer count: a JSON integer taken as signed 64-bit and cut to 32 bits; anything else,
// or an integer beyond signed 64-bit, is 0.
std::int32_t count32(const nlohmann::json* value);

// A thumbnail template with "{width}" -> "160" and "{height}" -> "90".
std::string live_thumb_url(std::string_view tmpl);

}  // namespace qel_core::helix
