// The desktop's per-user secret store (the Secret Service, through libsecret), as the token
// store uses it: one secret per settings folder. Internal to the token store.
//
// Every call is bounded: a session bus that does not answer, or a store that would need to put
// a prompt on the screen, is given up on after a few seconds, and a store that cannot be reached
// at all is not asked again by this process.
#pragma once

#include <string>

namespace qel_core::token_store::keyring {

struct Answer {
  enum class Kind { Found, Missing, Unavailable };
  Kind kind = Kind::Unavailable;
  // Found: the stored secret. Unavailable: why the store cannot be used.
  std::string text;
};

// The secret kept for `folder` (an absolute path); Missing when the store has none for it.
Answer lookup(const std::string& folder);

// Stores `secret` for `folder` in the default keyring, then reads it back: Found with what the
// store now holds (another instance's secret if one stored at the same moment), or Unavailable
// when the store refused, is locked or has no default keyring.
Answer store(const std::string& folder, const std::string& secret);

}  // namespace qel_core::token_store::keyring
