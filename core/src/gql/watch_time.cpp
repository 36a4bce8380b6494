// Watch-time reports: finding the telemetry address and posting minute-watched events.

#include "qel_core/gql/watch_time.hpp"

#include <boost/asio/this_coro.hpp>

#include "qel_core/gql/transport.hpp"
#include "qel_core/text.hpp"
#include "qel_core/http/client.hpp"

namespace asio = boost::asio;

namespace qel_core::gql {

namespace {

constexpr std::string_view kSettingsPath = "/config/settings";
constexpr std::string_view kSpadeNeedle = "\"spade_url\":\"";
constexpr std::string_view kEscapedAmpersand = "\\u0026";


std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

}  // namespace

std::optional<std::string> extract_after(std::string_view text, std::string_view needle, char end) {
  const std::size_t at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t from = at + needle.size();
  const std::size_t stop = text.find(end, from);
  if (stop == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(from, stop - from));
}

std::optional<std::string> extract_until(std::string_view text, std::string_view needle, char end) {
  const std::size_t at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t stop = text.find(end, at);
  if (stop == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(at, stop - at));
}

std::string b64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16 |
                   static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                   static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 2]));
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const auto n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const auto n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16 |
                   static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string channel_page_url(const Endpoints& endpoints, std::string_view login) {
  return endpoints.website_base + "/" + text::percent_encode(login);
}

std::optional<std::string> settings_url_in_page(const Endpoints& endpoints, std::string_view page) {
  // The static-content host wins wherever the two stand in the page.
  if (auto url = extract_until(page, endpoints.static_content_base + std::string(kSettingsPath), '"')) return url;
  return extract_until(page, endpoints.assets_base + std::string(kSettingsPath), '"');
}

std::optional<std::string> spade_url_in_settings(std::string_view settings) {
  auto value = extract_after(settings, kSpadeNeedle, '"');
  if (!value) return std::nullopt;
  return replace_all(std::move(*value), kEscapedAmpersand, "&");
}

nlohmann::json minute_watched_json(const std::string& user_id, const std::string& channel_id,
                                   const std::string& login, const std::string& broadcast_id) {
  return nlohmann::json::array({{
      {"event", "minute-watched"},
      {"properties",
       {{"broadcast_id", broadcast_id},
        {"channel", login},
        {"channel_id", channel_id},
        {"live", true},
        {"player", "site"},
        {"user_id", user_id}}},
  }});
}

asio::awaitable<Result<std::string>> fetch_spade_url(const Endpoints& endpoints, std::string login,
                                                     std::chrono::milliseconds time_limit) {
  auto client = browser_client(co_await asio::this_coro::executor, endpoints, time_limit);
  if (!client) co_return std::move(client).error();

  // Named first: GCC 12 mishandles temporaries built inside a co_await operand.
  std::string page_url = channel_page_url(endpoints, login);
  auto page = co_await client->get(std::move(page_url));
  if (!page) co_return std::move(page).error();
  auto settings_url = settings_url_in_page(endpoints, page->text());
  if (!settings_url) co_return Error::msg("spade: no settings url");

  auto settings = co_await client->get(std::move(*settings_url));
  if (!settings) co_return std::move(settings).error();
  auto spade = spade_url_in_settings(settings->text());
  // An empty member names no address: were it taken, no report would ever be sent, and nothing
  // would say why.
  if (!spade || spade->empty()) co_return Error::msg("spade: no spade_url");
  co_return std::move(*spade);
}

asio::awaitable<Result<void>> send_minute_watched(const Endpoints& endpoints, std::string url, std::string user_id,
                                                  std::string channel_id, std::string login,
                                                  std::string broadcast_id, std::chrono::milliseconds time_limit) {
  std::string text;
  try {
    text = minute_watched_json(user_id, channel_id, login, broadcast_id).dump();
  } catch (const nlohmann::json::exception& e) {
    // Only a text that is not UTF-8 gets here; the service could not read it either.
    co_return Error::json(error::JsonError(e.what()));
  }
  auto client = browser_client(co_await asio::this_coro::executor, endpoints, time_limit);
  if (!client) co_return std::move(client).error();

  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // Base64 as it comes: the endpoint reads "+", "/" and "=" unencoded.
  req.body = "data=" + b64(text);
  auto res = co_await client->send(std::move(req));
  if (!res) co_return std::move(res).error();
  if (!res->is_success()) co_return Error::msg("spade " + http::status_text(res->status));
  co_return ok();
}

}  // namespace qel_core::gql
