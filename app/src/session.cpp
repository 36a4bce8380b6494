/*
 * Opens chat channels, runs the chat connection with its retries, and starts the background tasks
 * of the open channel. open_channel clears the old channel's state, connects, then raises the
 * shared generation and starts tasks that carry the new value. After a drop, schedule_chat_retry
 * starts a timer that posts a note to the mailbox, and retry_chat checks such a note before it
 * connects or starts the next timer. Three numbers tell late arrivals from current ones: one for
 * each connection, one for the channel generation and one for each retry timer.
 */
#include "qel_app/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <random>

#include "qel_app/boot_log.hpp"
#include "qel_app/tasks/chatters.hpp"
#include "qel_app/tasks/points_farm.hpp"
#include "qel_app/tasks/stream_monitor.hpp"
#include "qel_core/text.hpp"

namespace qel_app {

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
  // Pairs the shared counter with this channel's number, so the two differ once open_channel
  // raises the counter again. The monitor and the points task carry the check; the chatters task
  // does not.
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

// Connects the chat of `name` with the settings' credentials; the connection's events are
// numbered with a new connection number, which becomes the current one.
boost::asio::awaitable<qel_core::Result<qel_core::irc::IrcClient>> connect_chat(WorkerState& st,
                                                                                const std::string& name) {
  // Taken before connecting, because the sink stamps this number on events that arrive while the
  // connect is still running.
  const std::uint64_t conn = st.next_chat_conn++;
  st.chat_conn = conn;
  auto sink = std::make_shared<MailboxEventSink>(st.mailbox, conn);
  const std::string bearer = st.cfg.bearer();
  std::optional<std::string> token, login;
  // With no bearer, token and login both stay unset; they are passed as a pair or not at all.
  if (!bearer.empty()) {
    token = bearer;
    login = st.cfg.twitch.username;
  }
  auto client = co_await qel_core::irc::connect(st.endpoints, name, token, login, sink);
  if (client) {
    st.irc_session_id = client->session();
    // schedule_chat_retry measures from here how long the connection lasted. A failed connect
    // leaves the old time in place.
    st.chat_retry.connected_at = std::chrono::steady_clock::now();
  }
  co_return client;
}

void start_retry_timer(WorkerState& st, std::chrono::milliseconds pause) {
  const std::uint64_t serial = st.next_chat_retry++;
  // Only the newest timer counts. An older one still runs out and posts its note, but retry_chat
  // finds another serial and drops it.
  st.chat_retry.pending = serial;
  if (st.on_chat_retry) st.on_chat_retry(pause);
  // Needs current_channel to be set; both callers return early without it.
  ChatRetryDue due{*st.current_channel, st.channel_generation->load(), serial};
  // The lambda itself goes to co_spawn, not its result, so its captures live as long as the
  // coroutine. It holds the mailbox and the note rather than the worker state.
  boost::asio::co_spawn(st.ex, [box = st.mailbox, due = std::move(due), pause]() mutable -> boost::asio::awaitable<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, pause);
    co_await t.async_wait(boost::asio::use_awaitable);
    (void)box->push_reopen(WorkerNote{std::move(due)});
  }, boost::asio::detached);
}

}  // namespace

// Doubles the first pause once per earlier drop up to the maximum, then shifts it by up to a
// fifth. With a first pause of 1000 ms, a maximum of 30000 and 3 drops, the base is 8000, and
// jitter 0.5 gives 8800. At the maximum, jitter can only shorten the pause, to 24000 at least.
std::chrono::milliseconds chat_retry_pause(unsigned drops, const ChannelTaskTimes& times, double jitter) {
  if (drops == 0) return times.chat_retry_first;
  double pause = static_cast<double>(times.chat_retry_first.count());
  const double longest = static_cast<double>(times.chat_retry_max.count());
  // Stopping at the maximum keeps a large drop count from growing the value without end.
  for (unsigned i = 0; i < drops && pause < longest; ++i) pause *= 2;
  pause = std::min(pause, longest);
  pause += pause * 0.2 * std::clamp(jitter, -1.0, 1.0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(pause, longest)));
}

void schedule_chat_retry(WorkerState& st) {
  if (!st.current_channel) return;
  // A connection that stayed up was a good one: its drop starts the pauses again.
  const auto lasted = std::chrono::steady_clock::now() - st.chat_retry.connected_at;
  if (lasted >= st.times.chat_stable_after) st.chat_retry.drops = 0;
  const double jitter = std::uniform_real_distribution<double>(-1.0, 1.0)(st.jitter);
  const auto pause = chat_retry_pause(st.chat_retry.drops, st.times, jitter);
  // Counted after the pause is computed, so the first drop waits exactly chat_retry_first.
  ++st.chat_retry.drops;
  start_retry_timer(st, pause);
}

boost::asio::awaitable<void> retry_chat(WorkerState& st, const ChatRetryDue& due) {
  if (due.serial != st.chat_retry.pending || !st.current_channel || *st.current_channel != due.channel ||
      st.channel_generation->load() != due.generation || st.irc) {
    co_return;  // the channel was left or opened again meanwhile
  }
  st.chat_retry.pending = 0;
  // `due` is a reference and is read again after this wait, so the caller must keep it alive until
  // the coroutine ends.
  auto client = co_await connect_chat(st, due.channel);
  if (client) {
    st.irc.emplace(std::move(client).value());
    co_return;
  }
  boot_log("chat reconnect of #" + due.channel + " failed: " + client.error().to_string());
  st.chat_conn = 0;
  const double jitter = std::uniform_real_distribution<double>(-1.0, 1.0)(st.jitter);
  // The drop count is not reset on this path, so failures in a row lengthen the pause.
  const auto pause = chat_retry_pause(st.chat_retry.drops, st.times, jitter);
  ++st.chat_retry.drops;
  start_retry_timer(st, pause);
}

boost::asio::awaitable<void> open_channel(std::string channel, WorkerState& st) {
  std::string name = normalize_channel_name(channel);
  // An empty name returns before any state changes, so the open channel stays as it is.
  if (name.empty()) co_return;

  // No same-channel check: opening the open channel reconnects it.
  st.irc.reset();
  st.irc_session_id = 0;
  st.emotes->set({});
  st.current_channel = name;
  st.chat_retry = {};  // a reconnect pending for the previous channel is dropped when it comes due
  st.loaded_rooms.clear();

  post_event(st, "emotes.reset", nlohmann::json::object());
  post_event(st, "connection", {{"connected", false}, {"reconnecting", false}});

  auto client = co_await connect_chat(st, name);
  if (client) {
    st.irc.emplace(std::move(client).value());
  } else {
    // No retry timer is started here, and the channel tasks below start whether or not chat
    // connected.
    post_event(st, "player.error", {{"message", "irc: " + client.error().to_string()}});
  }

  // fetch_add returns the old value, so 4 becomes 5 in the counter and here.
  const std::uint64_t generation = st.channel_generation->fetch_add(1) + 1;
  start_channel_tasks(st, name, generation);
}

}  // namespace qel_app
