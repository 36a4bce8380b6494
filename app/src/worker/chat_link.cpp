#include "qel_app/worker/chat_link.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel_app/page/bridge.hpp"
#include "qel_app/probe_hooks.hpp"
#include "qel_app/base/boot_log.hpp"

namespace qel_app {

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

std::chrono::milliseconds chat_retry_pause(unsigned drops, const ChannelTaskTimes& times, double jitter) {
  double pause = static_cast<double>(times.chat_retry_first.count());
  const double longest = static_cast<double>(times.chat_retry_max.count());
  for (unsigned i = 0; i < drops && pause < longest; ++i) pause *= 2;
  pause = std::min(pause, longest);
  pause += pause * 0.2 * std::clamp(jitter, -1.0, 1.0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(pause, longest)));
}

qel_core::irc::Credentials chat_credentials(const qel_core::AppConfig& settings) {
  const std::string bearer = settings.bearer();
  if (bearer.empty()) return {};
  return {bearer, settings.twitch.username};
}

void ChatLink::open(const std::string& channel, std::uint64_t generation, qel_core::irc::Credentials credentials) {
  // No same-channel check: opening the open channel reconnects it.
  leave();
  channel_ = channel;
  generation_ = generation;
  start_connect(std::move(credentials));
}

void ChatLink::leave() {
  cancel_connect();
  drop_connection();
  channel_.reset();
  retry_ = {};  // a reconnect pending for the previous channel is dropped when it comes due
}

void ChatLink::cancel_connect() {
  if (attempt_.stop) attempt_.stop->stop();
  attempt_ = {};
}

void ChatLink::drop_connection() {
  irc_.reset();
  session_ = 0;
  conn_ = 0;
}

// Starts the chat connect of the link's channel beside the loop. Its events are numbered with
// a new connection number, which becomes the current one, and wait behind a gate until the
// loop has taken the client; the result comes back as a note with the attempt's number, so a
// result that is no longer wanted is dropped (and its client with it).
void ChatLink::start_connect(qel_core::irc::Credentials credentials) {
  cancel_connect();
  const std::uint64_t serial = next_attempt_++;
  const std::uint64_t conn = next_conn_++;
  conn_ = conn;
  auto gate = std::make_shared<EventGate>(w_.ex);
  auto stop = std::make_shared<qel_core::irc::ConnectStop>();
  attempt_ = Attempt{serial, stop, gate};
  auto sink = std::make_shared<MailboxEventSink>(w_.mailbox, conn, gate);
  qel_core::irc::ConnectOptions options{.limit = w_.times.chat_connect_limit,
                                        .keepalive = {w_.times.chat_ping_idle, w_.times.chat_ping_timeout},
                                        .stop = std::move(stop)};
  start_task(
      w_.ex, "chat connect to #" + *channel_,
      [box = w_.mailbox, ep = w_.endpoints, name = *channel_, credentials = std::move(credentials),
       sink = std::move(sink), options = std::move(options), serial,
       gate = std::move(gate)]() mutable -> boost::asio::awaitable<void> {
        auto connected =
            co_await qel_core::irc::connect(ep, name, std::move(credentials), std::move(sink), std::move(options));
        auto result = std::make_shared<qel_core::Result<qel_core::irc::IrcClient>>(std::move(connected));
        (void)box->push_note(WorkerNote{ChatConnectDone{serial, std::move(result), std::move(gate)}});
      });
}

void ChatLink::start_retry_timer(std::chrono::milliseconds pause) {
  const std::uint64_t serial = next_retry_++;
  retry_.pending = serial;
  if (w_.probe) w_.probe->chat_retry_scheduled(pause);
  ChatRetryDue due{*channel_, generation_, serial};
  start_task(w_.ex, "chat retry timer", [box = w_.mailbox, due = std::move(due), pause]() mutable -> boost::asio::awaitable<void> {
    co_await qel_app::pause(pause);
    (void)box->push_note(WorkerNote{std::move(due)});
  });
}

// The pause before the next attempt; each one in a row makes the one after longer.
std::chrono::milliseconds ChatLink::next_pause() {
  const double jitter = std::uniform_real_distribution<double>(-1.0, 1.0)(jitter_);
  const auto pause = chat_retry_pause(retry_.drops, w_.times, jitter);
  ++retry_.drops;
  return pause;
}

// An attempt after a drop or a failure.
void ChatLink::start_retry(qel_core::irc::Credentials credentials) {
  retry_.pending = 0;  // a pause still running is stale from now on
  post_event(w_.proxy, "connection", connection_payload(ChatState::Connecting, true));
  start_connect(std::move(credentials));
}

void ChatLink::finish_connect(ChatConnectDone done) {
  if (done.attempt == 0 || done.attempt != attempt_.serial || !done.result) {
    // Stale: its client is dropped with the note. Its session, perhaps waiting at the gate with
    // its first events, is let through to end (those events carry a connection number that is
    // no longer current).
    if (done.gate) done.gate->open();
    return;
  }
  Attempt attempt = std::move(attempt_);
  attempt_ = {};
  auto& result = *done.result;
  if (result) {
    irc_.emplace(std::move(result).value());
    session_ = irc_->session();
    retry_.connected_at = std::chrono::steady_clock::now();
    attempt.gate->open();  // its Status and Connected, then its session's events
    // With the drops below, the log tells a chat that keeps coming back from one that died.
    boot_log("chat of #" + channel_.value_or("") + " connected");
    return;
  }
  conn_ = 0;
  const std::string text = "irc: " + result.error().to_string();
  boot_log("chat connect of #" + channel_.value_or("") + " failed: " + result.error().to_string());
  // Told in the chat's own row alone: the connect runs beside the channel's other tasks, so by
  // the time it fails the video may be playing, and nothing of the chat's may cover it.
  if (!channel_) return;
  // A failure of the network or of TLS (a refused or silent server, a certificate not trusted,
  // or a close before the welcome, which is how the server refuses a login) may be mended by the
  // network, the server or a new sign-in: the next attempt follows at a growing pause. What the
  // connect refuses before it dials, a channel name, login or token that no chat line can carry,
  // stays refused, so no attempt follows by itself (the viewer may still ask for one).
  const auto kind = result.error().kind();
  if (kind != qel_core::error::ErrorKind::Io && kind != qel_core::error::ErrorKind::Tls) {
    post_event(w_.proxy, "connection", connection_payload(ChatState::Failed, false, text));
    return;
  }
  const auto pause = next_pause();
  // The timer first: whoever sees the page told of the pause finds it already under way.
  start_retry_timer(pause);
  post_event(w_.proxy, "connection", connection_payload(ChatState::Failed, true, text, pause));
}

void ChatLink::closed(const qel_core::irc::IrcEvent::Closed& ended) {
  if (session_ == 0 || session_ != ended.session) return;
  drop_connection();
  if (!channel_) {
    post_event(w_.proxy, "connection", connection_payload(ChatState::Idle));
    return;
  }
  // A connection that stayed up was a good one: its drop starts the pauses again.
  const auto lasted = std::chrono::steady_clock::now() - retry_.connected_at;
  if (lasted >= w_.times.chat_stable_after) retry_.drops = 0;
  const auto pause = next_pause();
  start_retry_timer(pause);
  const std::string& reason = ended.reason;
  boot_log("chat of #" + *channel_ + " dropped (" + (reason.empty() ? "no reason given" : reason) +
           "); next attempt in " + std::to_string(pause.count()) + " ms");
  post_event(w_.proxy, "connection", connection_payload(ChatState::Reconnecting, true, reason, pause));
}

void ChatLink::retry(const ChatRetryDue& due, qel_core::irc::Credentials credentials) {
  if (due.serial != retry_.pending || !channel_ || *channel_ != due.channel || generation_ != due.generation || irc_ ||
      attempt_.serial != 0) {
    return;  // the channel was left or opened again meanwhile, or the viewer retried already
  }
  start_retry(std::move(credentials));
}

void ChatLink::retry_now(qel_core::irc::Credentials credentials) {
  if (!channel_ || irc_ || attempt_.serial != 0) return;
  start_retry(std::move(credentials));
}

}  // namespace qel_app
