/*
 * Sorts the global, channel and viewer emotes of Twitch into the ordered categories of a picker.
 * Emotes are moved out of the inputs into two maps, `types` by kind of emote and `groups` by
 * owner, and the maps are then emptied into one vector. Follower leads, owner groups follow by
 * name, the remaining types come next and Global closes: groups Zed and abe with types Bits,
 * Follower and Global give Follower, abe, Zed, Bits, Global.
 */
#include "qel_core/emotes/picker.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "qel_core/text.hpp"

namespace qel_core::emotes {

namespace {

using Buckets = std::map<std::string, std::vector<CachedEmote>, std::less<>>;

using text::iequals_ascii;

void erase_named_like(Buckets& buckets, const std::string& login_lower) {
  std::erase_if(buckets, [&](const auto& kv) { return text::to_lower(kv.first) == login_lower; });
}

// Buckets in the order of their lower-cased names; equal keys keep the map's order.
std::vector<std::pair<std::string, std::vector<CachedEmote>>> sorted(Buckets buckets) {
  // The lower-cased key comes first, so a name is converted once and not again in each comparison.
  std::vector<std::pair<std::string, std::pair<std::string, std::vector<CachedEmote>>>> keyed;
  keyed.reserve(buckets.size());
  for (auto& [name, list] : buckets) {
    keyed.emplace_back(text::to_lower(name), std::pair{name, std::move(list)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::vector<CachedEmote>>> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

// Removes a bucket and hands over its emotes; nullopt means there was no such bucket, which
// differs from an empty list. The std::less<> of Buckets lets a string_view be looked up without
// building a string.
std::optional<std::vector<CachedEmote>> take(Buckets& buckets, std::string_view name) {
  auto it = buckets.find(name);
  if (it == buckets.end()) return std::nullopt;
  auto list = std::move(it->second);
  buckets.erase(it);
  return list;
}

}  // namespace

std::string twitch_bucket(std::string_view kind, std::string_view fallback) {
  if (kind == "subscriptions") return "Sub";
  if (kind == "bitstier") return "Bits";
  if (kind == "follower") return "Follower";
  return std::string(fallback);
}

std::vector<TwitchCategory> group_twitch_picker(std::vector<CachedEmote> global, std::vector<CachedEmote> channel,
                                                std::vector<CachedEmote> user, std::string_view channel_login,
                                                std::string_view channel_avatar, const helix::OwnerMap& owners) {
  // A channel emote the viewer already has (by id or by code) is never shown as locked.
  for (auto& e : channel) {
    // Needs `user` intact, so it runs before the loop further down moves those emotes away.
    const bool mine = std::any_of(user.begin(), user.end(),
                                  [&](const CachedEmote& u) { return u.id == e.id || u.code == e.code; });
    if (mine) e.owned = true;
  }

  Buckets types;
  for (auto& e : global) {
    auto bucket = twitch_bucket(e.kind, "Global");
    push_unique(types[bucket], std::move(e));
  }
  for (auto& e : channel) {
    auto bucket = twitch_bucket(e.kind, "Channel");
    push_unique(types[bucket], std::move(e));
  }
  if (auto subs = take(types, "Sub")) {
    // Creates Follower if it is not there yet, so a channel with only subscriber emotes still gets
    // that category.
    auto& follower = types["Follower"];
    for (auto& e : *subs) push_unique(follower, std::move(e));
  }
  const std::string login_lower = text::to_lower(channel_login);
  erase_named_like(types, login_lower);

  Buckets groups;
  std::map<std::string, std::string, std::less<>> avatars;
  for (auto& e : user) {
    // A copy, because it still serves as a key while e, and e.owner with it, is being moved.
    const std::string owner(text::trim_white_space(e.owner));
    if (owner.empty() || owner == "0" || iequals_ascii(owner, "twitch")) {
      push_unique(types["Global"], std::move(e));
      continue;
    }
    auto it = owners.find(owner);
    // An owner found in `owners` is grouped under its name there, an unknown one under the trimmed
    // id: " 42 " lands in Foo if 42 maps to Foo, otherwise in 42.
    if (it != owners.end() && !it->second.first.empty()) {
      const auto& [name, avatar] = it->second;
      if (iequals_ascii(name, "twitch")) {
        push_unique(types["Global"], std::move(e));
        continue;
      }
      push_unique(groups[name], std::move(e));
      if (!avatar.empty()) avatars.try_emplace(name, avatar);
      continue;
    }
    push_unique(groups[owner], std::move(e));
  }
  // Drops the viewer's group for channel_login: that channel's emotes come from `channel`, with
  // the viewer's marked owned by the first loop.
  erase_named_like(groups, login_lower);

  auto follower = take(types, "Follower");
  auto global_bucket = take(types, "Global");

  std::vector<TwitchCategory> out;
  out.reserve(types.size() + groups.size() + 2);
  if (follower) out.push_back({"Follower", std::string(channel_avatar), std::move(*follower)});
  for (auto& [name, list] : sorted(std::move(groups))) {
    auto av = avatars.find(name);
    out.push_back({name, av == avatars.end() ? std::string() : av->second, std::move(list)});
  }
  for (auto& [name, list] : sorted(std::move(types))) out.push_back({name, std::string(), std::move(list)});
  if (global_bucket) out.push_back({"Global", std::string(), std::move(*global_bucket)});
  return out;
}

}  // namespace qel_core::emotes
