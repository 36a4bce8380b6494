/*
 * Takes two capabilities out of the calling thread's effective set and puts the set back on
 * destruction. The constructor saves both effective words before it clears any bit; the destructor
 * reads the current sets again, replaces just those words, and acts only if the drop succeeded.
 */
#include "file_access.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qel_test {

namespace {

constexpr unsigned kOverrides[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};

bool get(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

bool set(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

PlainFileAccess::PlainFileAccess() {
  __user_cap_data_struct data[2]{};
  if (!get(data)) return;
  effective_[0] = data[0].effective;
  effective_[1] = data[1].effective;
  bool held = false;
  for (unsigned cap : kOverrides) {
    // Each word holds 32 capabilities: CAP_DAC_READ_SEARCH, number 2, is in word 2 / 32 = 0 under
    // mask 1 << 2 = 4.
    held |= (data[cap / 32].effective & (1u << (cap % 32))) != 0;
    data[cap / 32].effective &= ~(1u << (cap % 32));
  }
  if (!held) {
    ok_ = true;
    return;
  }
  // Only the effective set changes: the permitted one keeps them, so they can be taken back.
  ok_ = dropped_ = set(data);
}

PlainFileAccess::~PlainFileAccess() {
  if (!dropped_) return;
  __user_cap_data_struct data[2]{};
  if (!get(data)) return;
  data[0].effective = effective_[0];
  data[1].effective = effective_[1];
  set(data);
}

}  // namespace qel_test
