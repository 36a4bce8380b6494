// The GraphQL post in its two flavours and the helpers every GraphQL operation shares.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cinttypes>
#include <cstdio>

#include "qel_core/gql/transport.hpp"
#include "qel_core/text.hpp"
#include "qel_core/http/client.hpp"
#include "qel_core/json_read.hpp"

namespace asio = boost::asio;

namespace qel_core::gql {

namespace {

Result<std::string> dump_body(const nlohmann::json& body) {
  try {
    return body.dump();
  } catch (const nlohmann::json::exception& e) {
    return Error::json(error::JsonError(e.what()));
  }
}

std::int64_t clock_nanos_or(std::int64_t before_epoch) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ns < 0 ? before_epoch : ns;
}

// What sets the two posts apart, all in one place; everything else (the endpoint, the user agent,
// the time limit, the status and body rules) is the same for both.
struct Flavour {
  // The viewer's token and the session headers go along.
  bool signed_in;
  // Sends tried while no answer comes at all, `kRetryDelay` apart; an answer with any status ends
  // them. An answer cut short is never tried again.
  int attempts;
  // The failure after the last send is a `Message` with the HTTP error's text rather than the
  // `Http` error itself.
  bool no_answer_as_message;
  // A non-empty "errors" array of a successful answer is the call's failure; the anonymous
  // operations read their answers themselves.
  bool errors_fail;
};

constexpr Flavour kAnonymous{.signed_in = false, .attempts = 1, .no_answer_as_message = false, .errors_fail = false};
constexpr Flavour kSignedIn{.signed_in = true, .attempts = 2, .no_answer_as_message = true, .errors_fail = true};

asio::awaitable<Result<nlohmann::json>> post(const Flavour& flavour, const Endpoints& endpoints,
                                             std::string_view token, std::string_view client_id,
                                             const nlohmann::json& body, std::chrono::milliseconds time_limit) {
  auto ex = co_await asio::this_coro::executor;
  auto client = browser_client(ex, endpoints, time_limit);
  if (!client) co_return std::move(client).error();
  auto text = dump_body(body);
  if (!text) co_return std::move(text).error();

  http::Request req;
  req.method = "POST";
  req.url = gql_url(endpoints);
  req.headers = {{"Client-Id", std::string(client_id)}};
  if (flavour.signed_in) {
    auto [device_id, session_id] = session_ids();
    req.headers.emplace_back("Authorization", "OAuth " + std::string(token));
    req.headers.emplace_back("Client-Session-Id", std::move(session_id));
    req.headers.emplace_back("Client-Version", std::string(CLIENT_VERSION));
    req.headers.emplace_back("X-Device-Id", std::move(device_id));
  }
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(*text);

  // Opened as a stream so that "no answer" (which may be tried again) and "answer cut short"
  // (never) stay apart.
  std::optional<http::ResponseStream> stream;
  for (int attempt = 1; !stream; ++attempt) {
    auto opened = co_await client->open(req);
    if (opened) {
      stream.emplace(std::move(*opened));
    } else if (attempt >= flavour.attempts) {
      if (flavour.no_answer_as_message) co_return Error::msg(opened.error().to_string());
      co_return std::move(opened).error();
    } else {
      asio::steady_timer pause(ex, kRetryDelay);
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  auto raw = co_await stream->read_all();
  if (!raw) co_return std::move(raw).error();
  const int status = stream->status();
  // The body of a failed status is a page of whatever the service's edge sends: it is shown as
  // the error text, so it is made valid UTF-8 and cut short.
  std::string answer = text::sanitize_utf8(*raw);
  if (status < 200 || status > 299)
    co_return Error::msg("gql " + http::status_text(status) + ": " + cut_body_200(answer));

  auto doc = json_read::parse_json(answer);
  if (!doc) co_return doc;
  if (flavour.errors_fail) {
    if (auto failure = answer_error(*doc)) co_return std::move(*failure);
  }
  co_return doc;
}

}  // namespace

std::string gql_url(const Endpoints& endpoints) { return endpoints.gql_base + "/gql"; }

asio::awaitable<Result<nlohmann::json>> gql_post(const Endpoints& endpoints, std::string_view client_id,
                                                 const nlohmann::json& body, std::chrono::milliseconds time_limit) {
  auto call = post(kAnonymous, endpoints, {}, client_id, body, time_limit);
  co_return co_await std::move(call);
}

asio::awaitable<Result<nlohmann::json>> gql_post_oauth(const Endpoints& endpoints, const config::AppConfig& settings,
                                                       std::string_view client_id, const nlohmann::json& body,
                                                       std::chrono::milliseconds time_limit) {
  const std::string token = settings.gql_token();
  if (token.empty()) co_return Error::msg("no GQL/OAuth token");
  auto call = post(kSignedIn, endpoints, token, client_id, body, time_limit);
  co_return co_await std::move(call);
}

std::optional<Error> answer_error(const nlohmann::json& answer) {
  const nlohmann::json* errors = json_read::member(answer, "errors");
  if (errors == nullptr || !errors->is_array() || errors->empty()) return std::nullopt;
  return Error::msg(json_read::as_string(json_read::member(errors->front(), "message")).value_or("gql error"));
}

std::string cut_body_200(std::string_view body) {
  if (body.size() > 200 && (static_cast<unsigned char>(body[200]) & 0xC0) != 0x80) return std::string(body.substr(0, 200));
  return std::string(body);
}

std::pair<std::string, std::string> session_ids_from_nanos(std::uint64_t nanos) {
  // The clock gives 64 bits of nanoseconds; as a 128-bit number the upper half is zero, so the
  // 32-digit text is sixteen "0" and the 16 digits of the time.
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016" PRIx64 "%016" PRIx64, std::uint64_t{0}, nanos);
  std::string device(buf);
  if (device.size() > 32) device = device.substr(device.size() - 32);
  std::string session = device.size() >= 16 ? device.substr(0, 16) : std::string("0");
  return {device, session};
}

std::pair<std::string, std::string> session_ids() {
  // Once per process; concurrent first callers wait for the one that computes it.
  static const std::pair<std::string, std::string> cell =
      session_ids_from_nanos(static_cast<std::uint64_t>(clock_nanos_or(1)));
  return cell;
}

std::string uuid_from_nanos(std::uint64_t n) {
  const std::uint64_t m = n ^ 0x9E3779B97F4A7C15ULL;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08" PRIx64 "-%04" PRIx64 "-4%03" PRIx64 "-%04" PRIx64 "-%012" PRIx64,
                std::uint64_t{n & 0xFFFFFFFFu}, std::uint64_t{(n >> 32) & 0xFFFFu}, std::uint64_t{(m >> 16) & 0xFFFu},
                std::uint64_t{((m >> 28) & 0x3FFFu) | 0x8000u}, std::uint64_t{m & 0xFFFFFFFFFFFFu});
  return buf;
}

std::string generate_uuid() { return uuid_from_nanos(static_cast<std::uint64_t>(clock_nanos_or(12345678))); }

std::int64_t json_i64(const nlohmann::json* value) {
  if (value != nullptr && value->is_string()) {
    return text::parse_decimal<std::int64_t>(value->get_ref<const std::string&>(), {.plus = true, .minus = true})
        .value_or(0);
  }
  return json_read::as_int(value).value_or(0);
}

std::int64_t json_i64(const nlohmann::json& object, std::string_view key) {
  return json_i64(json_read::member(object, key));
}

Result<http::HttpClient> browser_client(asio::any_io_executor ex, const Endpoints& endpoints,
                                        std::chrono::milliseconds time_limit) {
  http::ClientOptions o;
  o.user_agent = std::string(BROWSER_UA);
  o.timeout = time_limit;
  o.ca_file = endpoints.ca_file;
  return http::HttpClient::create(std::move(ex), std::move(o));
}

}  // namespace qel_core::gql
