// The page's HLS player's URL resolver, reproduced: the proxy remembers advertising segments by
// the exact text the player will ask for, so both sides must build the same URL from an entry.
#pragma once

#include <string>
#include <string_view>

namespace qel_app::proxy {

// `entry` resolved against `playlist_url`, character for character as the page's HLS player
// builds the URL it will ask the proxy for (its RFC 1808 resolver with dot segments removed from
// every path, absolute entries included). The ad set matches exact text, so both sides must agree.
std::string resolve_seg(std::string_view playlist_url, std::string_view entry);

}  // namespace qel_app::proxy
