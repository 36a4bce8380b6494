// The chatters list of a channel, fetched and sent to the page as "chatters".
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qel_app/page/ui_event.hpp"
#include "qel_app/tasks/channel_context.hpp"
#include "qel_core/gql/chatters.hpp"
#include "qel_core/config.hpp"
#include "qel_core/endpoints.hpp"

namespace qel_app {

// The "chatters" payload: the lists by role and `channel` exactly as the caller gave it.
nlohmann::json chatters_json(const std::string& channel, const qel_core::gql::ChattersResult& result);

// Fetches the chatters of `channel` once and posts "chatters". A failure leaves one boot-log
// line ("chatters err for <channel>: <error>") and posts "chatters" with only `channel` and
// `error` (the same text), so the page stops waiting and can offer a retry. Not tied to the
// open channel: the event names its own channel.
// `time_limit` is the request's whole limit (`ChannelTaskTimes::request_limit`).
boost::asio::awaitable<void> fetch_and_push_chatters(
    UiProxy proxy, qel_core::Endpoints endpoints, qel_core::AppConfig settings, std::string channel,
    std::chrono::milliseconds time_limit = qel_core::gql::kRequestTimeLimit);

// The one fetch of the context's channel that follows every channel open, after the
// context's chatters delay (500 ms in the program). A channel task: posted through the
// context, so a channel left before the answer gets nothing of it (one boot-log line says it
// was dropped), and a channel left during the delay is not asked for at all.
boost::asio::awaitable<void> chatters_kick(ChannelContext ctx);

}  // namespace qel_app
