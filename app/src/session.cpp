#include "qel_app/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "qel_app/boot_log.hpp"
#include "qel_app/chatters.hpp"
#include "qel_app/points_farm.hpp"
#include "qel_app/stream_monitor.hpp"
#include "qel_core/text.hpp"

namespace qel_app {

std::string trim_white_space(std::string_view text) { return std::string(qel_core::text::trim_white_space(text)); }

std::string normalize_channel_name(std::string_view text) {
  return qel_core::irc::normalize_channel(qel_core::text::trim_white_space(text));
}

boost::asio::awaitable<bool> MailboxEventSink::push(qel_core::irc::IrcEvent event) {
  // Named first: GCC 12 mishandles temporaries built inside a co_await operand.
  ChatEnvelope env{conn_, std::move(event)};
  const bool ok = co_await box_->push_chat(std::move(env));
  co_return ok;
}

qel_core::irc::EventSink::PushNow MailboxEventSink::push_now(qel_core::irc::IrcEvent event) {
  // The connect's own first events go in beyond the bound: the worker is waiting on that
  // connect and cannot make room until it returns.
  return box_->push_chat_now(ChatEnvelope{conn_, std::move(event)}) ? PushNow::Sent : PushNow::Closed;
}

namespace {

void post_event(const WorkerState& st, std::string_view name, const nlohmann::json& payload) {
  (void)st.proxy.send(dispatch_js(name, payload));
}

void start_channel_tasks(WorkerState& st, const std::string& channel, std::uint64_t generation) {
  const GenerationCheck check{st.channel_generation, generation};
  StreamMonitor m{st.proxy, channel, st.cfg, st.endpoints, st.helix, st.http, st.emotes, st.badges, check, st.times};
  auto monitor = stream_monitor(std::move(m));
  boost::asio::co_spawn(st.ex, std::move(monitor), boost::asio::detached);
  PointsFarm farm{st.proxy, st.cfg, st.endpoints, channel, st.helix, check, st.times};
  auto points = run_points_farm(std::move(farm));
  boost::asio::co_spawn(st.ex, std::move(points), boost::asio::detached);
  auto chatters = chatters_kick(st.proxy, st.endpoints, st.cfg, channel, st.times.chatters_delay);
  boost::asio::co_spawn(st.ex, std::move(chatters), boost::asio::detached);
}

}  // namespace

boost::asio::awaitable<void> open_channel(std::string channel, WorkerState& st) {
  std::string name = normalize_channel_name(channel);
  if (name.empty()) co_return;

  // No same-channel check: opening the open channel reconnects it.
  st.irc.reset();
  st.irc_session_id = 0;
  st.emotes->set({});
  st.current_channel = name;

  post_event(st, "emotes.reset", nlohmann::json::object());
  post_event(st, "connection", {{"connected", false}, {"reconnecting", false}});

  const std::uint64_t conn = st.next_chat_conn++;
  st.chat_conn = conn;
  auto sink = std::make_shared<MailboxEventSink>(st.mailbox, conn);
  const std::string bearer = st.cfg.bearer();
  std::optional<std::string> token, login;
  if (!bearer.empty()) {
    token = bearer;
    login = st.cfg.twitch.username;
  }
  auto client = co_await qel_core::irc::connect(st.endpoints, name, token, login, sink);
  if (client) {
    st.irc_session_id = client->session();
    st.irc.emplace(std::move(client).value());
  } else {
    post_event(st, "player.error", {{"message", "irc: " + client.error().to_string()}});
  }

  const std::uint64_t generation = st.channel_generation->fetch_add(1) + 1;
  start_channel_tasks(st, name, generation);
}

}  // namespace qel_app
