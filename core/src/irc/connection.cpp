// The chat connection: TLS connect, login and welcome, then one session task per connection.
//
// The session runs on a strand of its own. A reader coroutine pulls lines off the TLS stream
// and hands them over one at a time; the connect (until the welcome) and then the session loop
// alone write. The loop never cancels a receive to wait on two queues: it takes what is ready
// with try_receive and otherwise sleeps on a one-slot wake-up bell that the reader, the
// keep-alive and `IrcClient::send` ring, so no line and no text can be lost to a cancelled wait.
#include <algorithm>
#include <array>
#include <chrono>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "qel_core/irc/client.hpp"
#include "qel_core/irc/connect_limit.hpp"
#include "qel_core/log.hpp"
#include "qel_core/service/channel.hpp"
#include "qel_core/text.hpp"

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace qel_core::irc {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 8192;
// The longest chat line taken; the service's own lines stay far below it.
constexpr std::size_t kMaxLine = 64 * 1024;

using Bell = asio::experimental::concurrent_channel<void(error_code)>;
using LineChannel = asio::experimental::channel<void(error_code, std::string)>;

void ring(Bell& bell) { (void)bell.try_send(error_code{}); }

Error io_error(const error_code& ec) { return Error::io(error::IoError(ec, ec.message())); }

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A step of the connect found the limit run out (or the connect stopped); the caller reports
// which.
Error cut_short() {
  return Error::io(error::IoError(asio::error::make_error_code(asio::error::operation_aborted), "chat connect cut short"));
}

}  // namespace

asio::awaitable<bool> ChannelEventSink::push(IrcEvent event) {
  auto [ec] = co_await channel_->async_send(error_code{}, std::move(event), kTuple);
  co_return !ec;
}

EventSink::PushNow ChannelEventSink::push_now(IrcEvent event) {
  if (!channel_->is_open()) return PushNow::Closed;
  return channel_->try_send(error_code{}, std::move(event)) ? PushNow::Sent : PushNow::Full;
}

std::uint64_t anonymous_nick_number() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) return 10001;
  return static_cast<std::uint64_t>(ms) % 89999 + 10000;
}

namespace detail {

struct Session : std::enable_shared_from_this<Session> {
  using Strand = asio::strand<asio::any_io_executor>;
  using Clock = std::chrono::steady_clock;

  Session(Strand s, ssl::context c)
      : strand(std::move(s)), ctx(std::move(c)), stream(strand, ctx), resolver(strand),
        bell(std::make_shared<Bell>(strand, 1)), lines(strand, 1), keepalive_timer(strand) {}

  Strand strand;
  ssl::context ctx;  // must outlive the stream
  ssl::stream<tcp::socket> stream;
  tcp::resolver resolver;
  std::shared_ptr<Bell> bell;
  LineChannel lines;
  std::shared_ptr<OutChannel> out_rx;
  std::shared_ptr<EventSink> events;
  std::vector<IrcEvent> first_events;  // connect's events that did not fit into the queue
  std::vector<std::string> early_lines;  // what the server said up to its welcome, for the parser
  std::string channel;
  std::string image_base;
  bool joined = false;
  bool reader_done = false;
  bool stopped = false;  // strand only
  bool connect_stopped = false;  // strand only: the caller ended the connect
  ConnectLimit connect_limit;  // strand only
  std::uint64_t session = 0;
  asio::cancellation_signal abort;
  // Keep-alive, strand only: when anything last arrived, whether the reader is waiting on the
  // socket and since when (else it is handing over lines it read before), whether a PING is
  // owed, why the session ended.
  KeepAlive keepalive;
  Clock::time_point last_rx = Clock::now();
  bool reading = false;
  Clock::time_point reading_since{};
  bool ping_due = false;
  Clock::time_point ping_sent_at{};
  bool ended = false;
  std::string close_reason;
  asio::steady_timer keepalive_timer;

  void close_socket() {
    error_code ignored;
    stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream.lowest_layer().close(ignored);
  }
};

}  // namespace detail

using detail::Session;

namespace {

// The first thing that ended a session is its reason: what follows from it (a write to a
// socket the read already found closed) says less.
void note_end(Session& s, std::string reason) {
  if (s.close_reason.empty()) s.close_reason = std::move(reason);
}

// The reason of a session ended by an exception, which no operation reported as a value.
void note_exception(Session& s) {
  try {
    throw;
  } catch (const std::exception& e) {
    note_end(s, e.what());
  } catch (...) {
    note_end(s, "an unknown failure");
  }
}

asio::awaitable<Result<void>> write_all(Session& s, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(s.stream, asio::buffer(data.data(), data.size()), kTuple);
  if (ec) co_return io_error(ec);
  if (n != data.size()) co_return io_error(asio::error::make_error_code(asio::error::eof));
  co_return ok();
}

void log_dropped_line(std::size_t bytes) {
  qel_core::log::line("chat: dropped a line of " + std::to_string(bytes) + " bytes (longer than " +
                      std::to_string(kMaxLine) + ")");
}

// Reads LF-terminated lines (a CR before the LF is dropped) and hands each to the loop. A line
// that is not valid UTF-8 is decoded leniently rather than ending the session. A line longer
// than kMaxLine is dropped with one log line, without holding more of it than that: a peer that
// never sends a line end must not grow the buffer for ever.
asio::awaitable<void> read_lines(std::shared_ptr<Session> s) {
  std::string buf;
  std::array<char, kReadChunk> chunk{};
  std::size_t skipped = 0;  // bytes of an overlong line already thrown away; 0 when none
  try {
    for (;;) {
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::size_t end = nl;
        if (end > 0 && buf[end - 1] == '\r') --end;
        if (skipped > 0 || end > kMaxLine) {
          log_dropped_line(skipped + end);
          skipped = 0;
          buf.erase(0, nl + 1);
          continue;
        }
        std::string line = buf.substr(0, end);
        buf.erase(0, nl + 1);
        if (!text::is_valid_utf8(line)) line = text::sanitize_utf8(line);
        auto [ec] = co_await s->lines.async_send(error_code{}, std::move(line), kTuple);
        if (ec) co_return;
        ring(*s->bell);
      }
      // No line end in what is held: past the bound (and the CR that may end it) the line is
      // lost anyway, so only its length is kept.
      if (buf.size() > kMaxLine + 1) {
        skipped += buf.size();
        buf.clear();
      }
      s->reading = true;
      s->reading_since = Session::Clock::now();
      auto [ec, n] = co_await s->stream.async_read_some(asio::buffer(chunk), kTuple);
      s->reading = false;
      if (n > 0) {
        buf.append(chunk.data(), n);
        s->last_rx = Session::Clock::now();
      }
      if (ec) {
        const bool closed = ec == asio::error::eof || ec == ssl::error::stream_truncated;
        note_end(*s, closed ? "the chat server closed the connection" : ec.message());
        break;
      }
    }
  } catch (...) {
    note_exception(*s);
  }
  s->reader_done = true;
  ring(*s->bell);
}

// Writes one frame of the session; a failure is noted as what ended it.
asio::awaitable<bool> send_frame(Session& s, std::string_view frame) {
  auto sent = co_await write_all(s, frame);
  if (!sent) note_end(s, "sending to the chat server failed: " + sent.error().to_string());
  co_return static_cast<bool>(sent);
}

// One incoming line: answer PING, join after the welcome, forward what the parser makes of it.
asio::awaitable<bool> drive_incoming(Session& s, const std::string& line) {
  if (auto pong = pong_frame(line)) co_return co_await send_frame(s, *pong);
  if (!s.joined && line.find(" 001 ") != std::string::npos) {
    if (!co_await send_frame(s, "JOIN #" + s.channel + "\r\n")) co_return false;
    s.joined = true;
  }
  if (auto event = parse_line(line, s.image_base)) co_return co_await s.events->push(std::move(*event));
  co_return true;
}

asio::awaitable<void> session_loop(std::shared_ptr<Session> s) {
  std::minstd_rand rng(static_cast<std::uint_fast32_t>(std::random_device{}()));
  try {
    // The connect's own first events go out before anything the session produces.
    bool queue_open = true;
    for (auto& ev : s->first_events) {
      if (!(queue_open = co_await s->events->push(std::move(ev)))) break;
    }
    s->first_events.clear();
    // Then what the server said before and with its welcome.
    for (std::size_t i = 0; queue_open && i < s->early_lines.size(); ++i) {
      queue_open = co_await drive_incoming(*s, s->early_lines[i]);
    }
    s->early_lines.clear();

    for (;;) {
      if (s->stopped || !queue_open) break;
      if (s->ping_due) {
        s->ping_due = false;
        if (!co_await send_frame(*s, "PING :keepalive\r\n")) break;
        s->ping_sent_at = Session::Clock::now();
        continue;
      }
      std::optional<std::string> line;
      std::optional<std::string> text;
      bool out_closed = false;
      const auto take_line = [&] {
        return s->lines.try_receive([&](error_code ec, std::string l) {
          if (!ec) line = std::move(l);
        });
      };
      const auto take_text = [&] {
        if (!s->out_rx->is_open()) {
          out_closed = true;
          return true;
        }
        return s->out_rx->try_receive([&](error_code ec, std::string t) {
          if (!ec) text = std::move(t);
          else out_closed = true;
        });
      };
      // No fixed priority: start at a random source on every pass.
      if (rng() & 1) {
        if (!take_line()) take_text();
      } else {
        if (!take_text()) take_line();
      }

      if (out_closed) break;
      if (text) {
        if (!co_await send_frame(*s, encode_privmsg(s->channel, *text))) break;
        continue;
      }
      if (line) {
        if (!co_await drive_incoming(*s, *line)) break;
        continue;
      }
      if (s->reader_done) break;  // end of stream or read error, every line handed over
      auto [ec] = co_await s->bell->async_receive(kTuple);
      if (ec) break;
    }
  } catch (...) {
    // Aborted while waiting, the client is gone and no Closed is owed; anything else that
    // ended the session is its reason.
    note_exception(*s);
  }

  const bool aborted = s->stopped;
  s->ended = true;
  s->keepalive_timer.cancel();
  s->out_rx->close();
  s->lines.close();
  s->close_socket();
  if (!aborted) {
    try {
      // Named first: GCC 12 mishandles temporaries built inside a co_await operand.
      IrcEvent closed{IrcEvent::Closed{s->session, s->close_reason}};
      (void)co_await s->events->push(std::move(closed));
    } catch (...) {
    }
  }
  s->events.reset();
}

// Quiet for the idle time: the loop is asked to send a PING; nothing at all within the answer
// time after it: the connection is given up as dropped, which ends the loop with Closed.
asio::awaitable<void> keep_alive(std::shared_ptr<Session> s) {
  const auto idle = s->keepalive.idle;
  const auto answer = s->keepalive.answer;
  if (idle <= std::chrono::milliseconds::zero()) co_return;
  while (!s->ended) {
    s->keepalive_timer.expires_at(s->last_rx + idle);
    auto [ec] = co_await s->keepalive_timer.async_wait(kTuple);
    if (ec || s->ended) co_return;
    if (Session::Clock::now() - s->last_rx < idle) continue;  // something came meanwhile
    s->ping_due = true;
    ring(*s->bell);
    // The answer time counts from the PING's write and from the moment the reader is back at
    // the socket, whichever is later: a loop held up by a worker that does not take its events
    // has not sent the PING yet, and a reader still handing over lines it read before the PING
    // has not looked for the answer yet, which may well be waiting behind them. Neither is a
    // fault of the connection.
    bool answered = false;
    for (;;) {
      const bool looking = !s->ping_due && s->reading;
      const auto from = looking ? std::max(s->ping_sent_at, s->reading_since) : Session::Clock::now();
      s->keepalive_timer.expires_at(from + answer);
      auto [aec] = co_await s->keepalive_timer.async_wait(kTuple);
      if (aec || s->ended) co_return;
      if (s->ping_due) continue;
      if (s->last_rx >= s->ping_sent_at) {
        answered = true;
        break;
      }
      if (!s->reading || Session::Clock::now() - std::max(s->ping_sent_at, s->reading_since) < answer) continue;
      break;
    }
    if (answered) continue;
    s->close_reason = "no answer to PING";
    s->close_socket();
    ring(*s->bell);
    co_return;
  }
}

IrcClient bind_io(std::shared_ptr<Session> s, std::shared_ptr<OutChannel> out_tx) {
  asio::co_spawn(s->strand, session_loop(s), asio::bind_cancellation_slot(s->abort.slot(), asio::detached));
  asio::co_spawn(s->strand, keep_alive(s), asio::detached);
  const std::uint64_t number = s->session;
  return IrcClient(std::move(out_tx), std::move(s), number);
}

// The text of the last NOTICE among `lines`, if any ("... NOTICE * :<text>").
std::optional<std::string> last_notice(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = *it;
    const auto command = line.find(" NOTICE ");
    if (command == std::string_view::npos) continue;
    const auto text = line.find(" :", command + 1);
    if (text == std::string_view::npos) continue;
    const std::string_view said = line.substr(text + 2);
    if (!said.empty()) return text::sanitize_utf8(said.substr(0, 200));
  }
  return std::nullopt;
}

// Waits for the line that welcomes the login. Only then is the connection up: a server that
// completes TLS and says nothing, or closes before it welcomes, gives a failed connect. PINGs
// are answered meanwhile; every line up to the welcome is kept for the session's parser. The
// signed-in login joins right after the welcome.
asio::awaitable<Result<void>> await_welcome(Session& s, bool signed_in) {
  for (;;) {
    if (s.connect_limit.expired()) co_return cut_short();
    std::optional<std::string> line;
    s.lines.try_receive([&](error_code ec, std::string l) {
      if (!ec) line = std::move(l);
    });
    if (line) {
      if (auto pong = pong_frame(*line)) {
        if (auto r = co_await write_all(s, *pong); !r) co_return r;
        continue;
      }
      const bool welcome = line->find(" 001 ") != std::string::npos;
      s.early_lines.push_back(std::move(*line));
      if (!welcome) continue;
      // Welcomed: the connect is up, and a limit that runs out from here on cuts nothing. Were
      // it still to count, a JOIN written in the same turn as its expiry would join a
      // connection that is then given up as timed out.
      if (!s.connect_limit.finish()) co_return cut_short();
      if (signed_in) {
        const std::string join = "JOIN #" + s.channel + "\r\n";
        if (auto r = co_await write_all(s, join); !r) co_return r;
      }
      s.joined = true;
      co_return ok();
    }
    if (s.reader_done) {
      // A server that refuses the login says why in a NOTICE before it closes.
      std::string why = "the chat server closed the connection before welcoming the login";
      if (const auto notice = last_notice(s.early_lines)) why += " (" + *notice + ")";
      co_return Error::io(error::IoError(asio::error::make_error_code(asio::error::eof), why));
    }
    auto [ec] = co_await s.bell->async_receive(kTuple);
    if (ec) co_return io_error(ec);
  }
}

// Resolution, TCP connect, TLS handshake and login; runs on the session's strand.
asio::awaitable<Result<void>> open_and_login(std::shared_ptr<Session> s, Endpoints ep,
                                             std::optional<std::string> token,
                                             std::optional<std::string> login) {
  auto [rec, results] = co_await s->resolver.async_resolve(ep.chat_host, std::to_string(ep.chat_port), kTuple);
  // Cancelling the resolver does not recall a lookup already under way: its answer still comes,
  // after the limit. Nothing may start from it, least of all a TCP connect, which would open
  // the socket that the expiry closed and run on with no limit at all.
  if (s->connect_limit.expired()) co_return cut_short();
  if (rec) co_return io_error(rec);
  if (results.empty()) {
    co_return Error::io(error::IoError(asio::error::make_error_code(asio::error::host_not_found),
                                       "could not resolve to any address"));
  }
  error_code last;
  bool connected = false;
  for (const auto& entry : results) {
    if (s->connect_limit.expired()) co_return cut_short();
    error_code ignored;
    s->stream.lowest_layer().close(ignored);
    auto [cec] = co_await s->stream.lowest_layer().async_connect(entry.endpoint(), kTuple);
    if (!cec) {
      connected = true;
      break;
    }
    last = cec;
  }
  if (s->connect_limit.expired()) co_return cut_short();
  if (!connected) co_return io_error(last);

  // SNI; the OpenSSL macro for this hides a C cast.
  if (SSL_ctrl(s->stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(ep.chat_host.c_str())) != 1) {
    co_return Error::tls("could not set the server name");
  }
  s->stream.set_verify_mode(ssl::verify_peer);
  s->stream.set_verify_callback(ssl::host_name_verification(ep.chat_host));
  auto [hec] = co_await s->stream.async_handshake(ssl::stream_base::client, kTuple);
  if (s->connect_limit.expired()) co_return cut_short();
  if (hec) co_return Error::tls(hec.message());
  // From here on the reader collects what the server says; the welcome is waited for below.
  asio::co_spawn(s->strand, read_lines(s), asio::detached);

  const bool signed_in = token && login;
  const std::string caps = "CAP REQ :" + ep.chat_cap_prefix + "/tags " + ep.chat_cap_prefix + "/commands " +
                           ep.chat_cap_prefix + "/membership\r\n";
  if (token && login) {
    std::string_view tok = *token;
    if (tok.starts_with("oauth:")) tok.remove_prefix(6);
    const std::string nick = text::to_lower(*login);
    const std::string lines = "PASS oauth:" + std::string(tok) + "\r\nNICK " + nick + "\r\nUSER " + nick +
                              " 0 * :" + nick + "\r\n";
    if (auto r = co_await write_all(*s, lines); !r) co_return r;
    if (auto r = co_await write_all(*s, caps); !r) co_return r;
  } else {
    const std::string lines = "PASS " + ep.chat_anon_password + "\r\nNICK justinfan" +
                              std::to_string(anonymous_nick_number()) + "\r\n";
    if (auto r = co_await write_all(*s, lines); !r) co_return r;
    if (auto r = co_await write_all(*s, caps); !r) co_return r;
    if (auto r = co_await write_all(*s, "JOIN #" + s->channel + "\r\n"); !r) co_return r;
  }
  co_return co_await await_welcome(*s, signed_in);
}

// The connect under its time limit; runs on the session's strand, where the limit's handler
// runs too. On expiry the resolver is cancelled and the socket closed, which ends whichever step
// is under way.
asio::awaitable<Result<void>> open_bounded(std::shared_ptr<Session> s, Endpoints ep,
                                           std::optional<std::string> token, std::optional<std::string> login,
                                           std::chrono::milliseconds bound) {
  asio::steady_timer limit(s->strand, bound);
  limit.async_wait([weak = std::weak_ptr<Session>(s)](error_code ec) {
    auto session = weak.lock();
    if (ec || !session || !session->connect_limit.expire()) return;
    session->resolver.cancel();
    session->close_socket();
    ring(*session->bell);
  });
  Result<void> r = co_await open_and_login(s, std::move(ep), std::move(token), std::move(login));
  limit.cancel();
  if (!s->connect_limit.finish()) {
    s->close_socket();
    s->lines.close();  // a reader still handing over a line gives up
    if (s->connect_stopped) co_return Error::msg("chat connect stopped");
    co_return Error::io(error::IoError(asio::error::make_error_code(asio::error::timed_out),
                                       "chat connect timed out after " + std::to_string(bound.count()) + " ms"));
  }
  if (!r) {
    s->close_socket();
    s->lines.close();
  }
  co_return r;
}

}  // namespace

IrcClient::IrcClient(std::shared_ptr<OutChannel> out_tx, std::shared_ptr<Session> task, std::uint64_t session)
    : out_tx_(std::move(out_tx)), task_(std::move(task)), session_(session) {}

IrcClient::IrcClient(IrcClient&& o) noexcept
    : out_tx_(std::move(o.out_tx_)), task_(std::move(o.task_)), session_(o.session_) {}

IrcClient& IrcClient::operator=(IrcClient&& o) noexcept {
  if (this != &o) {
    drop();
    out_tx_ = std::move(o.out_tx_);
    task_ = std::move(o.task_);
    session_ = o.session_;
  }
  return *this;
}

IrcClient::~IrcClient() { drop(); }

void IrcClient::drop() {
  if (out_tx_) {
    out_tx_->close();
    out_tx_.reset();
  }
  if (!task_) return;
  // Stop and abort on the session's strand: the signal and the socket belong to it.
  auto strand = task_->strand;
  asio::post(strand, [s = std::move(task_)] {
    s->stopped = true;
    s->abort.emit(asio::cancellation_type::terminal);
    ring(*s->bell);
    error_code ignored;
    s->stream.lowest_layer().cancel(ignored);
  });
  task_.reset();
}

asio::awaitable<Result<void>> IrcClient::send(std::string text) {
  if (!out_tx_) co_return Error::irc_closed();
  auto out = out_tx_;
  auto task = task_;
  auto [ec] = co_await out->async_send(error_code{}, std::move(text), kTuple);
  if (ec) co_return Error::irc_closed();
  if (task) ring(*task->bell);
  co_return ok();
}

IrcClient::TrySend IrcClient::try_send(const std::string& text) {
  if (!out_tx_ || !out_tx_->is_open()) return TrySend::Closed;
  if (!out_tx_->try_send(error_code{}, std::string(text))) {
    return out_tx_->is_open() ? TrySend::Full : TrySend::Closed;
  }
  if (task_) ring(*task_->bell);
  return TrySend::Sent;
}

void ConnectStop::stop() {
  std::function<void()> run;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    run = std::move(on_stop_);
    on_stop_ = nullptr;
  }
  if (run) run();
}

bool ConnectStop::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void ConnectStop::arm(std::function<void()> on_stop) {
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      on_stop_ = std::move(on_stop);
      return;
    }
  }
  on_stop();
}

void ConnectStop::disarm() {
  std::lock_guard lock(mu_);
  on_stop_ = nullptr;
}

asio::awaitable<Result<IrcClient>> connect(const Endpoints& endpoints, std::string_view channel,
                                           Credentials credentials, std::shared_ptr<EventSink> events,
                                           ConnectOptions options) {
  const auto& token = credentials.token;
  const auto& login = credentials.login;
  const auto& stop = options.stop;
  const std::string name = service::normalize_channel(channel);
  // The name goes into JOIN and PRIVMSG lines: only a service login may get that far.
  if (!service::is_valid_channel(name)) {
    co_return Error::msg("chat: invalid channel name (only letters, digits and underscore are allowed)");
  }
  if ((token && (has_line_break(*token) || token->find('\0') != std::string::npos)) ||
      (login && (has_line_break(*login) || login->find_first_of(std::string_view(" \0", 2)) != std::string::npos))) {
    co_return Error::msg("chat: login or token holds characters a chat login cannot carry");
  }
  if (!events) co_return Error::msg("chat: no event queue");

  ssl::context ctx(ssl::context::tls_client);
  error_code ec;
  ctx.set_default_verify_paths(ec);
  if (ec) co_return Error::tls(ec.message());
  if (!endpoints.ca_file.empty()) {
    ctx.load_verify_file(endpoints.ca_file, ec);
    if (ec) co_return Error::tls(ec.message());
  }

  auto ex = co_await asio::this_coro::executor;
  auto session = std::make_shared<Session>(asio::make_strand(ex), std::move(ctx));
  session->channel = name;
  session->image_base = endpoints.static_image_base;
  session->events = events;
  auto out = std::make_shared<OutChannel>(session->strand, kOutQueueSlots);
  session->out_rx = out;
  session->keepalive = options.keepalive;

  // Stopping cuts the connect short as its limit does, on the session's strand.
  if (stop) {
    stop->arm([weak = std::weak_ptr<Session>(session)] {
      auto s = weak.lock();
      if (!s) return;
      asio::post(s->strand, [s] {
        if (!s->connect_limit.expire()) return;
        s->connect_stopped = true;
        s->resolver.cancel();
        s->close_socket();
        ring(*s->bell);
      });
    });
  }
  Result<void> opened = co_await asio::co_spawn(session->strand,
                                                open_bounded(session, endpoints, std::move(credentials.token),
                                                             std::move(credentials.login), options.limit),
                                                asio::use_awaitable);
  if (stop) stop->disarm();
  if (!opened) co_return std::move(opened).error();
  session->last_rx = Session::Clock::now();

  // Status then Connected, ahead of every session event. The worker reads its queue only after
  // this connect returns, so never wait for room here: what does not fit goes to the session,
  // which sends it first.
  std::vector<IrcEvent> first{IrcEvent{IrcEvent::Status{"Connected to #" + name}}, IrcEvent{IrcEvent::Connected{}}};
  std::vector<IrcEvent> deferred;
  bool closed = false;
  for (auto& ev : first) {
    if (closed) break;
    if (!deferred.empty()) {
      deferred.push_back(std::move(ev));
      continue;
    }
    switch (events->push_now(ev)) {
      case EventSink::PushNow::Sent: break;
      case EventSink::PushNow::Full: deferred.push_back(std::move(ev)); break;
      case EventSink::PushNow::Closed: closed = true; break;
    }
  }
  session->first_events = std::move(deferred);
  session->session = next_session::NEXT.fetch_add(1);
  co_return bind_io(std::move(session), std::move(out));
}

}  // namespace qel_core::irc
