/*
 * Opens and leaves channels and starts the tasks that belong to the open one. Each task gets a
 * ChannelContext, a snapshot of the worker's state tied to the current channel generation. Opening
 * or leaving raises that shared counter, which is how tasks of the previous channel learn that
 * they are out of date.
 */
#include "qel_app/worker/session.hpp"

#include "qel_app/tasks/chatters.hpp"
#include "qel_app/tasks/emote_load.hpp"
#include "qel_app/tasks/points_farm.hpp"
#include "qel_app/tasks/stream_monitor.hpp"
#include "qel_app/worker/chat_link.hpp"
#include "qel_core/service/channel.hpp"
#include "qel_core/text.hpp"

namespace qel_app {

std::string normalize_channel_name(std::string_view text) {
  return qel_core::service::normalize_channel(qel_core::text::trim_white_space(text));
}

ChannelContext channel_context(const WorkerState& st) {
  // The shared counter is paired with its value right now: a context made at generation 4 stops
  // matching once the next open raises the counter to 5.
  return ChannelContext{.channel = st.current_channel.value_or(""),
                        .still_open = GenerationCheck{st.channel_generation, st.channel_generation->load()},
                        .proxy = st.proxy,
                        .settings = st.cfg,
                        .endpoints = st.endpoints,
                        .http = st.http,
                        .helix = st.helix,
                        .emotes = st.emotes,
                        .badges = st.badges,
                        .times = st.times};
}

namespace {

// What a channel task is called in the boot log: "stream monitor of #foo".
std::string task_name(std::string_view what, const ChannelContext& ctx) {
  return std::string(what) + " of #" + ctx.channel;
}

void start_channel_tasks(const WorkerState& st) {
  const ChannelContext ctx = channel_context(st);
  start_task(st.ex, task_name("stream monitor", ctx), stream_monitor(ctx));
  start_task(st.ex, task_name("points farm", ctx), run_points_farm(ctx));
  start_task(st.ex, task_name("chatters kick", ctx), chatters_kick(ctx));
}

}  // namespace

void start_emote_load(const WorkerState& st, std::string room_id) {
  const ChannelContext ctx = channel_context(st);
  std::string name = task_name("emote load", ctx);
  start_task(st.ex, std::move(name),
             emote_load_task({.ctx = ctx, .extra = st.extra, .picker = st.picker, .cache = st.cache,
                              .room_id = std::move(room_id)}));
}

void start_player_refresh(const WorkerState& st) {
  const ChannelContext ctx = channel_context(st);
  start_task(st.ex, task_name("player refresh", ctx), refresh_player_task(ctx));
}

void start_redemption(const WorkerState& st, RedeemTask task) {
  // Built in a statement of its own because function arguments have no fixed order of evaluation:
  // inside the call, task could be moved from before its ctx is read.
  std::string name = task_name("redemption", task.ctx);
  start_task(st.ex, std::move(name), redeem_reward_task(std::move(task)));
}

void open_channel(std::string channel, WorkerState& st) {
  std::string name = normalize_channel_name(channel);
  // A blank name returns before the generation moves, so the current channel and its tasks carry
  // on.
  if (name.empty()) return;

  // First of all: from here on every task of the previous channel finds its generation gone
  // and posts nothing more, however long the new chat takes.
  const std::uint64_t generation = st.channel_generation->fetch_add(1) + 1;
  st.emotes->set({});
  st.current_channel = name;
  // Forgetting the rooms lets a channel that is opened again load its emotes again. own_badges is
  // left alone, since the Connect handler has just set it for this channel.
  st.loaded_rooms.clear();

  post_event(st.proxy, "emotes.reset", nlohmann::json::object());
  post_event(st.proxy, "connection", connection_payload(ChatState::Connecting));

  st.chat.open(name, generation, chat_credentials(st.cfg));
  // Must come after the counter and current_channel are updated, as the context copies both.
  start_channel_tasks(st);
}

void leave_channel(WorkerState& st) {
  // No new tasks follow here; the raise alone retires the old ones.
  st.channel_generation->fetch_add(1);
  st.chat.leave();
  st.current_channel.reset();
  st.own_badges.clear();
  st.loaded_rooms.clear();
  post_event(st.proxy, "connection", connection_payload(ChatState::Idle));
}

}  // namespace qel_app
