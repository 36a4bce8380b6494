// One live channel that the signed-in viewer follows, as the fake service plays it for the
// tests of the whole program.
#pragma once

#include <chrono>
#include <string>

#include "fake_service.hpp"

namespace qel_test {

struct LiveChannel {
  std::string id;            // the broadcaster's user id
  std::string login;
  std::string display_name;
  std::string title;
  std::string media;         // the media playlist's address (from the fake's "hls/stream")
};

// The REST answers (users, streams, followed channels), the playback token and the playlist
// service's master playlist for the channel. One users answer serves every lookup, the signed-in
// viewer's own included.
void serve_followed_live_channel(FakeService& fake, const LiveChannel& ch);

// Whether a client sent `line` to the fake's chat server, on any of its connections.
bool chat_line_seen(FakeService& fake, const std::string& line);

// Plays the chat server for one signed-in viewer: once the program has sent its NICK, the
// server's welcome, until the program joins `channel` or `limit` has passed. Whether it joined.
bool welcome_until_joined(FakeService& fake, const std::string& viewer, const std::string& channel,
                          std::chrono::milliseconds limit);

}  // namespace qel_test
