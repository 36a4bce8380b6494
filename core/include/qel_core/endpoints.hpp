// Every outside host the program talks to, as one settings value.
//
// The defaults are the real services. The shipped program uses them unchanged; tests point each
// field at the loopback fake service and trust its test CA through `ca_file`. Base URLs carry
// their scheme and no trailing slash; callers append the paths their own module specifies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qel_core {

struct Endpoints {
  // The streaming service.
  std::string helix_base = "https://api.twitch.tv";       // REST, paths under /helix/
  std::string gql_base = "https://gql.twitch.tv";         // POST /gql
  std::string oauth_base = "https://id.twitch.tv";        // /oauth2/device, /oauth2/token
  std::string hls_base = "https://usher.ttvnw.net";       // /api/channel/hls/<login>.m3u8
  std::string static_image_base = "https://static-cdn.jtvnw.net";  // emotes, badges, previews
  std::string website_base = "https://www.twitch.tv";     // channel pages
  std::string static_content_base = "https://static.twitchcdn.net";
  std::string assets_base = "https://assets.twitch.tv";

  // Chat: IRC over TLS.
  std::string chat_host = "irc.chat.twitch.tv";
  std::uint16_t chat_port = 6697;
  std::string chat_cap_prefix = "twitch.tv";  // capabilities are "<prefix>/tags" and so on
  std::string chat_anon_password = "QUILLBRAKE";  // PASS of the anonymous (signed-out) login

  // Emote services and the public chat-history service.
  std::string bttv_api_base = "https://api.betterttv.net";
  std::string bttv_image_base = "https://cdn.betterttv.net";
  std::string seventv_api_base = "https://7tv.io";
  std::string seventv_image_base = "https://cdn.7tv.app";
  std::string recent_messages_base = "https://recent-messages.robotty.de";

  // Domain suffixes the media proxy may fetch from, tried in this order: video delivery, image
  // and static CDN, main web domain, second CDN, then the public CDNs and cloud storage that
  // deliver the service's media.
  std::vector<std::string> proxy_allow_suffixes = {
      "ttvnw.net",      "jtvnw.net",     "twitch.tv",  "twitchcdn.net",
      "cloudfront.net", "akamaized.net", "fastly.net", "amazonaws.com",
  };
  // The advertising server's label as it appears in stitched playlist entries.
  std::string ad_server_label = "amazon-adsystem";

  // Extra CA certificates (PEM file) to trust besides the system store; empty means the system
  // store alone. Verification is never turned off.
  std::string ca_file;
};

}  // namespace qel_core
