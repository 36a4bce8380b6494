#include "qel_app/worker/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <random>

#include "qel_app/tasks/chatters.hpp"
#include "qel_app/tasks/points_farm.hpp"
#include "qel_app/tasks/stream_monitor.hpp"
#include "qel_app/tasks/task_common.hpp"
#include "qel_app/worker/boot_log.hpp"
#include "qel_core/text.hpp"

namespace qel_app {

std::string normalize_channel_name(std::string_view text) {
  return qel_core::irc::normalize_channel(qel_core::text::trim_white_space(text));
}

void EventGate::open() {
  open_.store(true);
  bell_.close();  // every waiter, now and later, gets through
}

boost::asio::awaitable<void> EventGate::wait() {
  if (open_.load()) co_return;
  boost::system::error_code ec;
  co_await bell_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

boost::asio::awaitable<bool> MailboxEventSink::push(qel_core::irc::IrcEvent event) {
  if (gate_) co_await gate_->wait();
  // Named first: GCC 12 mishandles temporaries built inside a co_await operand.
  ChatEnvelope env{conn_, std::move(event)};
  const bool ok = co_await box_->push_chat(std::move(env));
  co_return ok;
}

qel_core::irc::EventSink::PushNow MailboxEventSink::push_now(qel_core::irc::IrcEvent event) {
  // Behind a closed gate the connect's first events wait in the session, which sends them
  // first once the gate opens.
  if (gate_ && !gate_->is_open()) return PushNow::Full;
  // The connect's own first events go in beyond the bound: nothing may wait on a full inbox here.
  return box_->push_chat_now(ChatEnvelope{conn_, std::move(event)}) ? PushNow::Sent : PushNow::Closed;
}

nlohmann::json connection_payload(ChatState state, bool retrying, const std::string& error,
                                  std::optional<std::chrono::milliseconds> retry_in) {
  static constexpr const char* names[] = {"connecting", "connected", "reconnecting", "failed", "idle"};
  nlohmann::json p = {{"connected", state == ChatState::Connected},
                      {"reconnecting", state == ChatState::Reconnecting ||
                                           (retrying && (state == ChatState::Connecting || state == ChatState::Failed))},
                      {"state", names[static_cast<int>(state)]}};
  if (!error.empty()) p["error"] = error;
  if (retry_in) p["retryInMs"] = static_cast<std::int64_t>(retry_in->count());
  return p;
}

namespace {

void start_channel_tasks(WorkerState& st, const std::string& channel, std::uint64_t generation) {
  const GenerationCheck check{st.channel_generation, generation};
  StreamMonitor m{.proxy = st.proxy,
                  .channel = channel,
                  .settings = st.cfg,
                  .endpoints = st.endpoints,
                  .helix = st.helix,
                  .http = st.http,
                  .emotes = st.emotes,
                  .badges = st.badges,
                  .generation = check,
                  .times = st.times};
  auto monitor = stream_monitor(std::move(m));
  boost::asio::co_spawn(st.ex, std::move(monitor), boost::asio::detached);
  PointsFarm farm{st.proxy, st.cfg, st.endpoints, channel, st.helix, check, st.times};
  auto points = run_points_farm(std::move(farm));
  boost::asio::co_spawn(st.ex, std::move(points), boost::asio::detached);
  auto chatters = chatters_kick(st.proxy, st.endpoints, st.cfg, channel, st.times.chatters_delay);
  boost::asio::co_spawn(st.ex, std::move(chatters), boost::asio::detached);
}

// Starts the chat connect of `name` beside the loop, with the settings' credentials. Its events
// are numbered with a new connection number, which becomes the current one, and wait behind a
// gate until the loop has taken the client; the result comes back as a note with the attempt's
// number, so a result that is no longer wanted is dropped (and its client with it).
void start_chat_connect(WorkerState& st, const std::string& name, bool first) {
  cancel_chat_connect(st);
  const std::uint64_t serial = st.next_chat_attempt++;
  const std::uint64_t conn = st.next_chat_conn++;
  st.chat_conn = conn;
  auto gate = std::make_shared<EventGate>(st.ex);
  auto stop = std::make_shared<qel_core::irc::ConnectStop>();
  st.chat_attempt = WorkerState::ChatAttempt{serial, first, stop, gate};
  auto sink = std::make_shared<MailboxEventSink>(st.mailbox, conn, gate);
  const std::string bearer = st.cfg.bearer();
  std::optional<std::string> token, login;
  if (!bearer.empty()) {
    token = bearer;
    login = st.cfg.twitch.username;
  }
  const qel_core::irc::KeepAlive keepalive{st.times.chat_ping_idle, st.times.chat_ping_timeout};
  boost::asio::co_spawn(
      st.ex,
      [box = st.mailbox, ep = st.endpoints, name, token = std::move(token), login = std::move(login),
       sink = std::move(sink), limit = st.times.chat_connect_limit, keepalive, stop = std::move(stop),
       serial, gate = std::move(gate)]() mutable -> boost::asio::awaitable<void> {
        auto connected = co_await qel_core::irc::connect(ep, name, std::move(token), std::move(login),
                                                         std::move(sink), limit, keepalive, std::move(stop));
        auto result = std::make_shared<qel_core::Result<qel_core::irc::IrcClient>>(std::move(connected));
        (void)box->push_reopen(WorkerNote{ChatConnectDone{serial, std::move(result), std::move(gate)}});
      },
      boost::asio::detached);
}

void start_retry_timer(WorkerState& st, std::chrono::milliseconds pause) {
  const std::uint64_t serial = st.next_chat_retry++;
  st.chat_retry.pending = serial;
  if (st.on_chat_retry) st.on_chat_retry(pause);
  ChatRetryDue due{*st.current_channel, st.channel_generation->load(), serial};
  boost::asio::co_spawn(st.ex, [box = st.mailbox, due = std::move(due), pause]() mutable -> boost::asio::awaitable<void> {
    co_await sleep_for(pause);
    (void)box->push_reopen(WorkerNote{std::move(due)});
  }, boost::asio::detached);
}

// The pause before the next attempt; each one in a row makes the one after longer.
std::chrono::milliseconds next_pause(WorkerState& st) {
  const double jitter = std::uniform_real_distribution<double>(-1.0, 1.0)(st.jitter);
  const auto pause = chat_retry_pause(st.chat_retry.drops, st.times, jitter);
  ++st.chat_retry.drops;
  return pause;
}

// An attempt after a drop or a failure.
void start_retry(WorkerState& st) {
  st.chat_retry.pending = 0;  // a pause still running is stale from now on
  post_event(st.proxy, "connection", connection_payload(ChatState::Connecting, true));
  start_chat_connect(st, *st.current_channel, false);
}

}  // namespace

std::chrono::milliseconds chat_retry_pause(unsigned drops, const ChannelTaskTimes& times, double jitter) {
  double pause = static_cast<double>(times.chat_retry_first.count());
  const double longest = static_cast<double>(times.chat_retry_max.count());
  for (unsigned i = 0; i < drops && pause < longest; ++i) pause *= 2;
  pause = std::min(pause, longest);
  pause += pause * 0.2 * std::clamp(jitter, -1.0, 1.0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(pause, longest)));
}

void cancel_chat_connect(WorkerState& st) {
  if (st.chat_attempt.stop) st.chat_attempt.stop->stop();
  st.chat_attempt = {};
}

void finish_chat_connect(WorkerState& st, ChatConnectDone done) {
  if (done.attempt == 0 || done.attempt != st.chat_attempt.serial || !done.result) {
    // Stale: its client is dropped with the note. Its session, perhaps waiting at the gate with
    // its first events, is let through to end (those events carry a connection number that is
    // no longer current).
    if (done.gate) done.gate->open();
    return;
  }
  WorkerState::ChatAttempt attempt = std::move(st.chat_attempt);
  st.chat_attempt = {};
  auto& result = *done.result;
  if (result) {
    st.irc.emplace(std::move(result).value());
    st.irc_session_id = st.irc->session();
    st.chat_retry.connected_at = std::chrono::steady_clock::now();
    attempt.gate->open();  // its Status and Connected, then its session's events
    // With the drops below, the log tells a chat that keeps coming back from one that died.
    boot_log("chat of #" + st.current_channel.value_or("") + " connected");
    return;
  }
  st.chat_conn = 0;
  const std::string text = "irc: " + result.error().to_string();
  boot_log("chat connect of #" + st.current_channel.value_or("") + " failed: " + result.error().to_string());
  if (attempt.first) post_event(st.proxy, "player.error", {{"message", text}});
  if (!st.current_channel) return;
  // Only the network can mend a failed connect; a refused channel name or login stays refused,
  // so no attempt follows by itself (the viewer may still ask for one).
  const auto kind = result.error().kind();
  if (kind != qel_core::error::ErrorKind::Io && kind != qel_core::error::ErrorKind::Tls) {
    post_event(st.proxy, "connection", connection_payload(ChatState::Failed, false, text));
    return;
  }
  const auto pause = next_pause(st);
  // The timer first: whoever sees the page told of the pause finds it already under way.
  start_retry_timer(st, pause);
  post_event(st.proxy, "connection", connection_payload(ChatState::Failed, true, text, pause));
}

void chat_dropped(WorkerState& st, const std::string& reason) {
  if (!st.current_channel) {
    post_event(st.proxy, "connection", connection_payload(ChatState::Idle));
    return;
  }
  // A connection that stayed up was a good one: its drop starts the pauses again.
  const auto lasted = std::chrono::steady_clock::now() - st.chat_retry.connected_at;
  if (lasted >= st.times.chat_stable_after) st.chat_retry.drops = 0;
  const auto pause = next_pause(st);
  start_retry_timer(st, pause);
  boot_log("chat of #" + *st.current_channel + " dropped (" + (reason.empty() ? "no reason given" : reason) +
           "); next attempt in " + std::to_string(pause.count()) + " ms");
  post_event(st.proxy, "connection", connection_payload(ChatState::Reconnecting, true, reason, pause));
}

void retry_chat(WorkerState& st, const ChatRetryDue& due) {
  if (due.serial != st.chat_retry.pending || !st.current_channel || *st.current_channel != due.channel ||
      st.channel_generation->load() != due.generation || st.irc || st.chat_attempt.serial != 0) {
    return;  // the channel was left or opened again meanwhile, or the viewer retried already
  }
  start_retry(st);
}

void retry_chat_now(WorkerState& st) {
  if (!st.current_channel || st.irc || st.chat_attempt.serial != 0) return;
  start_retry(st);
}

void open_channel(std::string channel, WorkerState& st) {
  std::string name = normalize_channel_name(channel);
  if (name.empty()) return;

  // First of all: from here on every task of the previous channel finds its generation gone
  // and posts nothing more, however long the new chat takes.
  const std::uint64_t generation = st.channel_generation->fetch_add(1) + 1;
  // No same-channel check: opening the open channel reconnects it.
  cancel_chat_connect(st);
  st.irc.reset();
  st.irc_session_id = 0;
  st.chat_conn = 0;
  st.emotes->set({});
  st.current_channel = name;
  st.chat_retry = {};  // a reconnect pending for the previous channel is dropped when it comes due
  st.loaded_rooms.clear();

  post_event(st.proxy, "emotes.reset", nlohmann::json::object());
  post_event(st.proxy, "connection", connection_payload(ChatState::Connecting));

  start_chat_connect(st, name, true);
  start_channel_tasks(st, name, generation);
}

}  // namespace qel_app
