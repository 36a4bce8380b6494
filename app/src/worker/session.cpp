#include "qel_app/worker/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "qel_app/tasks/chatters.hpp"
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

void start_channel_tasks(const WorkerState& st) {
  const ChannelContext ctx = channel_context(st);
  boost::asio::co_spawn(st.ex, stream_monitor(ctx), boost::asio::detached);
  boost::asio::co_spawn(st.ex, run_points_farm(ctx), boost::asio::detached);
  boost::asio::co_spawn(st.ex, chatters_kick(ctx), boost::asio::detached);
}

}  // namespace

void open_channel(std::string channel, WorkerState& st) {
  std::string name = normalize_channel_name(channel);
  if (name.empty()) return;

  // First of all: from here on every task of the previous channel finds its generation gone
  // and posts nothing more, however long the new chat takes.
  const std::uint64_t generation = st.channel_generation->fetch_add(1) + 1;
  st.emotes->set({});
  st.current_channel = name;
  st.loaded_rooms.clear();

  post_event(st.proxy, "emotes.reset", nlohmann::json::object());
  post_event(st.proxy, "connection", connection_payload(ChatState::Connecting));

  st.chat.open(name, generation, chat_credentials(st.cfg));
  start_channel_tasks(st);
}

void leave_channel(WorkerState& st) {
  st.channel_generation->fetch_add(1);
  st.chat.leave();
  st.current_channel.reset();
  st.own_badges.clear();
  st.loaded_rooms.clear();
  post_event(st.proxy, "connection", connection_payload(ChatState::Idle));
}

}  // namespace qel_app
