/*
 * Sets up the fake service's answers for one live channel and plays the server's side of a chat
 * login. The answers are built from one LiveChannel, so ids, logins and names agree between them.
 * The chat helpers work by polling the lines the fake has recorded, and a sent line counts only
 * when it matches in full.
 */
#include "live_channel.hpp"

#include "program_run.hpp"

namespace qel_test {

void serve_followed_live_channel(FakeService& fake, const LiveChannel& ch) {
  fake.route("GET", "/helix/users",
             {{"json", {{"data", {{{"id", ch.id}, {"login", ch.login}, {"display_name", ch.display_name},
                                   {"profile_image_url", ""}}}}}}});
  // The prefix keeps the stream's id apart from the user's: channel 123 gets stream 9123.
  fake.route("GET", "/helix/streams",
             {{"json", {{"data", {{{"id", "9" + ch.id}, {"user_id", ch.id}, {"user_login", ch.login},
                                   {"user_name", ch.display_name}, {"game_name", "Testing"}, {"type", "live"},
                                   {"title", ch.title}, {"viewer_count", 7},
                                   {"started_at", "2026-12-15T18:00:00Z"}}}}}}});
  // The viewer follows the channel, so it is on the home list to be clicked.
  fake.route("GET", "/helix/channels/followed",
             {{"json", {{"data", {{{"broadcaster_id", ch.id}, {"broadcaster_login", ch.login},
                                   {"broadcaster_name", ch.display_name}}}}}}});
  // The token's value is JSON text held inside a JSON string: login "abc" gives {"channel":"abc"}.
  fake.answer_gql("PlaybackAccessToken",
                  {{"json", {{"data", {{"streamPlaybackAccessToken",
                                        {{"value", R"({"channel":")" + ch.login + R"("})"}, {"signature", "5ig"}}}}}}}});
  // The playlist service answers the channel's address with the stream's master playlist.
  const std::string master = "#EXTM3U\n#EXT-X-INDEPENDENT-SEGMENTS\n"
                             "#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=320x180,CODECS=\"avc1.42c00d,mp4a.40.2\","
                             "VIDEO=\"chunked\"\n" +
                             ch.media + "\n";
  fake.answer("GET", "/api/channel/hls/" + ch.login + ".m3u8", 200, master,
              {{"Content-Type", "application/vnd.apple.mpegurl"}});
}

bool chat_line_seen(FakeService& fake, const std::string& line) {
  for (const auto& c : fake.control("GET", "chat/connections")) {
    for (const auto& l : c["lines"]) {
      if (l == line) return true;
    }
  }
  return false;
}

bool welcome_until_joined(FakeService& fake, const std::string& viewer, const std::string& channel,
                          std::chrono::milliseconds limit) {
  return wait_until(limit, [&] {
    // The welcome waits for NICK and is sent again on each poll that finds no JOIN yet, so the
    // program may receive it more than once. JOIN is looked up afresh below, so one that arrives
    // meanwhile ends the wait in the same round.
    if (chat_line_seen(fake, "NICK " + viewer) && !chat_line_seen(fake, "JOIN #" + channel)) {
      fake.control("POST", "chat/send", {{"lines", {":tmi.test 001 " + viewer + " :Welcome, GLHF!"}}});
    }
    return chat_line_seen(fake, "JOIN #" + channel);
  });
}

}  // namespace qel_test
