// The time limit of one chat connect, as a decision kept apart from the timer that drives it.
//
// The limit's timer and the connect run on one strand but as separate handlers. Cancelling the
// timer once the connect has returned does not recall an expiry whose handler is already queued:
// that handler still runs, in the same turn in which the login completed. Only a connect still
// under way may be cut short, so a late expiry must find the connect finished and do nothing;
// otherwise the client just handed out would be closed at once. The other way round, an expiry
// may run between two steps of the connect, when no socket or lookup is under way for it to
// end: every step asks `expired` before it starts.
#pragma once

namespace qel_core::irc {

class ConnectLimit {
public:
  // The limit has run out: true when that cuts the connect short (it was still under way);
  // false for an expiry delivered after the connect had finished.
  bool expire() {
    if (finished_) return false;
    expired_ = true;
    return true;
  }

  // The connect is decided (the server has welcomed the login, or every step has returned):
  // true when it counts (the limit had not cut it short before). From here on an expiry changes
  // nothing; asking again gives the same answer.
  bool finish() {
    finished_ = true;
    return !expired_;
  }

  bool expired() const { return expired_; }

private:
  bool finished_ = false;
  bool expired_ = false;
};

}  // namespace qel_core::irc
