// What an opened channel loads once its room id is known: the badges and the Twitch, BTTV and
// 7TV emotes that chat rendering and the emote picker need, and whether the viewer may use the
// channel's follower and subscriber emotes. Run-wide values (global badges and emotes, the
// viewer and the viewer's own emote sets) come from the worker's cache, so they are fetched
// once per run, not once per channel.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "qel_app/proxy/server.hpp"
#include "qel_app/base/shared_state.hpp"
#include "qel_app/tasks/channel_context.hpp"
#include "qel_app/tasks/emote_cache.hpp"
#include "qel_core/helix/fwd.hpp"

namespace qel_app {

// What one channel's load works with and fills, beside its channel's context. `room_id` is
// the channel's user id from the chat server. A load that finishes after its channel was left
// or opened again still logs its line but changes nothing and posts nothing: a slow load must
// not put the last channel's emotes, badges and gates over the next one's (which runs its own
// load).
struct ChannelEmoteLoad {
  ChannelContext ctx;
  std::shared_ptr<proxy::ExtraPages> extra;
  std::shared_ptr<PickerGate> picker;
  std::shared_ptr<SharedEmoteCache> cache;
  std::string room_id;
};

// The load of one channel, run to its end as an independent task. Every failed fetch becomes
// an empty value and the load goes on. Replaces the shared emote and badge indexes, sets the
// picker's follow and subscribe gates, logs "emotes loaded in <ms>ms (cats=<n>, bttv=<n>,
// 7tv=<n>)", publishes the picker and then posts "emotes.done" {"channel": <channel>}, so the
// page stops waiting even when the index is empty. It carries "error" when the index could not
// be published, or when it is empty and the service's global or channel emotes failed (the
// first of those failures): an empty picker is then no answer but a failure.
boost::asio::awaitable<void> load_emotes(ChannelEmoteLoad load);

// The worker's task for one room-id event: the load above, once.
boost::asio::awaitable<void> emote_load_task(ChannelEmoteLoad load);

// Fills the run-wide cache right after a signed-in "ready", so the first channel opened finds
// it warm: the four fetches at once, each success stored; failures are dropped silently.
boost::asio::awaitable<void> prefetch_caches_task(std::shared_ptr<qel_core::helix::Helix> helix,
                                                  std::shared_ptr<SharedEmoteCache> cache);

}  // namespace qel_app
