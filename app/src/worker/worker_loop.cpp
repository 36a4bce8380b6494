// The network worker's main loop: one item at a time from the mailbox (page commands, what its
// own tasks hand back, chat events of the current connection), each handled at once. Chat
// connects run beside the loop and hand their result back; only sending a chat line to a full
// outgoing queue waits, and it drains the chat inbox meanwhile.
#include "qel_app/worker/worker_loop.hpp"

#include <algorithm>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qel_app/page/picker.hpp"
#include "qel_app/page/presenters.hpp"
#include "qel_app/page/unsaved_settings.hpp"
#include "qel_app/probe_hooks.hpp"
#include "qel_app/tasks/browse.hpp"
#include "qel_app/tasks/chatters.hpp"
#include "qel_app/tasks/emote_load.hpp"
#include "qel_app/tasks/follows_push.hpp"
#include "qel_app/tasks/redeem.hpp"
#include "qel_app/tasks/sign_in.hpp"
#include "qel_app/tasks/stream_monitor.hpp"
#include "qel_app/base/boot_log.hpp"
#include "qel_app/worker/session.hpp"
#include "qel_core/helix/client.hpp"
#include "qel_core/overload.hpp"
#include "qel_core/service/time.hpp"
#include "qel_core/text.hpp"

namespace qel_app {

namespace {

namespace asio = boost::asio;
using qel_core::chat::Badge;
using qel_core::chat::ChatMessage;
using qel_core::chat::ChatPart;
using qel_core::irc::IrcEvent;

using qel_core::Overload;

const Badge kBroadcasterBadge{"broadcaster", "1", ""};

// What the page is told of a sign-out whose settings file could not be written, around the
// write's own reason.
constexpr std::string_view kSignOutNotSaved =
    "Вы вышли только здесь: вход остался сохранён и вернётся при следующем запуске. ";
constexpr std::string_view kSignOutAgain = ", затем выйдите снова";

void post_connection(const WorkerState& st, ChatState state) {
  post_event(st.proxy, "connection", connection_payload(state));
}

// The followed channels for the home tab; the task keeps the REST client it was given even if
// a sign-in or sign-out replaces the worker's own.
void start_follows_task(const WorkerState& st) {
  start_task(st.ex, "followed channels", push_follows(st.helix, st.proxy, st.times.follows_pause_step));
}

void start_chatters_task(const WorkerState& st, std::string channel) {
  std::string name = "chatters of #" + channel;
  start_task(st.ex, std::move(name), fetch_and_push_chatters(st.proxy, st.endpoints, st.cfg, std::move(channel), st.times.request_limit));
}

// The redemption keeps what the chat line needs as it stands now; its context is the open
// channel's, so an answer that comes after the viewer left it is told to the log alone.
void start_redeem_task(const WorkerState& st, const cmd::RedeemReward& reward) {
  RedeemTask t;
  t.ctx = channel_context(st);
  const std::string& user = st.cfg.twitch.username;
  t.name = st.own_display_name ? *st.own_display_name : (!user.empty() ? user : "Вы");
  t.own_badges = st.own_badges;
  const bool own_channel = !user.empty() && qel_core::text::iequals_ascii(t.ctx.channel, user);
  const bool has_broadcaster = std::any_of(t.own_badges.begin(), t.own_badges.end(),
                                           [](const Badge& b) { return b.name == "broadcaster"; });
  if (own_channel && !has_broadcaster) t.own_badges.insert(t.own_badges.begin(), kBroadcasterBadge);
  t.color = st.own_color;
  t.reward = reward;
  start_redemption(st, std::move(t));
}

void handle_chat(WorkerState& st, ChatEnvelope env) {
  if (!st.chat.takes(env.conn)) return;  // a connection that is gone
  std::visit(Overload{
      [&](const IrcEvent::Connected&) { post_connection(st, ChatState::Connected); },
      [&](const IrcEvent::Closed& c) { st.chat.closed(c); },
      [&](const IrcEvent::RoomId& r) {
        // Every mode change (slow mode, emote-only, ...) repeats the room id, and so does every
        // reconnect: the channel's emotes and badges are loaded once per room.
        if (!st.loaded_rooms.insert(r.room_id).second) return;
        start_emote_load(st, r.room_id);
      },
      [&](const IrcEvent::UserState& u) {
        if (u.display_name) st.own_display_name = *u.display_name;
        if (u.color) st.own_color = *u.color;
        bool subscribed = st.current_channel &&
                          qel_core::text::iequals_ascii(*st.current_channel, st.cfg.twitch.username);
        for (const auto& b : u.badges) {
          if (b.name == "broadcaster" || b.name == "subscriber" || b.name == "founder") subscribed = true;
        }
        st.picker->subscribed.set(subscribed);
        st.own_badges = u.badges;
        if (st.extra) republish_picker(st.proxy, *st.extra, st.emotes, *st.picker);
      },
      [&](const IrcEvent::Message& m) { push_chat(st.proxy, st.emotes, st.badges, m.message); },
      [&](const IrcEvent::Status&) {},
  }, env.event.value);
}

ChatMessage local_echo(WorkerState& st, const std::string& text) {
  ChatMessage m;
  m.id = "local-" + std::to_string(qel_core::service::unix_now()) + "-" + std::to_string(++st.echo_serial);
  m.display_name = st.own_display_name.value_or(st.cfg.twitch.username);
  m.login = st.cfg.twitch.username;
  m.color = st.own_color;
  m.channel = st.current_channel.value_or("");
  m.badges = st.own_badges;
  if (text.starts_with("/me ")) {
    m.action = true;
    m.parts = {ChatPart::text(text.substr(4))};
  } else {
    m.parts = {ChatPart::text(text)};
  }
  return m;
}

asio::awaitable<void> send_line(WorkerState& st, const std::string& raw) {
  const std::string text(qel_core::text::trim_white_space(raw));
  if (text.empty()) co_return;
  // Never wait on the connection's full outgoing queue blindly: its session may itself be
  // waiting for room in our chat inbox, which only this loop empties.
  while (auto* irc = st.chat.client()) {
    const auto sent = irc->try_send(text);
    if (sent != qel_core::irc::IrcClient::TrySend::Full) break;
    if (auto env = st.mailbox->try_take_chat()) {
      handle_chat(st, std::move(*env));
      continue;
    }
    asio::steady_timer t(st.ex, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  }
  push_chat(st.proxy, st.emotes, st.badges, local_echo(st, text));
}

void rebuild_helix(WorkerState& st) {
  auto h = qel_core::helix::Helix::create(st.cfg, st.ex, st.endpoints, st.times.request_limit);
  if (h) st.helix = std::move(h).value();
}

// Everything the worker keeps about the viewer, for a change of account: who they are, their
// own emote sets, their name, colour and badges in chat, what the picker lets them use.
void forget_viewer(WorkerState& st) {
  st.cache->account.fetch_add(1);
  st.cache->me.set(std::nullopt);
  st.cache->user_emotes.set(std::nullopt);
  st.own_display_name.reset();
  st.own_color = kDefaultOwnColor;
  st.own_badges.clear();
  st.picker->subscribed.set(false);
  st.picker->following.set(false);
  st.picker->categories.set({});
}

// Ends a sign-in under way: it asks the service nothing more and whatever it still reports is
// dropped.
void end_sign_in(WorkerState& st) {
  if (st.sign_in_cancel) st.sign_in_cancel->store(true);
  st.sign_in_cancel.reset();
  st.sign_in_serial = 0;
}

// The sign-in runs as a task of its own (the viewer may take minutes to confirm the code) and
// hands each step back through the mailbox; the loop goes on serving meanwhile.
void begin_sign_in(WorkerState& st) {
  end_sign_in(st);
  const std::uint64_t serial = st.next_sign_in++;
  st.sign_in_serial = serial;
  st.sign_in_cancel = std::make_shared<std::atomic<bool>>(false);
  SignInJob job{st.http, st.endpoints, st.cfg, sign_in_times(st.times),
                st.sign_in_cancel};
  auto report = [box = st.mailbox, serial](SignInStep step) {
    (void)box->push_note(WorkerNote{SignInNote{serial, std::move(step)}});
  };
  start_task(st.ex, "sign-in", run_sign_in(std::move(job), std::move(report)));
}

void handle_sign_in(WorkerState& st, SignInNote note) {
  if (note.serial == 0 || note.serial != st.sign_in_serial) return;  // ended or replaced meanwhile
  if (note.step.auth) {
    const bool final = note.step.auth->value("phase", "") != "code";
    post_event(st.proxy, "auth", *note.step.auth);
    if (final) end_sign_in(st);
  }
  if (note.step.grant) {
    end_sign_in(st);
    forget_viewer(st);
    apply_sign_in(std::move(*note.step.grant),
                  {st.cfg, st.helix, st.settings_path, st.proxy, st.proxy_base, st.endpoints,
                   sign_in_times(st.times)},
                  st.ex);
  }
}

void sign_out(WorkerState& st) {
  end_sign_in(st);
  // The open channel's chat is logged in as the account that is going: the channel is left as
  // "Back" leaves it, and the page's gate takes over.
  if (st.current_channel) leave_channel(st);
  forget_viewer(st);
  st.cfg.twitch.oauth_token.clear();
  st.cfg.twitch.username.clear();
  st.cfg.twitch.tv_token.clear();
  // The running program is signed out whatever the disk says; but tokens left in a settings
  // file that cannot be written sign the viewer in again at the next start, which the page must
  // say rather than show a sign-out as done.
  nlohmann::json auth = {{"phase", "idle"}};
  if (auto saved = qel_core::config::save(st.settings_path, st.cfg); !saved) {
    const auto* cause = saved.error().source();
    const std::string why = cause != nullptr ? cause->text() : saved.error().to_string();
    boot_log("auth: sign-out could not be saved: " + why);
    auth["error"] =
        std::string(kSignOutNotSaved) + unsaved_settings_reason(st.settings_path, saved.error()) + std::string(kSignOutAgain);
  }
  rebuild_helix(st);
  push_config(st.proxy, st.cfg, st.proxy_base);
  post_event(st.proxy, "follows", {{"channels", nlohmann::json::array()}, {"count", 0}, {"user", nullptr}});
  post_event(st.proxy, "auth", auth);
}

asio::awaitable<void> handle_command(WorkerState& st, NetCmd c) {
  if (auto* connect = std::get_if<cmd::Connect>(&c)) {
    st.own_badges.clear();
    // Compared as received, before trimming or '#' removal.
    if (qel_core::text::iequals_ascii(connect->channel, st.cfg.twitch.username)) {
      st.own_badges.push_back(kBroadcasterBadge);
    }
    st.picker->subscribed.set(false);
    open_channel(std::move(connect->channel), st);
    co_return;
  }
  if (auto* send = std::get_if<cmd::Send>(&c)) {
    co_await send_line(st, send->text);
    co_return;
  }
  std::visit(Overload{
      [&](const cmd::Ready&) {
        push_config(st.proxy, st.cfg, st.proxy_base);
        // The followed list is not loaded here: the page's home tab asks for it as soon as the
        // config shows the viewer signed in. Loading it on both counts fetched it twice at every
        // start, and offline that doubled the failed attempts.
        // The page says "ready" again when an answer was lost and after its web view was
        // reloaded; the config goes out every time, the caches are fetched once per viewer.
        const std::uint64_t account = st.cache->account.load();
        if (st.cfg.is_authed() && st.prefetched_account != account) {
          st.prefetched_account = account;
          start_task(st.ex, "cache prefetch", prefetch_caches_task(st.helix, st.cache));
        }
      },
      [&](const cmd::RefreshFollows&) { start_follows_task(st); },
      [&](const cmd::RefreshPlayer&) {
        if (!st.current_channel) return;
        start_player_refresh(st);
      },
      [&](const cmd::AuthStart&) { begin_sign_in(st); },
      [&](const cmd::AuthLogout&) { sign_out(st); },
      [&](const cmd::AuthConfirm&) {},
      [&](const cmd::BrowseCategories& b) {
        start_task(st.ex, "browse categories", browse_categories_task(st.proxy, st.endpoints, b.cursor, st.times.request_limit));
      },
      [&](const cmd::BrowseStreams& b) {
        start_task(st.ex, "browse streams", browse_streams_task(st.proxy, st.endpoints, b.cursor, st.times.request_limit));
      },
      [&](const cmd::BrowseCategoryStreams& b) {
        start_task(st.ex, "browse streams of " + b.name, browse_category_streams_task(st.proxy, st.endpoints, b.name, b.cursor, st.times.request_limit));
      },
      [&](const cmd::SearchChannels& s) {
        start_task(st.ex, "channel search", search_channels_task(st.proxy, st.endpoints, s.query, st.times.request_limit));
      },
      [&](const cmd::FetchChatters& f) { start_chatters_task(st, f.channel); },
      [&](const cmd::Back&) { leave_channel(st); },
      [&](const cmd::ChatRetry&) { st.chat.retry_now(chat_credentials(st.cfg)); },
      // Picture-in-picture is the page's own (web/src/player/engine.js: the second host's, else
      // the video element's), run in the viewer's click. The page sends "pip" only when neither
      // could; a script from here could only repeat the same two checks and fail them again,
      // so the command is only noted, for a report of a button that did nothing.
      [&](const cmd::Pip&) { boot_log("pip: the page could not enter picture-in-picture"); },
      [&](const cmd::RedeemReward& r) { start_redeem_task(st, r); },
      // Handled above; named here so that a command nobody handles does not compile.
      [](const cmd::Connect&) {},
      [](const cmd::Send&) {},
  }, c);
}

// Moves page commands into the mailbox; when the page's queue closes, so does the mailbox.
asio::awaitable<void> pump_commands(std::shared_ptr<WorkerMailbox> box, CommandReceiver commands) {
  while (auto c = co_await commands.async_receive()) {
    if (!box->push_command(std::move(*c))) break;
  }
  box->close();
}

}  // namespace

asio::awaitable<void> serve(WorkerState& st, CommandReceiver commands, std::shared_ptr<Probe> probe) {
  start_task(st.ex, "page commands", pump_commands(st.mailbox, std::move(commands)));
  for (;;) {
    WorkerMailbox::Item item = co_await st.mailbox->take();
    if (std::holds_alternative<WorkerMailbox::Closed>(item)) co_return;
    if (auto* c = std::get_if<NetCmd>(&item)) {
      if (probe) probe->command_taken(*c);
      co_await handle_command(st, std::move(*c));
    } else if (auto* note = std::get_if<WorkerNote>(&item)) {
      if (auto* due = std::get_if<ChatRetryDue>(note)) {
        st.chat.retry(*due, chat_credentials(st.cfg));
      } else if (auto* done = std::get_if<ChatConnectDone>(note)) {
        st.chat.finish_connect(std::move(*done));
      } else if (auto* step = std::get_if<SignInNote>(note)) {
        handle_sign_in(st, std::move(*step));
      }
    } else if (auto* env = std::get_if<ChatEnvelope>(&item)) {
      handle_chat(st, std::move(*env));
    }
  }
}

}  // namespace qel_app
