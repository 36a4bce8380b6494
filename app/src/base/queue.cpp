/*
 * Passes one port number between threads through a State that both halves share. Each half marks
 * its own end there under the mutex, so a waiting receiver wakes when the sender is dropped, and a
 * send after the receiver has gone returns false.
 */
#include "qel_app/base/queue.hpp"

namespace qel_app {

bool PortSlot::Sender::send(std::uint16_t port) {
  if (!st_) return false;
  {
    std::lock_guard lk(st_->mu);
    if (st_->receiver_gone || st_->port) return false;
    st_->port = port;
  }
  st_->cv.notify_all();
  return true;
}

void PortSlot::Sender::drop() {
  if (!st_) return;
  {
    std::lock_guard lk(st_->mu);
    st_->sender_gone = true;
  }
  st_->cv.notify_all();
  st_.reset();
}

PortSlot::Receiver::~Receiver() {
  if (!st_) return;
  std::lock_guard lk(st_->mu);
  st_->receiver_gone = true;
}

qel_core::Result<std::uint16_t> PortSlot::Receiver::recv_timeout(std::chrono::milliseconds limit) {
  std::unique_lock lk(st_->mu);
  // The port is looked at before the wait's outcome, so one sent just before drop() still arrives.
  bool ready = st_->cv.wait_for(lk, limit, [&] { return st_->port.has_value() || st_->sender_gone; });
  if (st_->port) {
    auto p = *st_->port;
    st_->port.reset();
    return p;
  }
  if (!ready) return qel_core::Error::msg("timed out waiting on channel");
  return qel_core::Error::msg("channel is empty and sending half is closed");
}

std::pair<PortSlot::Sender, PortSlot::Receiver> PortSlot::make() {
  auto st = std::make_shared<State>();
  return {Sender(st), Receiver(st)};
}

}  // namespace qel_app
