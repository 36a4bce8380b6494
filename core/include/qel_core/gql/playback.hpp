// The playback token and the HLS master-playlist URL of a live channel.
//
// The token comes from the service's GraphQL endpoint with a persisted query of its own; it is
// not sent through the GraphQL transport, because it needs a Bearer token, a user agent of its
// own and a longer time limit than other GraphQL calls.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qel_core/config.hpp"
#include "qel_core/endpoints.hpp"
#include "qel_core/error.hpp"

namespace qel_core::gql {

// How long one playback-token request may take before it fails. Long enough for a slow
// service, short enough that a request that never answers does not hold up the stream monitor
// that awaits it for good.
inline constexpr std::chrono::milliseconds kPlaybackTokenTimeout{60'000};

// The persisted-query body of the PlaybackAccessToken request for a live channel.
nlohmann::json playback_access_token_body(std::string_view login);

// The master-playlist URL on the service's playlist host: login and signature as given, the
// token percent-encoded (everything but ASCII letters, digits and "-._~"), then the fixed
// player parameters ending in "&warp=true&lowlatency=true".
std::string usher_hls_url(const Endpoints& endpoints, std::string_view login, std::string_view sig,
                          std::string_view token);

// Asks for a fresh playback token with the settings' GraphQL token and returns the channel's
// master-playlist URL. Fails with "no GQL/OAuth token" (nothing sent) when signed out, an
// `Http` error when the request fails or passes `timeout`, "gql <status>: <body>" on an error
// status, a `Json` error on a body that is not JSON, the first GraphQL error's message (or
// "gql error"), "no playback token (offline?)", "no signature" or "no token value".
boost::asio::awaitable<Result<std::string>> playback_url(
    const Endpoints& endpoints, const AppConfig& settings, std::string login,
    std::chrono::milliseconds timeout = kPlaybackTokenTimeout);

}  // namespace qel_core::gql
