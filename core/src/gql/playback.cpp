/*
 * Obtains the HLS playlist address of a live Twitch channel. playback_url checks that a sign-in
 * token exists, posts the body from playback_access_token_body over GraphQL, takes the signature
 * and value from the answer and hands both to usher_hls_url, which only assembles text. A step
 * that fails ends the call with its own error, and the playlist itself is not fetched here.
 */
#include "qel_core/gql/playback.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel_core/gql/transport.hpp"
#include "qel_core/http/client.hpp"
#include "qel_core/json_read.hpp"
#include "qel_core/text.hpp"

namespace qel_core::gql {

namespace {

constexpr std::string_view kPlaybackUserAgent = "Mozilla/5.0 PlivonChat";
// Names a stored query by its hash in place of sending the query text, so the variables in the
// body have to fit that query.
constexpr std::string_view kPlaybackQueryHash =
    "3093517e37e4f4cb48906155bcd894150aef92617939236d2508f3375ab732ce";


// Gives client failures the Http kind. The cause's bare text is preferred to to_string(), which
// would put a second prefix into the message, as in "http: io: ...".
Error http_failure(const Error& e) {
  if (e.kind() == error::ErrorKind::Http) return e;
  const auto* cause = e.source();
  return Error::http(error::HttpError(cause ? cause->text() : e.to_string()));
}

}  // namespace

nlohmann::json playback_access_token_body(std::string_view login) {
  return nlohmann::json{
      {"operationName", "PlaybackAccessToken"},
      {"variables",
       {{"isLive", true}, {"isVod", false}, {"login", std::string(login)}, {"playerType", "popout"}, {"vodID", ""}}},
      {"extensions", {{"persistedQuery", {{"sha256Hash", kPlaybackQueryHash}, {"version", 1}}}}},
  };
}

// Only the token is percent-encoded, since a character such as & in it would end the parameter
// early. login and sig are appended as they are and must already be fit for a URL.
std::string usher_hls_url(const Endpoints& endpoints, std::string_view login, std::string_view sig,
                          std::string_view token) {
  std::string url = endpoints.hls_base;
  url += "/api/channel/hls/";
  url += login;
  url += ".m3u8?sig=";
  url += sig;
  url += "&token=";
  url += text::percent_encode(token);
  url +=
      "&allow_source=true&allow_audio_only=true&fast_bread=true&player_backend=mediaplayer"
      "&playlist_include_framerate=true&reassignments_supported=true&supported_codecs=avc1"
      "&warp=true&lowlatency=true";
  return url;
}

boost::asio::awaitable<Result<std::string>> playback_url(const Endpoints& endpoints,
                                                         const AppConfig& settings,
                                                         std::string login,
                                                         std::chrono::milliseconds timeout) {
  const std::string token = settings.gql_token();
  if (token.empty()) co_return Error::msg("no GQL/OAuth token");

  // A client of its own for this one request: no connection of it is reused.
  http::ClientOptions options;
  options.user_agent = std::string(kPlaybackUserAgent);
  options.timeout = timeout;
  options.ca_file = endpoints.ca_file;
  auto client = http::HttpClient::create(co_await boost::asio::this_coro::executor, options);
  if (!client) co_return http_failure(client.error());

  const http::Headers headers{{"Client-Id", std::string(TV_CLIENT_ID)},
                              {"Authorization", "Bearer " + token}};
  const nlohmann::json body = playback_access_token_body(login);
  auto res = co_await client->post_json(endpoints.gql_base + "/gql", headers, body);
  if (!res) co_return http_failure(res.error());

  const std::string text = res->text();
  if (!res->is_success()) co_return Error::msg("gql " + http::status_text(res->status) + ": " + text);

  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    co_return Error::json(error::JsonError(e.what()));
  }

  // GraphQL can report errors in a reply with a success status, so this comes before the data is
  // read; otherwise such an answer could end as the vaguer "offline?" message below.
  if (auto failure = answer_error(answer)) co_return std::move(*failure);

  const nlohmann::json* pat = json_read::member(json_read::object_member(answer, "data"), "streamPlaybackAccessToken");
  if (!pat) co_return Error::msg("no playback token (offline?)");

  auto sig = json_read::as_string(json_read::member(pat, "signature"));
  // The address needs both parts, so a missing signature or value ends the call before a URL is
  // built.
  if (!sig) co_return Error::msg("no signature");
  auto value = json_read::as_string(json_read::member(pat, "value"));
  if (!value) co_return Error::msg("no token value");
  co_return usher_hls_url(endpoints, login, *sig, *value);
}

}  // namespace qel_core::gql
