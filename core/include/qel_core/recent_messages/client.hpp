// The client of the recent-messages service: the chat lines a channel had before the viewer
// came, as the chat server sent them. It reads them with the chat client's line parser, so it
// sits above the chat client; the worker's history task posts what it gives.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel_core/chat.hpp"
#include "qel_core/endpoints.hpp"
#include "qel_core/error.hpp"
#include "qel_core/http/client.hpp"

namespace qel_core::recent_messages {

// How many lines one request asks for.
inline constexpr int kLimit = 30;

// "<recent-messages host>/api/v2/recent-messages/<channel>?limit=30", the channel
// percent-encoded: a valid login is left as it is, anything else cannot reach another path.
std::string url(const Endpoints& endpoints, std::string_view channel);

// The chat messages of one answer, in its order; a line that is not text or not a chat message
// is left out, and an answer whose list holds none gives an empty list (a quiet channel). The
// status alone is not read: an answer that carries its lines is used whatever it says. An
// answer that cannot be used is an Error whose text says why, after "<status> <reason>: " when
// the status was not a success:
// - "the answer is not JSON (<the reader's words>)";
// - "the answer has no list of messages" (not an object, or no "messages" array).
// `image_base` is the static image host the messages' emote and badge pictures point at.
Result<std::vector<chat::ChatMessage>> read_answer(const http::Response& answer, std::string_view image_base);

// One GET of the channel's recent lines with the program's user agent, read by `read_answer`.
// No answer (refused, reset, later than `time_limit` or the client's own limit): the HTTP
// client's `Http` error, whose cause is libcurl's words.
boost::asio::awaitable<Result<std::vector<chat::ChatMessage>>> fetch(
    http::HttpClient client, Endpoints endpoints, std::string channel,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

}  // namespace qel_core::recent_messages
