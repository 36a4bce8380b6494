#include "qel_app/tasks/emote_load.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "qel_app/page/bridge.hpp"
#include "qel_app/page/picker.hpp"
#include "qel_app/worker/boot_log.hpp"
#include "qel_core/emotes/load.hpp"
#include "qel_core/emotes/picker.hpp"
#include "qel_core/gql/points.hpp"
#include "qel_core/helix/client.hpp"
#include "qel_core/text.hpp"

namespace qel_app {

namespace asio = boost::asio;
using qel_core::Result;
using qel_core::emotes::CachedEmote;
using qel_core::emotes::EmoteIndex;
using qel_core::helix::BadgeIndex;
using qel_core::helix::User;
using EmoteList = std::vector<CachedEmote>;

namespace {

using qel_core::text::iequals_ascii;

}  // namespace

asio::awaitable<void> load_emotes(ChannelEmoteLoad load) {
  using namespace asio::experimental::awaitable_operators;
  const auto started = std::chrono::steady_clock::now();
  const auto current = [&] { return !load.still_open || load.still_open->current(); };

  // The viewer may change while the load runs; what it learnt about the previous one is not kept.
  const std::uint64_t account = load.cache->account.load();
  const auto same_viewer = [&] { return load.cache->account.load() == account; };
  std::optional<BadgeIndex> global_badges = load.cache->global_badges.get();
  std::optional<EmoteList> global_emotes = load.cache->global_emotes.get();
  std::optional<User> me = load.cache->me.get();
  std::optional<UserEmotes> user = load.cache->user_emotes.get();

  // Run-wide values first; a warm cache makes this wave finish at once.
  auto fetch_global_badges = [&]() -> asio::awaitable<void> {
    if (global_badges) co_return;
    auto r = co_await load.helix->global_badges();
    // An empty index is cached too: a service that refused once is not asked again this run.
    global_badges = r ? std::move(r).value() : BadgeIndex{};
    load.cache->global_badges.set(global_badges);
  };
  // Why the picker may get nothing: the first failed fetch of the service's own emotes.
  std::optional<std::string> failure;
  auto fetch_global_emotes = [&]() -> asio::awaitable<void> {
    if (global_emotes) co_return;
    auto r = co_await load.helix->global_emotes();
    if (!r) failure = "global emotes: " + r.error().to_string();
    global_emotes = r ? std::move(r).value() : EmoteList{};
    load.cache->global_emotes.set(global_emotes);
  };
  auto fetch_me = [&]() -> asio::awaitable<void> {
    if (me) co_return;
    auto r = co_await load.helix->me();
    if (!r) co_return;
    me = std::move(r).value();
    if (same_viewer()) load.cache->me.set(me);
  };
  auto fetch_user_emotes = [&]() -> asio::awaitable<void> {
    if (user) co_return;
    auto r = co_await load.helix->user_emotes_with_owners();
    if (!r) co_return;
    user = UserEmotes{std::move(r->first), std::move(r->second)};
    if (same_viewer()) load.cache->user_emotes.set(user);
  };
  co_await (fetch_global_badges() && fetch_global_emotes() && fetch_me() && fetch_user_emotes());

  UserEmotes mine = user ? std::move(*user) : UserEmotes{};
  for (auto& e : mine.emotes) e.owned = true;

  const bool broadcaster = me && (me->id == load.room_id || iequals_ascii(me->login, load.channel));
  if (broadcaster && current()) {
    load.picker->subscribed.set(true);
    load.picker->following.set(true);
  }

  // The channel's own values.
  EmoteIndex third_party;
  std::optional<Result<EmoteList>> channel_emotes;
  std::optional<Result<BadgeIndex>> channel_badges;
  std::optional<Result<std::vector<User>>> channel_users;
  std::optional<Result<std::pair<bool, bool>>> relationship;
  auto fetch_third_party = [&]() -> asio::awaitable<void> {
    third_party = co_await qel_core::emotes::load_third_party(*load.http, load.room_id, load.helix->endpoints());
  };
  auto fetch_channel_emotes = [&]() -> asio::awaitable<void> {
    channel_emotes.emplace(co_await load.helix->channel_emotes(load.room_id));
  };
  auto fetch_channel_badges = [&]() -> asio::awaitable<void> {
    channel_badges.emplace(co_await load.helix->channel_badges(load.room_id));
  };
  auto fetch_users = [&]() -> asio::awaitable<void> {
    std::vector<std::string> ids{load.room_id};
    channel_users.emplace(co_await load.helix->users_by_ids(std::move(ids)));
  };
  auto fetch_relationship = [&]() -> asio::awaitable<void> {
    if (broadcaster) {
      relationship.emplace(std::pair{true, true});
      co_return;
    }
    relationship.emplace(
        co_await qel_core::gql::check_user_channel_relationship(load.helix->endpoints(), load.settings, load.room_id));
  };
  co_await (fetch_third_party() && fetch_channel_emotes() && fetch_channel_badges() && fetch_users() &&
            fetch_relationship());

  // Subscribed is only ever raised here: the chat server's user state is the other source and
  // opening a channel clears it.
  if (relationship && *relationship && current()) {
    const auto [follower, subscriber] = relationship->value();
    load.picker->following.set(follower);
    if (subscriber) load.picker->subscribed.set(true);
  }

  BadgeIndex merged = global_badges ? std::move(*global_badges) : BadgeIndex{};
  if (channel_badges && *channel_badges) merged.merge(std::move(*channel_badges).value());

  EmoteIndex index = std::move(third_party);
  EmoteList global_list = global_emotes ? std::move(*global_emotes) : EmoteList{};
  if (channel_emotes && !*channel_emotes && !failure) failure = "channel emotes: " + channel_emotes->error().to_string();
  EmoteList channel_list = channel_emotes && *channel_emotes ? std::move(*channel_emotes).value() : EmoteList{};
  // Later lists win on a shared code: the channel's emote over a global one, the viewer's own
  // over both.
  for (const EmoteList* list : {&global_list, &channel_list, &mine.emotes}) {
    for (const auto& e : *list) index.twitch.insert_or_assign(e.code, e);
  }

  std::string avatar;
  if (channel_users && *channel_users && !(*channel_users)->empty()) avatar = (*channel_users)->front().profile_image_url;

  auto categories = qel_core::emotes::group_twitch_picker(std::move(global_list), std::move(channel_list),
                                                          std::move(mine.emotes), load.channel, avatar, mine.owners);

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  boot_log("emotes loaded in " + std::to_string(elapsed.count()) + "ms (cats=" + std::to_string(categories.size()) +
           ", bttv=" + std::to_string(index.bttv.size()) + ", 7tv=" + std::to_string(index.seventv.size()) + ")");

  if (!current()) co_return;
  load.badges->set(std::move(merged));
  load.emotes->set(index);
  std::optional<std::string> error;
  if (load.extra) error = publish_emote_index(load.proxy, *load.extra, *load.picker, categories, index);
  // The page waits for the load to end: an empty picker says "none" only when nothing failed,
  // else it says why.
  std::size_t shown = index.bttv.size() + index.seventv.size();
  for (const auto& c : categories) shown += c.emotes.size();
  if (!error && shown == 0) error = std::move(failure);
  nlohmann::json done = {{"channel", load.channel}};
  if (error) done["error"] = *error;
  post_event(load.proxy, "emotes.done", done);
}

asio::awaitable<void> emote_load_task(ChannelEmoteLoad load) {
  // Named first: GCC 12 mishandles temporaries built inside a co_await operand.
  auto run = load_emotes(std::move(load));
  co_await std::move(run);
}

asio::awaitable<void> prefetch_caches_task(std::shared_ptr<qel_core::helix::Helix> helix,
                                           std::shared_ptr<SharedEmoteCache> cache) {
  using namespace asio::experimental::awaitable_operators;
  const std::uint64_t account = cache->account.load();
  const auto same_viewer = [&] { return cache->account.load() == account; };
  auto global_badges = [&]() -> asio::awaitable<void> {
    auto r = co_await helix->global_badges();
    if (r) cache->global_badges.set(std::move(r).value());
  };
  auto global_emotes = [&]() -> asio::awaitable<void> {
    auto r = co_await helix->global_emotes();
    if (r) cache->global_emotes.set(std::move(r).value());
  };
  auto me = [&]() -> asio::awaitable<void> {
    auto r = co_await helix->me();
    if (r && same_viewer()) cache->me.set(std::move(r).value());
  };
  auto user_emotes = [&]() -> asio::awaitable<void> {
    auto r = co_await helix->user_emotes_with_owners();
    if (r && same_viewer()) cache->user_emotes.set(UserEmotes{std::move(r->first), std::move(r->second)});
  };
  co_await (global_badges() && global_emotes() && me() && user_emotes());
}

}  // namespace qel_app
