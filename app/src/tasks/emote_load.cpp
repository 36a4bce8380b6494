#include "qel_app/tasks/emote_load.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "qel_app/page/bridge.hpp"
#include "qel_app/page/picker.hpp"
#include "qel_app/base/boot_log.hpp"
#include "qel_core/account/viewer.hpp"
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

using qel_core::emotes::TwitchCategory;
using qel_core::helix::Helix;
using qel_core::text::iequals_ascii;

// What every channel of the run shares: as the worker's cache had it, or fetched now.
struct RunWide {
  std::optional<BadgeIndex> badges;
  std::optional<EmoteList> emotes;
  std::optional<User> me;
  std::optional<UserEmotes> mine;
  // Why the picker may get nothing: the first failed fetch of the service's own emotes.
  std::optional<std::string> failure;
  // Every fetch that failed, "<what>: <error>", for the boot log.
  std::vector<std::string> failures;
};

// What the channel alone has; each fetch's outcome as it came.
struct ChannelOwn {
  EmoteIndex third_party;
  std::optional<Result<EmoteList>> emotes;
  std::optional<Result<BadgeIndex>> badges;
  std::optional<Result<std::vector<User>>> users;
  std::optional<Result<std::pair<bool, bool>>> relationship;
  std::vector<std::string> third_party_failures;
};

// What the channel's chat and picker are given.
struct Merged {
  BadgeIndex badges;
  EmoteIndex index;
  std::vector<TwitchCategory> categories;
  std::optional<std::string> failure;
  std::vector<std::string> failures;
};

// ---- Run-wide values; a warm cache makes these finish at once.

// An empty index is cached too: a service that refused once is not asked again this run.
asio::awaitable<void> fetch_global_badges(const ChannelEmoteLoad& load, RunWide& run) {
  if (run.badges) co_return;
  auto r = co_await load.ctx.helix->global_badges();
  if (!r) run.failures.push_back("global badges: " + r.error().to_string());
  run.badges = r ? std::move(r).value() : BadgeIndex{};
  load.cache->global_badges.set(run.badges);
}

asio::awaitable<void> fetch_global_emotes(const ChannelEmoteLoad& load, RunWide& run) {
  if (run.emotes) co_return;
  auto r = co_await load.ctx.helix->global_emotes();
  if (!r) {
    run.failure = "global emotes: " + r.error().to_string();
    run.failures.push_back(*run.failure);
  }
  run.emotes = r ? std::move(r).value() : EmoteList{};
  load.cache->global_emotes.set(run.emotes);
}

// The viewer and the viewer's own emotes; the viewer may change while the fetch runs (`account`
// is who it was started for), and what it learnt about the previous one is not cached.
asio::awaitable<std::optional<User>> fetch_viewer(const Helix& helix, SharedEmoteCache& cache, std::uint64_t account) {
  auto r = co_await qel_core::account::me(helix);
  if (!r) co_return std::nullopt;
  if (cache.account.load() == account) cache.me.set(*r);
  co_return std::move(r).value();
}

// `failure`, when given, gets the reason when they could not be had.
asio::awaitable<std::optional<UserEmotes>> fetch_viewer_emotes(const Helix& helix, SharedEmoteCache& cache,
                                                               std::uint64_t account, std::string* failure = nullptr) {
  auto r = co_await qel_core::account::user_emotes_with_owners(helix);
  if (!r) {
    if (failure != nullptr) *failure = r.error().to_string();
    co_return std::nullopt;
  }
  UserEmotes mine{std::move(r->first), std::move(r->second)};
  if (cache.account.load() == account) cache.user_emotes.set(mine);
  co_return mine;
}

asio::awaitable<void> fetch_me(const ChannelEmoteLoad& load, std::uint64_t account, RunWide& run) {
  if (!run.me) run.me = co_await fetch_viewer(*load.ctx.helix, *load.cache, account);
}

asio::awaitable<void> fetch_mine(const ChannelEmoteLoad& load, std::uint64_t account, RunWide& run) {
  if (run.mine) co_return;
  std::string failure;
  run.mine = co_await fetch_viewer_emotes(*load.ctx.helix, *load.cache, account, &failure);
  if (!run.mine) run.failures.push_back("own emotes: " + failure);
}

// The first wave: the four run-wide values side by side, each missing one fetched.
asio::awaitable<RunWide> fetch_run_wide(const ChannelEmoteLoad& load) {
  using namespace asio::experimental::awaitable_operators;
  const std::uint64_t account = load.cache->account.load();
  RunWide run{load.cache->global_badges.get(), load.cache->global_emotes.get(), load.cache->me.get(),
              load.cache->user_emotes.get(), std::nullopt, {}};
  co_await (fetch_global_badges(load, run) && fetch_global_emotes(load, run) && fetch_me(load, account, run) &&
            fetch_mine(load, account, run));
  co_return run;
}

bool is_broadcaster(const ChannelEmoteLoad& load, const std::optional<User>& me) {
  return me && (me->id == load.room_id || iequals_ascii(me->login, load.ctx.channel));
}

// ---- The channel's own values.

asio::awaitable<void> fetch_third_party(const ChannelEmoteLoad& load, ChannelOwn& own) {
  own.third_party = co_await qel_core::emotes::load_third_party(*load.ctx.http, load.room_id, load.ctx.endpoints,
                                                                   load.ctx.times.third_party_limit,
                                                                   &own.third_party_failures);
}

asio::awaitable<void> fetch_channel_emotes(const ChannelEmoteLoad& load, ChannelOwn& own) {
  own.emotes.emplace(co_await load.ctx.helix->channel_emotes(load.room_id));
}

asio::awaitable<void> fetch_channel_badges(const ChannelEmoteLoad& load, ChannelOwn& own) {
  own.badges.emplace(co_await load.ctx.helix->channel_badges(load.room_id));
}

asio::awaitable<void> fetch_channel_user(const ChannelEmoteLoad& load, ChannelOwn& own) {
  std::vector<std::string> ids{load.room_id};  // named first: GCC 12 mishandles temporaries in a co_await operand
  own.users.emplace(co_await load.ctx.helix->users_by_ids(std::move(ids)));
}

// The broadcaster follows and subscribes to the own channel without asking.
asio::awaitable<void> fetch_relationship(const ChannelEmoteLoad& load, bool broadcaster, ChannelOwn& own) {
  if (broadcaster) {
    own.relationship.emplace(std::pair{true, true});
    co_return;
  }
  own.relationship.emplace(
      co_await qel_core::gql::check_user_channel_relationship(load.ctx.endpoints, load.ctx.settings, load.room_id,
                                                              load.ctx.times.request_limit));
}

// The second wave: the channel's five fetches side by side.
asio::awaitable<ChannelOwn> fetch_channel(const ChannelEmoteLoad& load, bool broadcaster) {
  using namespace asio::experimental::awaitable_operators;
  ChannelOwn own;
  co_await (fetch_third_party(load, own) && fetch_channel_emotes(load, own) && fetch_channel_badges(load, own) &&
            fetch_channel_user(load, own) && fetch_relationship(load, broadcaster, own));
  co_return own;
}

// Subscribed is only ever raised here: the chat server's user state is the other source and
// opening a channel clears it.
void apply_relationship(PickerGate& picker, const std::optional<Result<std::pair<bool, bool>>>& relationship) {
  if (!relationship || !*relationship) return;
  const auto [follower, subscriber] = relationship->value();
  picker.following.set(follower);
  if (subscriber) picker.subscribed.set(true);
}

// ---- Merge and publish.

Merged merge(const ChannelEmoteLoad& load, RunWide run, ChannelOwn own) {
  Merged out;
  out.failure = std::move(run.failure);
  out.failures = std::move(run.failures);
  if (own.emotes && !*own.emotes) out.failures.push_back("channel emotes: " + own.emotes->error().to_string());
  if (own.badges && !*own.badges) out.failures.push_back("channel badges: " + own.badges->error().to_string());
  // The gates stay as they were: the channel's follower emotes may show locked to a follower.
  if (own.relationship && !*own.relationship) {
    out.failures.push_back("follow status: " + own.relationship->error().to_string());
  }
  for (auto& f : own.third_party_failures) out.failures.push_back(std::move(f));
  out.badges = run.badges ? std::move(*run.badges) : BadgeIndex{};
  if (own.badges && *own.badges) out.badges.merge(std::move(*own.badges).value());

  UserEmotes mine = run.mine ? std::move(*run.mine) : UserEmotes{};
  for (auto& e : mine.emotes) e.owned = true;
  EmoteList global_list = run.emotes ? std::move(*run.emotes) : EmoteList{};
  if (own.emotes && !*own.emotes && !out.failure) out.failure = "channel emotes: " + own.emotes->error().to_string();
  EmoteList channel_list = own.emotes && *own.emotes ? std::move(*own.emotes).value() : EmoteList{};
  out.index = std::move(own.third_party);
  // Later lists win on a shared code: the channel's emote over a global one, the viewer's own
  // over both.
  for (const EmoteList* list : {&global_list, &channel_list, &mine.emotes}) {
    for (const auto& e : *list) out.index.twitch.insert_or_assign(e.code, e);
  }

  std::string avatar;
  if (own.users && *own.users && !(*own.users)->empty()) avatar = (*own.users)->front().profile_image_url;
  out.categories = qel_core::emotes::group_twitch_picker(std::move(global_list), std::move(channel_list),
                                                         std::move(mine.emotes), load.ctx.channel, avatar, mine.owners);
  return out;
}

// One line for each list that could not be had: the picker shows what the others gave.
void log_loaded(const ChannelEmoteLoad& load, std::chrono::steady_clock::time_point started, const Merged& merged) {
  for (const auto& f : merged.failures) boot_log("emote load of " + load.ctx.channel + ": " + f);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  boot_log("emotes loaded in " + std::to_string(elapsed.count()) + "ms (cats=" +
           std::to_string(merged.categories.size()) + ", bttv=" + std::to_string(merged.index.bttv.size()) +
           ", 7tv=" + std::to_string(merged.index.seventv.size()) + ")");
}

void publish(const ChannelEmoteLoad& load, Merged merged) {
  load.ctx.badges->set(std::move(merged.badges));
  load.ctx.emotes->set(merged.index);
  std::optional<std::string> error;
  if (load.extra) error = publish_emote_index(load.ctx.proxy, *load.extra, *load.picker, merged.categories, merged.index);
  // The page waits for the load to end: an empty picker says "none" only when nothing failed,
  // else it says why.
  std::size_t shown = merged.index.bttv.size() + merged.index.seventv.size();
  for (const auto& c : merged.categories) shown += c.emotes.size();
  if (!error && shown == 0) error = std::move(merged.failure);
  nlohmann::json done = {{"channel", load.ctx.channel}};
  if (error) done["error"] = *error;
  load.ctx.post("emotes.done", done);
}

}  // namespace

asio::awaitable<void> load_emotes(ChannelEmoteLoad load) {
  const auto started = std::chrono::steady_clock::now();
  RunWide run = co_await fetch_run_wide(load);
  const bool broadcaster = is_broadcaster(load, run.me);
  if (broadcaster && load.ctx.current()) {
    load.picker->subscribed.set(true);
    load.picker->following.set(true);
  }
  ChannelOwn own = co_await fetch_channel(load, broadcaster);
  if (load.ctx.current()) apply_relationship(*load.picker, own.relationship);
  Merged merged = merge(load, std::move(run), std::move(own));
  log_loaded(load, started, merged);
  if (load.ctx.current()) publish(load, std::move(merged));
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
  auto global_badges = [&]() -> asio::awaitable<void> {
    auto r = co_await helix->global_badges();
    if (r) cache->global_badges.set(std::move(r).value());
  };
  auto global_emotes = [&]() -> asio::awaitable<void> {
    auto r = co_await helix->global_emotes();
    if (r) cache->global_emotes.set(std::move(r).value());
  };
  co_await (global_badges() && global_emotes() && fetch_viewer(*helix, *cache, account) &&
            fetch_viewer_emotes(*helix, *cache, account));
}

}  // namespace qel_app
