// The tasks an opened channel runs for watching: the stream monitor that follows the channel's
// live state, the player start, and the one-time fetch of recent chat history.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "qel_app/tasks/channel_context.hpp"

namespace qel_app {

// Fetches a fresh playback URL for the context's channel and posts "player.load", or
// "player.error" with the failure's display text, which the boot log also has ("player start
// of <channel> failed: <error>"). Nothing is posted once the channel is no
// longer the open one: a slow token request must not start an old channel's video over the
// next channel.
boost::asio::awaitable<void> load_player(ChannelContext ctx);

// The page's own request for a new player: tells the page the channel's current state and,
// unless it is offline, starts the player again with a fresh token. Nothing is posted once the
// channel it was started for has been left.
boost::asio::awaitable<void> refresh_player_task(ChannelContext ctx);

// Fetches the channel's recent chat lines once, after the context's history delay, from its
// recent-messages host, and posts them as "chat.history" events of at most ten items, the
// newest first. A failed request, and an answer that is not JSON or holds no list of messages,
// leaves one boot-log line ("history err: ..."); an answer that merely holds no chat lines is
// a quiet channel and leaves none. Nothing is posted once the channel
// is no longer the open one (chat items carry no channel, so the page would put them in the
// next channel's chat).
boost::asio::awaitable<void> load_history(ChannelContext ctx);

// Tells the page at once whether the channel is live (starting the player and, beside it, the
// history fetch when it is), then checks again every monitor cycle until the channel generation
// moves. A first check that fails says so in the stream line ("channel" with "error") and
// starts the player and the history as for a live channel; a run of failed checks leaves one
// boot-log line ("stream status of <channel>: <error>").
boost::asio::awaitable<void> stream_monitor(ChannelContext ctx);

}  // namespace qel_app
