// The time limit of one chat connect, as a decision kept apart from the timer that drives it.
//
// The limit's timer and the connect run on one strand but as separate handlers. Cancelling the
// timer once the connect has returned does not recall an expiry whose handler is already queued:
// that handler still runs, in the same turn in which the login completed. Only a connect still
// under way may be cut short, so a late expiry must find the connect finished and do nothing;
// otherwise the client just handed out would be closed at once.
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

  // Every step of the connect has returned: true when the connect counts (the limit had not cut
  // it short before).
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
