// File permissions as a plain user meets them, for tests of files that cannot be read: the
// tests may run as root, whose capabilities pass every file's mode bits.
#pragma once

namespace qel_test {

// For its life, the calling thread has no capability that overrides a file's mode bits
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH); they are given back when it goes. A thread without
// them (a plain user's) is left as it is.
class PlainFileAccess {
public:
  PlainFileAccess();
  ~PlainFileAccess();
  PlainFileAccess(const PlainFileAccess&) = delete;
  PlainFileAccess& operator=(const PlainFileAccess&) = delete;

  // False when they could not be put down: mode bits would not hold.
  bool ok() const { return ok_; }

private:
  bool ok_ = false;
  bool dropped_ = false;
  unsigned effective_[2] = {0, 0};
};

}  // namespace qel_test
