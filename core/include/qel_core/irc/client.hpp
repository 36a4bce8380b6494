// The chat client: the line parser of the service's IRC dialect and one TLS connection per
// opened channel.
//
// The parser is pure and works on views into the line; only the event it returns owns memory.
// The connection runs on the caller's Asio executor: `connect` logs in, waits for the server's
// welcome and starts a session task that answers PING, joins the channel, forwards parsed lines
// as `IrcEvent`s, writes queued chat texts and notices a connection gone quiet. Dropping the
// `IrcClient` ends the session.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "qel_core/chat.hpp"
#include "qel_core/endpoints.hpp"
#include "qel_core/error.hpp"

namespace qel_core::irc {

// What a chat connection tells the worker loop.
struct IrcEvent {
  struct Connected {
    bool operator==(const Connected&) const = default;
  };
  struct Closed {
    std::uint64_t session = 0;
    // Why the session ended, as the viewer may be told: "no answer to PING", the server's
    // close, a read error's text. Empty when nothing is known.
    std::string reason;
    bool operator==(const Closed&) const = default;
  };
  struct RoomId {
    std::string room_id;
    bool operator==(const RoomId&) const = default;
  };
  struct UserState {
    std::vector<chat::Badge> badges;
    std::optional<std::string> display_name;
    std::optional<std::string> color;
    bool operator==(const UserState&) const = default;
  };
  struct Message {
    chat::ChatMessage message;
    bool operator==(const Message&) const = default;
  };
  struct Status {
    std::string text;
    bool operator==(const Status&) const = default;
  };

  std::variant<Connected, Closed, RoomId, UserState, Message, Status> value;

  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  bool operator==(const IrcEvent&) const = default;
};

// The tags of one line: key/value views, in first-seen order; a key that occurs twice keeps the
// later value. A flat list with inline room for the twenty-odd tags of a chat line beats a hash
// map and costs no allocation; past that room a hash index keeps a hostile line of thousands of
// tags linear instead of comparing every key with all earlier ones.
class TagMap {
public:
  using Item = std::pair<std::string_view, std::string_view>;

  void insert(std::string_view key, std::string_view value);
  std::optional<std::string_view> find(std::string_view key) const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Item* begin() const { return overflow_.empty() ? inline_.data() : overflow_.data(); }
  const Item* end() const { return begin() + size_; }

private:
  friend struct SplitTags split_tags(std::string_view line);

  static constexpr std::size_t kInline = 32;
  std::array<Item, kInline> inline_{};
  std::vector<Item> overflow_;
  std::unordered_map<std::string_view, std::size_t> index_;  // position in overflow_, once used
  std::size_t size_ = 0;
  // Values that had to be unescaped live here, shared by every copy of the map, so a copy taken
  // from a temporary stays valid; the other values are views into the line.
  std::shared_ptr<char[]> unescaped_;
};

struct SplitTags {
  TagMap tags;
  std::string_view rest;  // the line after the tags and the one space that ends them
};

// Cuts the IRCv3 tag block off a line and unescapes each value (the map keeps views into the
// line, so the line must outlive it): "\:" is ";", "\s" a blank,
// "\\" a backslash, "\r" and "\n" CR and LF, any other escaped character stands for itself and
// a lone backslash at the end is dropped.
SplitTags split_tags(std::string_view line);

// The body cut into text and emote parts; positions of the "emotes" tag count code points.
std::vector<chat::ChatPart> parse_parts(std::string_view text, std::optional<std::string_view> emotes,
                                        std::string_view image_base = chat::default_static_image_base());

// The badges of a "badges" tag value, each with its fixed-table URL.
std::vector<chat::Badge> parse_badges(std::optional<std::string_view> badges,
                                      std::string_view image_base = chat::default_static_image_base());

// One complete line without its CR LF to at most one event (ROOMSTATE, PRIVMSG, USERNOTICE,
// USERSTATE, GLOBALUSERSTATE); every other line yields nothing.
std::optional<IrcEvent> parse_line(std::string_view line,
                                   std::string_view image_base = chat::default_static_image_base());

// A hex colour ("#rgb" or "#rrggbb"); anything else is treated as no colour, because the colour
// ends up inside a style attribute of the page.
bool is_hex_color(std::string_view color);

// The PONG for a PING line (with CR LF), or nothing.
std::optional<std::string> pong_frame(std::string_view line);

// "PRIVMSG #<channel> :<text>\r\n"; CR and LF in the text become spaces, so one call is one line.
std::string encode_privmsg(std::string_view channel, std::string_view text);

// Process-wide session counter; 0 is never a session number.
namespace next_session {
inline std::atomic<std::uint64_t> NEXT{1};
}

// Where a connection delivers its events: the worker's chat-event queue (256 slots, read only by
// the worker loop). The worker adapts its own queue to this; `ChannelEventSink` is the plain one.
class EventSink {
public:
  enum class PushNow { Sent, Full, Closed };
  virtual ~EventSink() = default;
  // Waits for room; false once the queue is closed.
  virtual boost::asio::awaitable<bool> push(IrcEvent event) = 0;
  // Never waits. A queue may take the event beyond its bound here (the worker's does, for the
  // connect's first events) or report Full.
  virtual PushNow push_now(IrcEvent event) = 0;
};

using EventChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, IrcEvent)>;
// A connection's outgoing text queue.
using OutChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

inline constexpr std::size_t kEventQueueSlots = 256;
inline constexpr std::size_t kOutQueueSlots = 32;
// A dead host or a server that never welcomes the login must not leave a connect waiting.
inline constexpr int kConnectLimitSeconds = 15;

// Noticing a connection that went quiet (a half-open socket after a network change, a sleep and
// wake): after `idle` with nothing received the session sends a PING; when nothing at all
// arrives within `answer` after it, the session ends as dropped. A zero `idle` turns it off.
struct KeepAlive {
  std::chrono::milliseconds idle{60'000};
  std::chrono::milliseconds answer{10'000};
};

// Ends a connect that is still under way, from any thread: its socket is closed at once and the
// connect fails. Once the connect has finished, stopping does nothing (the client it gave
// is ended by dropping it).
class ConnectStop {
public:
  void stop();
  bool stopped() const;
  // For `connect`: what stopping does; runs at once when already stopped.
  void arm(std::function<void()> on_stop);
  void disarm();

private:
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::function<void()> on_stop_;
};

// An EventSink over an Asio channel; `push_now` reports Full rather than exceed the bound.
class ChannelEventSink final : public EventSink {
public:
  explicit ChannelEventSink(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}
  boost::asio::awaitable<bool> push(IrcEvent event) override;
  PushNow push_now(IrcEvent event) override;
  const std::shared_ptr<EventChannel>& channel() const { return channel_; }

private:
  std::shared_ptr<EventChannel> channel_;
};

namespace detail {
struct Session;
}

// The handle of one chat connection. Move-only; destroying it raises the stop signal, aborts
// the session task and closes the outgoing queue.
class IrcClient {
public:
  IrcClient(std::shared_ptr<OutChannel> out_tx, std::shared_ptr<detail::Session> task, std::uint64_t session);
  IrcClient(IrcClient&&) noexcept;
  IrcClient& operator=(IrcClient&&) noexcept;
  IrcClient(const IrcClient&) = delete;
  IrcClient& operator=(const IrcClient&) = delete;
  ~IrcClient();

  // Queues one chat text, waiting while 32 are queued. `IrcClosed` once the session has ended.
  boost::asio::awaitable<Result<void>> send(std::string text);

  // Queues one chat text only if there is room right now: for a caller that must not wait on
  // a session that may itself be waiting on that caller.
  enum class TrySend { Sent, Full, Closed };
  TrySend try_send(const std::string& text);

  std::uint64_t session() const { return session_; }

private:
  void drop();

  std::shared_ptr<OutChannel> out_tx_;
  std::shared_ptr<detail::Session> task_;
  std::uint64_t session_ = 0;
};

// Who a connect logs in as: with both a token and a login that account, otherwise anonymously.
struct Credentials {
  std::optional<std::string> token;
  std::optional<std::string> login;
};

// How one connect is bounded and kept: the whole connect, welcome included, within `limit`;
// the connection's quiet check; `stop`, when given, may end the connect early.
struct ConnectOptions {
  std::chrono::milliseconds limit = std::chrono::seconds(kConnectLimitSeconds);
  KeepAlive keepalive;
  std::shared_ptr<ConnectStop> stop;
};

// Opens the TLS connection to the chat server of `endpoints` on the calling coroutine's
// executor, logs in, waits for the server's welcome (" 001 ") and starts the session task. With
// both token and login the signed-in login is used (its JOIN follows the welcome), otherwise the
// anonymous one. A channel name that is not a service login is refused before anything is sent.
boost::asio::awaitable<Result<IrcClient>> connect(const Endpoints& endpoints, std::string_view channel,
                                                  Credentials credentials, std::shared_ptr<EventSink> events,
                                                  ConnectOptions options = {});

// The anonymous NICK line's number: 10000 + (milliseconds since the epoch mod 89999).
std::uint64_t anonymous_nick_number();

}  // namespace qel_core::irc
