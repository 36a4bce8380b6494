// The chat connection against the fake TLS chat server on loopback.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat_script.hpp"
#include "relay.hpp"
#include "qel_core/irc/client.hpp"
#include "qel_core/log.hpp"
#include "shared_fake.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qel_core::Result;
using qel_core::irc::ChannelEventSink;
using qel_core::irc::EventChannel;
using qel_core::irc::IrcClient;
using qel_core::irc::IrcEvent;

namespace {

constexpr const char* kCaps = "CAP REQ :twitch.tv/tags twitch.tv/commands twitch.tv/membership";

class ChatConnect : public qel_test::SharedFakeTest {
protected:
  ChatConnect() : work_(asio::make_work_guard(ctx_)) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~ChatConnect() override {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }

  // Runs `op` on the pool; its value, or an exception when it has not finished by the deadline.
  template <class T>
  T await(asio::awaitable<T> op, std::chrono::milliseconds deadline = 10s) {
    auto fut = start(std::move(op));
    if (fut.wait_for(deadline) != std::future_status::ready) throw std::runtime_error("operation did not finish in time");
    return fut.get();
  }

  template <class T>
  std::future<T> start(asio::awaitable<T> op) {
    auto promise = std::make_shared<std::promise<T>>();
    auto fut = promise->get_future();
    asio::co_spawn(
        ctx_,
        [promise, op = std::move(op)]() mutable -> asio::awaitable<void> {
          try {
            promise->set_value(co_await std::move(op));
          } catch (...) {
            promise->set_exception(std::current_exception());
          }
        },
        asio::detached);
    return fut;
  }

  std::shared_ptr<EventChannel> events(std::size_t slots = qel_core::irc::kEventQueueSlots) {
    return std::make_shared<EventChannel>(ctx_, slots);
  }

  Result<IrcClient> connect(const qel_core::Endpoints& ep, std::string channel, std::optional<std::string> token,
                            std::optional<std::string> login, std::shared_ptr<EventChannel> ch,
                            std::chrono::milliseconds limit = 15s) {
    auto sink = std::make_shared<ChannelEventSink>(std::move(ch));
    qel_core::irc::Credentials credentials{std::move(token), std::move(login)};
    qel_core::irc::ConnectOptions options{.limit = limit, .keepalive = {}, .stop = nullptr};
    return await(qel_core::irc::connect(ep, channel, std::move(credentials), sink, std::move(options)), 20s);
  }

  IrcEvent next(const std::shared_ptr<EventChannel>& ch) {
    return await(ch->async_receive(asio::use_awaitable));
  }

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  qel_test::ChatScript chat_{*fake_};
};

const qel_core::chat::ChatMessage& message(const IrcEvent& ev) {
  const auto* m = ev.get_if<IrcEvent::Message>();
  if (m == nullptr) throw std::runtime_error("not a message event");
  return m->message;
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

}  // namespace

TEST_F(ChatConnect, SignedInSessionFromLoginToClose) {
  auto ch = events();
  auto client = connect(chat_.endpoints(), "##Foo", "oauth:oauth:tok", "MixedCase", ch);
  ASSERT_TRUE(client) << client.error();

  // The server welcomed the login (the fake does that on NICK) before connect returned; the
  // JOIN follows the welcome.
  auto lines = chat_.wait_lines(5);
  const auto conns = chat_.connections();
  EXPECT_EQ(conns.back()["written"].get<std::string>(),
            "PASS oauth:oauth:tok\r\nNICK mixedcase\r\nUSER mixedcase 0 * :mixedcase\r\n" + std::string(kCaps) +
                "\r\nJOIN #foo\r\n");
  EXPECT_EQ(next(ch), IrcEvent{IrcEvent::Status{"Connected to #foo"}});
  EXPECT_EQ(next(ch), IrcEvent{IrcEvent::Connected{}});

  chat_.send_lines({":tmi.test 001 mixedcase :Welcome, GLHF!", ":tmi.test 001 mixedcase :again",
                    "PING :tmi.test", "ping :lower", "PIN",
                    "@room-id=4242;emote-only=0 :tmi.test ROOMSTATE #foo",
                    "@badges=moderator/1;color=#00FF7F;display-name=MixedCase :tmi.test USERSTATE #foo",
                    "@badges=subscriber/6;color=#FF0000;display-name=Alice;emotes=25:0-4;id=m-1 "
                    ":alice!alice@alice.tmi.test PRIVMSG #foo :Kappa hello",
                    "@display-name=Bob;login=bob;system-msg=Bob\\ssubscribed!;id=n-1 :tmi.test USERNOTICE #foo :yay"});
  lines = chat_.wait_lines(6);
  EXPECT_EQ(count_of(lines, "JOIN #foo"), 1u);
  EXPECT_EQ(lines[4], "JOIN #foo");
  EXPECT_EQ(lines[5], "PONG :tmi.test");

  EXPECT_EQ(next(ch), IrcEvent{IrcEvent::RoomId{"4242"}});
  auto us = next(ch);
  ASSERT_TRUE(us.is<IrcEvent::UserState>());
  EXPECT_EQ(us.get_if<IrcEvent::UserState>()->display_name, "MixedCase");
  auto m = next(ch);
  EXPECT_EQ(message(m).id, "m-1");
  EXPECT_EQ(message(m).channel, "foo");
  ASSERT_EQ(message(m).parts.size(), 2u);
  EXPECT_EQ(message(m).parts[0],
            qel_core::chat::ChatPart::emote("Kappa", "https://img.test/emoticons/v2/25/default/dark/2.0"));
  auto n = next(ch);
  EXPECT_TRUE(message(n).notice);
  EXPECT_EQ(message(n).parts[0], qel_core::chat::ChatPart::text("Bob subscribed!: "));

  ASSERT_TRUE(await(client->send("a\r\nb")));
  lines = chat_.wait_lines(7);
  EXPECT_EQ(lines[6], "PRIVMSG #foo :a  b");

  chat_.close_newest();
  EXPECT_EQ(next(ch), (IrcEvent{IrcEvent::Closed{client->session(), "the chat server closed the connection"}}));
  auto sent = await(client->send("too late"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().to_string(), "irc closed");
  // Nothing after Closed: the channel stays empty.
  EXPECT_FALSE(ch->try_receive([](auto, auto) {}));
}

TEST_F(ChatConnect, AnonymousLoginJoinsAtOnce) {
  auto ch = events();
  auto client = connect(chat_.endpoints(), "Chan_1", std::nullopt, "ignored-without-token", ch);
  ASSERT_TRUE(client) << client.error();
  chat_.wait_lines(4);
  const std::string written = chat_.connections().back()["written"];
  EXPECT_TRUE(std::regex_match(written, std::regex("PASS QUILLBRAKE\r\nNICK justinfan[1-9][0-9]{4}\r\n" +
                                                   std::string(kCaps) + "\r\nJOIN #chan_1\r\n")))
      << written;
  chat_.send_lines({":tmi.test 001 justinfan12345 :Welcome", "PING :x"});
  auto lines = chat_.wait_lines(5);
  EXPECT_EQ(lines[4], "PONG :x");
  EXPECT_EQ(count_of(lines, "JOIN #chan_1"), 1u);
}

TEST_F(ChatConnect, SignedInWithEmptyValuesStillSendsAllThreeLines) {
  auto ch = events();
  auto client = connect(chat_.endpoints(), "c", "", "", ch);
  ASSERT_TRUE(client) << client.error();
  chat_.wait_lines(4);
  EXPECT_EQ(chat_.connections().back()["written"].get<std::string>().rfind(
                "PASS oauth:\r\nNICK \r\nUSER  0 * :\r\n" + std::string(kCaps) + "\r\n", 0),
            0u);
}

// The caller does not read its queue while it awaits the connect; the connect's two events
// still come first and the caller is never blocked. Meanwhile 32 texts queue and the 33rd waits
// until the session, stuck on the full event queue, takes one.
TEST_F(ChatConnect, FullQueuesGiveBackpressureNotDeadlock) {
  auto ch = events(1);
  auto client = connect(chat_.endpoints(), "bp", std::nullopt, std::nullopt, ch);
  ASSERT_TRUE(client) << client.error();
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(await(client->send("m" + std::to_string(i)), 2s)) << i;
  auto third = start(client->send("m32"));
  EXPECT_EQ(third.wait_for(300ms), std::future_status::timeout) << "the 33rd send did not wait";

  EXPECT_EQ(next(ch), IrcEvent{IrcEvent::Status{"Connected to #bp"}});
  EXPECT_EQ(next(ch), IrcEvent{IrcEvent::Connected{}});
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(third.get());
  auto lines = chat_.wait_lines(4 + 33);
  for (int i = 0; i < 33; ++i) EXPECT_EQ(lines[static_cast<std::size_t>(4 + i)], "PRIVMSG #bp :m" + std::to_string(i));
}

TEST_F(ChatConnect, RefusedChannelNamesSendNothing) {
  auto ch = events();
  for (std::string bad : {"foo\r\nPRIVMSG #x :hi", "foo bar", "", "#", "f\xC3\xB6o", "a,b"}) {
    auto r = connect(chat_.endpoints(), bad, "t", "me", ch);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().to_string().find("invalid channel name"), std::string::npos);
  }
  auto bad_login = connect(chat_.endpoints(), "ok", "t", "me\r\nJOIN #x", ch);
  ASSERT_FALSE(bad_login);
  EXPECT_TRUE(chat_.connections().empty());
  EXPECT_FALSE(ch->try_receive([](auto, auto) {}));
}

TEST_F(ChatConnect, CertificateForAnotherHostIsRefused) {
  auto ch = events();
  const auto before = qel_core::irc::next_session::NEXT.load();
  auto r = connect(chat_.endpoints("chat_wrong_host"), "foo", std::nullopt, std::nullopt, ch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), qel_core::error::ErrorKind::Tls);
  EXPECT_TRUE(r.error().to_string().starts_with("tls: ")) << r.error();
  EXPECT_EQ(qel_core::irc::next_session::NEXT.load(), before);  // a failed connect takes no number
  EXPECT_FALSE(ch->try_receive([](auto, auto) {}));
}

TEST_F(ChatConnect, UntrustedServerIsRefused) {
  auto ep = chat_.endpoints();
  ep.ca_file.clear();  // the system store does not know the test CA
  auto r = connect(ep, "foo", std::nullopt, std::nullopt, events());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), qel_core::error::ErrorKind::Tls);
}

TEST_F(ChatConnect, ConsecutiveSessionNumbers) {
  auto ch = events();
  auto a = connect(chat_.endpoints(), "one", std::nullopt, std::nullopt, ch);
  auto b = connect(chat_.endpoints(), "two", std::nullopt, std::nullopt, ch);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->session(), 0u);
  EXPECT_EQ(b->session(), a->session() + 1);
}

TEST_F(ChatConnect, BadUtf8LineDoesNotEndTheSession) {
  auto ch = events();
  auto client = connect(chat_.endpoints(), "u", std::nullopt, std::nullopt, ch);
  ASSERT_TRUE(client);
  next(ch);
  next(ch);
  chat_.send_raw(":a!a@a PRIVMSG #u :bad \xFF\xC3 end\r\n:b!b@b PRIVMSG #u :fine\r\n");
  EXPECT_EQ(message(next(ch)).parts[0], qel_core::chat::ChatPart::text("bad \xEF\xBF\xBD\xEF\xBF\xBD end"));
  EXPECT_EQ(message(next(ch)).parts[0], qel_core::chat::ChatPart::text("fine"));
}

TEST_F(ChatConnect, DroppingTheClientClosesTheConnection) {
  auto ch = events();
  {
    auto client = connect(chat_.endpoints(), "d", std::nullopt, std::nullopt, ch);
    ASSERT_TRUE(client);
    chat_.wait_lines(4);
  }
  chat_.wait_for([](const nlohmann::json& c) { return !c.empty() && !c.back()["open"].get<bool>(); });
}

TEST_F(ChatConnect, DeadHostIsBoundedByTheConnectLimit) {
  // Accepts TCP and then says nothing: the TLS handshake would wait for ever.
  asio::ip::tcp::acceptor silent(ctx_, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket held(ctx_);
  silent.async_accept(held, [](auto) {});
  auto ep = chat_.endpoints();
  ep.chat_port = silent.local_endpoint().port();
  const auto start = std::chrono::steady_clock::now();
  auto r = connect(ep, "x", std::nullopt, std::nullopt, events(), 500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), qel_core::error::ErrorKind::Io);
  EXPECT_NE(r.error().to_string().find("timed out"), std::string::npos) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The limit may run out between two steps of the connect (its expiry waiting its turn behind a
// name lookup that was already under way, say): wherever it lands, the connect ends with its
// timed-out error and its socket closed, and never goes on unbounded to a handshake that hangs.
// Limits of none or one millisecond put the expiry on every step in turn, the lookup's own time
// among them (a fraction of a millisecond); each attempt must end.
TEST_F(ChatConnect, TheLimitEndsTheConnectWhereverItLands) {
  qel_test::Relay relay(static_cast<std::uint16_t>(fake_->ready().at("chat").get<int>()), qel_test::Relay::Mode::Hang);
  auto ep = chat_.endpoints();
  ep.chat_port = relay.port();
  for (int i = 0; i < 40; ++i) {
    const auto limit = std::chrono::milliseconds(i % 2);
    auto sink = std::make_shared<ChannelEventSink>(events());
    qel_core::irc::ConnectOptions options{.limit = limit, .keepalive = {}, .stop = nullptr};
    auto pending = start(qel_core::irc::connect(ep, "x", {}, sink, std::move(options)));
    ASSERT_EQ(pending.wait_for(3s), std::future_status::ready)
        << "attempt " << i << " under a limit of " << limit.count() << " ms went on past it";
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("timed out"), std::string::npos) << r.error();
    ASSERT_TRUE(relay.wait_open_at_most(0, 2s)) << "attempt " << i << " left its socket open";
  }
}

// Across limits about as long as a connect takes here, each attempt either comes up (and its
// session carries a text) or fails as timed out; a connect reported as failed never joined.
TEST_F(ChatConnect, AConnectGivenUpNeverJoined) {
  int up = 0;
  int failed = 0;
  for (int i = 0; i < 20; ++i) {
    chat_.reset();
    const auto limit = std::chrono::milliseconds(2 + i);
    auto ch = events();
    auto r = connect(chat_.endpoints(), "j", "tok", "me", ch, limit);
    const auto conns = chat_.connections();
    std::vector<std::string> lines;
    if (!conns.empty()) lines = conns.back()["lines"].get<std::vector<std::string>>();
    if (r) {
      ++up;
      ASSERT_TRUE(await(r->send("hi")));
      EXPECT_EQ(chat_.wait_lines(6).at(5), "PRIVMSG #j :hi");
      continue;
    }
    ++failed;
    EXPECT_NE(r.error().to_string().find("timed out"), std::string::npos) << r.error();
    EXPECT_EQ(count_of(lines, "JOIN #j"), 0u) << "attempt " << i << " (" << limit.count()
                                              << " ms) joined and was then reported as " << r.error();
  }
  // The sweep crossed the connect's own time (both outcomes came up); a machine this fast or slow
  // cannot show the fault.
  if (up == 0 || failed == 0) GTEST_SKIP() << up << " up, " << failed << " failed";
}

// TLS completes and the server says nothing: without its welcome the login is not up, so the
// connect fails within its limit instead of reporting a connection that never joins.
TEST_F(ChatConnect, ALoginThatIsNeverWelcomedIsAFailedConnect) {
  fake_->control("POST", "chat/welcome", {{"auto", false}});
  auto ch = events();
  const auto before = qel_core::irc::next_session::NEXT.load();
  auto r = connect(chat_.endpoints(), "x", std::nullopt, std::nullopt, ch, 400ms);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("timed out"), std::string::npos) << r.error();
  EXPECT_EQ(qel_core::irc::next_session::NEXT.load(), before);
  EXPECT_FALSE(ch->try_receive([](auto, auto) {}));
  EXPECT_TRUE(chat_.wait_closed(1));
}

// What the server says before its welcome (a PING, a notice) is answered or kept, and the
// welcome itself reaches the parser after Status and Connected.
TEST_F(ChatConnect, LinesBeforeTheWelcomeAreKept) {
  fake_->control("POST", "chat/welcome", {{"auto", false}});
  auto ch = events();
  const auto ep = chat_.endpoints();  // the connect keeps a reference to it
  auto pending = start(qel_core::irc::connect(ep, "w", {"tok", "me"}, std::make_shared<ChannelEventSink>(ch)));
  ASSERT_TRUE(chat_.wait_line([](const std::string& l) { return l.rfind("CAP REQ", 0) == 0; }));
  chat_.send_lines({"PING :early", "@msg-id=x :tmi.test NOTICE * :hello"});
  ASSERT_TRUE(chat_.wait_line([](const std::string& l) { return l == "PONG :early"; }));
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout) << "connected without a welcome";
  chat_.send_lines({":tmi.test 001 me :Welcome, GLHF!"});
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto client = pending.get();
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(next(ch), IrcEvent{IrcEvent::Status{"Connected to #w"}});
  EXPECT_EQ(next(ch), IrcEvent{IrcEvent::Connected{}});
  const auto lines = chat_.wait_lines(6);
  EXPECT_EQ(lines[4], "PONG :early");
  EXPECT_EQ(lines[5], "JOIN #w");
}

// A connection that goes quiet is asked with a PING; any answer keeps it, none within the
// answer time ends the session as dropped, with the reason.
TEST_F(ChatConnect, AQuietConnectionIsPingedAndGivenUpWithoutAnAnswer) {
  fake_->control("POST", "chat/pong", {{"auto", false}});
  auto ch = events();
  auto client = await(qel_core::irc::connect(chat_.endpoints(), "k", {}, std::make_shared<ChannelEventSink>(ch),
                                             {.limit = 5s, .keepalive = {150ms, 150ms}, .stop = nullptr}));
  ASSERT_TRUE(client) << client.error();
  next(ch);
  next(ch);
  const auto pings = [&](std::size_t n) {
    chat_.wait_for([&](const nlohmann::json& conns) {
      std::size_t seen = 0;
      for (const auto& l : conns.back()["lines"]) seen += l == "PING :keepalive";
      return seen >= n;
    });
  };
  ASSERT_NO_THROW(pings(1));
  chat_.send_lines({":tmi.test PONG tmi.test :keepalive"});
  ASSERT_NO_THROW(pings(2));
  // Unanswered this time.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(next(ch), (IrcEvent{IrcEvent::Closed{client->session(), "no answer to PING"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_TRUE(chat_.wait_closed(1));
}

// A worker that takes each chat event only after a pause, as a busy one does: every event of
// the session waits that long on its way to the channel.
class SlowSink final : public qel_core::irc::EventSink {
public:
  SlowSink(std::shared_ptr<EventChannel> ch, std::chrono::milliseconds pause) : inner_(std::move(ch)), pause_(pause) {}
  asio::awaitable<bool> push(IrcEvent event) override {
    asio::steady_timer t(co_await asio::this_coro::executor, pause_);
    co_await t.async_wait(asio::use_awaitable);
    const bool ok = co_await inner_.push(std::move(event));
    co_return ok;
  }
  PushNow push_now(IrcEvent event) override { return inner_.push_now(std::move(event)); }

private:
  qel_core::irc::ChannelEventSink inner_;
  std::chrono::milliseconds pause_;
};

// A burst of lines that a slow worker takes longer to read than the quiet time before a PING:
// the PING goes out while the session still hands over lines it had read before it, and the
// server's answer waits behind them in the socket. That is no silence of the connection, which
// must stay up through the burst and after it.
TEST_F(ChatConnect, APingAnsweredBehindABacklogOfLinesKeepsTheConnection) {
  auto ch = events();
  auto client = await(qel_core::irc::connect(chat_.endpoints(), "slow", {}, std::make_shared<SlowSink>(ch, 60ms),
                                             {.limit = 5s, .keepalive = {250ms, 150ms}, .stop = nullptr}));
  ASSERT_TRUE(client) << client.error();
  next(ch);
  next(ch);
  constexpr int kBurst = 25;  // 1.5 s to take, six quiet times
  std::vector<std::string> burst;
  for (int i = 0; i < kBurst; ++i) burst.push_back(":u!u@u.tmi.test PRIVMSG #slow :line " + std::to_string(i));
  chat_.send_lines(burst);
  for (int i = 0; i < kBurst; ++i) {
    const IrcEvent ev = next(ch);
    const auto* closed = ev.get_if<IrcEvent::Closed>();
    ASSERT_EQ(closed, nullptr) << "dropped at line " << i << ": " << closed->reason;
    EXPECT_EQ(qel_core::chat::parts_to_html(message(ev).parts), "line " + std::to_string(i));
  }
  EXPECT_TRUE(chat_.wait_line([](const std::string& l) { return l == "PING :keepalive"; })) << "no PING was sent";
  ASSERT_FALSE(chat_.wait_closed(1, 0ms)) << "the connection was given up behind the burst";
  chat_.send_lines({":u!u@u.tmi.test PRIVMSG #slow :after"});
  const IrcEvent after = next(ch);
  ASSERT_EQ(after.get_if<IrcEvent::Closed>(), nullptr) << "dropped after the burst";
  EXPECT_EQ(qel_core::chat::parts_to_html(message(after).parts), "after");
}

// A worker whose intake fails on a chat line: the session ends, and its Closed says what ended
// it, for the worker's "dropped (...)" log line, instead of no reason at all.
class BrokenSink final : public qel_core::irc::EventSink {
public:
  explicit BrokenSink(std::shared_ptr<EventChannel> ch) : inner_(std::move(ch)) {}
  asio::awaitable<bool> push(IrcEvent event) override {
    if (event.get_if<IrcEvent::Message>() != nullptr) throw std::runtime_error("the worker's intake broke");
    const bool ok = co_await inner_.push(std::move(event));
    co_return ok;
  }
  PushNow push_now(IrcEvent event) override { return inner_.push_now(std::move(event)); }

private:
  qel_core::irc::ChannelEventSink inner_;
};

TEST_F(ChatConnect, ASessionEndedByAFailureSaysWhichInItsClosed) {
  auto ch = events();
  auto client = await(qel_core::irc::connect(chat_.endpoints(), "broken", {}, std::make_shared<BrokenSink>(ch),
                                             {.limit = 5s, .keepalive = {}, .stop = nullptr}));
  ASSERT_TRUE(client) << client.error();
  chat_.send_lines({":u!u@u.tmi.test PRIVMSG #broken :hello"});
  for (;;) {
    const IrcEvent ev = next(ch);
    if (const auto* closed = ev.get_if<IrcEvent::Closed>()) {
      EXPECT_NE(closed->reason.find("the worker's intake broke"), std::string::npos) << closed->reason;
      break;
    }
  }
  EXPECT_TRUE(chat_.wait_closed(1));
}

TEST_F(ChatConnect, StoppingAConnectUnderWayClosesItsSocket) {
  // Accepts TCP and then says nothing: the TLS handshake would wait until the limit.
  asio::ip::tcp::acceptor silent(ctx_, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket held(ctx_);
  std::promise<void> accepted;
  silent.async_accept(held, [&](auto) { accepted.set_value(); });
  auto ep = chat_.endpoints();
  ep.chat_port = silent.local_endpoint().port();
  auto stop = std::make_shared<qel_core::irc::ConnectStop>();
  auto pending = start(qel_core::irc::connect(ep, "x", {}, std::make_shared<ChannelEventSink>(events()),
                                              {.limit = 15s, .keepalive = {}, .stop = stop}));
  ASSERT_EQ(accepted.get_future().wait_for(5s), std::future_status::ready);
  const auto asked = std::chrono::steady_clock::now();
  stop->stop();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_FALSE(pending.get());
  // The client's side is closed: the held socket reads the end.
  const timeval wait{2, 0};
  ASSERT_EQ(::setsockopt(held.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  std::array<char, 4096> buf{};
  ssize_t n = 0;
  while ((n = ::recv(held.native_handle(), buf.data(), buf.size(), 0)) > 0) {
  }  // the handshake's first bytes, then the end
  EXPECT_EQ(n, 0) << "still open";
}

TEST_F(ChatConnect, RefusedTcpConnectIsAnIoError) {
  asio::ip::tcp::acceptor closed(ctx_, {asio::ip::make_address("127.0.0.1"), 0});
  auto ep = chat_.endpoints();
  ep.chat_port = closed.local_endpoint().port();
  closed.close();
  auto r = connect(ep, "x", std::nullopt, std::nullopt, events());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), qel_core::error::ErrorKind::Io);
}

namespace {

std::mutex g_log_mu;
std::vector<std::string> g_log;

void capture_log(std::string_view text) {
  const std::lock_guard lock(g_log_mu);
  g_log.emplace_back(text);
}

std::vector<std::string> logged() {
  const std::lock_guard lock(g_log_mu);
  return g_log;
}

void clear_log() {
  const std::lock_guard lock(g_log_mu);
  g_log.clear();
}

}  // namespace

// A peer that never ends its line must not make the reader grow its buffer without end: a line
// over 64 KiB is dropped with one log line, and the session goes on with the lines after it.
TEST_F(ChatConnect, OverlongLinesAreDroppedAndTheSessionGoesOn) {
  qel_core::log::set_sink(&capture_log);
  struct Case {
    const char* name;
    std::size_t text_bytes;  // of the PRIVMSG's text; the line is 21 bytes longer
    bool kept;
  };
  const std::string head = ":a!a@a PRIVMSG #u :";  // 19 bytes
  const Case cases[] = {
      {"a line of exactly 64 KiB", 65536 - head.size(), true},
      {"one byte over", 65537 - head.size(), false},
      {"1 MiB", 1024 * 1024, false},
  };
  // An anonymous session past its first two events (Status, Connected).
  const auto open = [&](const std::shared_ptr<EventChannel>& ch) {
    auto client = connect(chat_.endpoints(), "u", std::nullopt, std::nullopt, ch);
    if (client) {
      next(ch);
      next(ch);
    }
    return client;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_log();
    auto ch = events();
    auto client = open(ch);
    ASSERT_TRUE(client);
    const std::string text(c.text_bytes, 'x');
    chat_.send_raw(head + text + "\r\n:b!b@b PRIVMSG #u :after\r\n");
    if (c.kept) {
      EXPECT_EQ(message(next(ch)).parts.at(0), qel_core::chat::ChatPart::text(text));
    }
    EXPECT_EQ(message(next(ch)).parts.at(0), qel_core::chat::ChatPart::text("after"));
    // Still one session: a text goes out on the same connection.
    ASSERT_TRUE(await(client->send("still here")));
    const auto lines = chat_.wait_lines(5);
    EXPECT_EQ(lines.at(4), "PRIVMSG #u :still here");
    const auto log = logged();
    EXPECT_EQ(log.size(), c.kept ? 0u : 1u);
    for (const auto& l : log) {
      EXPECT_TRUE(l.starts_with("chat: dropped a line of ") && l.ends_with(" bytes (longer than 65536)")) << l;
    }
  }
  // 1 MiB that never ends, then the connection goes on with a line after it.
  clear_log();
  auto ch = events();
  auto client = open(ch);
  ASSERT_TRUE(client);
  for (int i = 0; i < 16; ++i) chat_.send_raw(std::string(64 * 1024, 'y'));
  chat_.send_raw("\n:c!c@c PRIVMSG #u :later\r\n");
  EXPECT_EQ(message(next(ch)).parts.at(0), qel_core::chat::ChatPart::text("later"));
  EXPECT_EQ(logged().size(), 1u);
  qel_core::log::set_sink(nullptr);
}
