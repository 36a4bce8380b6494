// A TCP relay for the chat path: listens on 127.0.0.1 (a system-chosen port) and forwards every
// connection to a target port, with the failures a real network brings switchable at run time.
// Runs on a thread of its own, so a test that blocks does not stop it.
//
//   Pass    new connections are forwarded; carried connections carry bytes
//   Refuse  nothing listens: a new connection is refused (a server that is down)
//   Hang    a new connection is accepted and never forwarded (a TLS handshake that hangs)
//   Silent  carried connections stop carrying bytes both ways without closing (a path that went
//           dead); new connections are accepted and held as in Hang
//
// Going back to Pass resumes the silent connections, as a path that comes back would: what was
// sent meanwhile is delivered then. A silent path still sees its client give up: a client that
// closes counts as no longer open at once, whatever the mode, since that is what `open` tells.
//
// `set_target` forwards to another port from then on (a server that presents another
// certificate); connections already forwarded stay where they are.
//
// `delay_next` makes the next connection a slow path: accepted at once, and carried only once
// the delay has passed (the client's first bytes wait until then), whatever the mode meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace qel_test {

class Relay {
public:
  enum class Mode { Pass, Refuse, Hang, Silent };

  explicit Relay(std::uint16_t target_port, Mode mode = Mode::Pass);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const;
  void set_mode(Mode mode);
  void set_target(std::uint16_t target_port);
  // The next connection accepted is carried only after `delay` (once; later ones as the mode
  // says).
  void delay_next(std::chrono::milliseconds delay);
  // Once `n` connections have been accepted in all, the relay refuses as in Refuse: the n-th is
  // still carried, every later one is refused. For a client whose first request must pass and
  // whose next connection must not, with no race against it.
  void refuse_after(std::size_t n);

  // Connections accepted so far (held ones included).
  std::size_t accepted() const;
  // Accepted connections whose client side is still open.
  std::size_t open() const;
  // Whether at least `n` connections were accepted (or at most `n` are still open) within the
  // deadline.
  bool wait_accepted(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  bool wait_open_at_most(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel_test
