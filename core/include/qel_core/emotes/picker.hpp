// The emote picker's Twitch side: the emotes a viewer can use in the open channel, grouped into
// the named categories the picker shows, in the order it shows them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qel_core/emotes/index.hpp"
#include "qel_core/helix/chat.hpp"

namespace qel_core::emotes {

// The type bucket of a Twitch emote: "subscriptions" -> "Sub", "bitstier" -> "Bits",
// "follower" -> "Follower" (exact, case-sensitive); anything else -> `fallback`.
std::string twitch_bucket(std::string_view kind, std::string_view fallback);

// Builds the picker's categories: "Follower" (the channel's follower and subscriber emotes, with
// the channel's avatar), then the viewer's own emotes grouped by owner name, then the channel's
// other type buckets ("Bits", "Channel", ...), then "Global". Groups and buckets are sorted by
// their lower-cased names; a group or bucket named like the channel is dropped, since the
// viewer's emotes of the open channel already sit in its type buckets, marked owned. No
// category is empty and no emote appears twice within one.
std::vector<TwitchCategory> group_twitch_picker(std::vector<CachedEmote> global, std::vector<CachedEmote> channel,
                                                std::vector<CachedEmote> user, std::string_view channel_login,
                                                std::string_view channel_avatar, const helix::OwnerMap& owners);

}  // namespace qel_core::emotes
