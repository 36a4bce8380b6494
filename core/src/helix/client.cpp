// The REST client: one authenticated GET returning parsed JSON.

#include "qel_core/helix/client.hpp"
#include "qel_core/json_read.hpp"
#include "qel_core/service/client_ids.hpp"
#include "qel_core/version.hpp"

namespace qel_core::helix {

Result<std::shared_ptr<Helix>> Helix::create(const config::AppConfig& settings, boost::asio::any_io_executor ex,
                                             Endpoints endpoints, std::chrono::milliseconds time_limit) {
  http::ClientOptions options;
  options.user_agent = std::string(kUserAgent);
  options.timeout = time_limit;
  options.ca_file = endpoints.ca_file;
  auto client = http::HttpClient::create(std::move(ex), std::move(options));
  if (!client) return std::move(client).error();
  std::string client_id =
      settings.twitch.client_id.empty() ? std::string(service::TV_CLIENT_ID) : settings.twitch.client_id;
  return std::make_shared<Helix>(std::move(client_id), settings.bearer(), std::move(*client), std::move(endpoints));
}

boost::asio::awaitable<Result<nlohmann::json>> Helix::get(std::string url) const {
  http::Headers headers = {{"Client-Id", client_id_}, {"Authorization", "Bearer " + token_}};
  http::HttpClient client = http_;
  auto res = co_await client.get(std::move(url), std::move(headers));
  if (!res) co_return std::move(res).error();
  std::string body = res->text();
  if (!res->is_success()) co_return Error::msg("helix " + http::status_text(res->status) + ": " + body);
  co_return json_read::parse_json(body);
}

}  // namespace qel_core::helix
