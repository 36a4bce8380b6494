// What reaches the worker's loop besides page commands: the chat events of its connection and
// the notes its own tasks hand back, and the mailbox that carries all three.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "qel_app/page/bridge.hpp"
#include "qel_app/tasks/sign_in.hpp"
#include "qel_app/worker/mailbox.hpp"
#include "qel_core/error.hpp"
#include "qel_core/irc/client.hpp"

namespace qel_app {

// A chat event with the number of the connection that produced it. The worker takes events of
// the current connection only, so a dropped connection's late lines never reach the next
// channel.
struct ChatEnvelope {
  std::uint64_t conn = 0;
  qel_core::irc::IrcEvent event;
};

// A chat reconnect that has come due: taken only while it is still the pending one of the
// same open channel.
struct ChatRetryDue {
  std::string channel;
  std::uint64_t generation = 0;
  std::uint64_t serial = 0;
};

// A chat connect that has ended beside the loop, numbered with its attempt: taken only while
// it is still the attempt under way (a stale one's client is dropped with the note).
class EventGate;

struct ChatConnectDone {
  std::uint64_t attempt = 0;
  std::shared_ptr<qel_core::Result<qel_core::irc::IrcClient>> result;
  std::shared_ptr<EventGate> gate;  // the one its events wait behind
};

// A step of the sign-in task, numbered with the sign-in it belongs to.
struct SignInNote {
  std::uint64_t serial = 0;
  SignInStep step;
};

// What the worker's own tasks hand back to its loop.
using WorkerNote = std::variant<ChatRetryDue, SignInNote, ChatConnectDone>;

using WorkerMailbox = Mailbox<NetCmd, WorkerNote, ChatEnvelope>;

inline constexpr std::size_t kChatInboxSlots = 256;

}  // namespace qel_app
