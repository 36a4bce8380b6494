// The recent-messages client.
#include "qel_core/recent_messages/client.hpp"

#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "qel_core/irc/client.hpp"
#include "qel_core/text.hpp"
#include "qel_core/version.hpp"

namespace qel_core::recent_messages {

namespace {

using nlohmann::json;

// Why `answer` cannot be used, with its status when that was not a success.
Error unusable(const http::Response& answer, std::string_view why) {
  const std::string status = answer.is_success() ? std::string() : http::status_text(answer.status) + ": ";
  return Error::msg(status + std::string(why));
}

}  // namespace

// The base must come without a trailing slash, because the path added here starts with one.
std::string url(const Endpoints& endpoints, std::string_view channel) {
  return endpoints.recent_messages_base + "/api/v2/recent-messages/" + text::percent_encode(channel) +
         "?limit=" + std::to_string(kLimit);
}

// The body is parsed whatever the status is, so a failed answer that still carries a message list
// yields its messages. The status only shows up in the error text.
Result<std::vector<chat::ChatMessage>> read_answer(const http::Response& answer, std::string_view image_base) {
  json body;
  try {
    body = json::parse(answer.text());
  } catch (const json::parse_error& e) {
    return unusable(answer, std::string("the answer is not JSON (") + e.what() + ")");
  }
  const auto lines = body.is_object() ? body.find("messages") : body.end();
  // For a body that is not an object, `lines` is just a filler iterator, so the type has to be
  // tested before it is compared or dereferenced.
  if (!body.is_object() || lines == body.end() || !lines->is_array()) {
    return unusable(answer, "the answer has no list of messages");
  }

  std::vector<chat::ChatMessage> messages;
  for (const auto& line : *lines) {
    // Entries that are not strings, lines that do not parse and events of other kinds are skipped,
    // so one odd entry does not lose the rest. An empty list is a success.
    if (!line.is_string()) continue;
    auto event = irc::parse_line(line.get_ref<const std::string&>(), image_base);
    if (!event) continue;
    if (auto* m = std::get_if<irc::IrcEvent::Message>(&event->value)) messages.push_back(std::move(m->message));
  }
  return messages;
}

// The parameters are taken by value because the coroutine still reads `endpoints` after it
// resumes, when a caller's temporaries could be gone.
boost::asio::awaitable<Result<std::vector<chat::ChatMessage>>> fetch(http::HttpClient client, Endpoints endpoints,
                                                                     std::string channel,
                                                                     std::optional<std::chrono::milliseconds> time_limit) {
  http::Request req;
  req.url = url(endpoints, channel);
  req.headers = {{"User-Agent", std::string(kUserAgent)}};
  req.timeout = time_limit;
  auto res = co_await client.send(std::move(req));
  if (!res) co_return std::move(res).error();
  co_return read_answer(*res, endpoints.static_image_base);
}

}  // namespace qel_core::recent_messages
