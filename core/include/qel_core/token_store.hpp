// Protection of the sign-in tokens at rest.
//
// Each token is sealed with AES-256-GCM under a random 256-bit key of the settings folder. A
// sealed value reads "qelp1:" followed by Base64 of nonce, ciphertext and tag; real tokens are
// lower-case letters and digits (optionally behind "oauth:"), so a plain token can never be
// mistaken for a sealed one.
//
// The key lives in the desktop's per-user secret store (the Secret Service) when the session
// offers one, so a copied or backed-up folder does not carry it along with the tokens. When no
// store answers (a headless machine) or it refuses (locked, no keyring), the key lives in
// `qel-token.key` (mode 0600) in the settings folder, with one log line saying so. A key file
// left by an earlier run is moved into the store, and removed only once the store has handed
// the key back. A key file that exists but cannot be read is never replaced: the tokens sealed
// under it would be lost without a word.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qel_core/error.hpp"

namespace qel_core::token_store {

inline constexpr std::string_view kMarker = "qelp1:";
inline constexpr const char* kKeyFileName = "qel-token.key";

bool is_sealed(std::string_view value);

// Seals `plain` under the key of `folder`, making the key first when there is none (in the
// keyring when it takes it, else in the key file, created exclusively so that instances
// starting together share one key). Fails, naming the file, when a key file is there but
// cannot be read. `label` (the settings key) is bound into the seal so a value cannot be moved
// to another key.
Result<std::string> seal(const std::filesystem::path& folder, std::string_view label,
                         std::string_view plain);

// Opens a sealed value; nothing when no key of `folder` opens it.
std::optional<std::string> open(const std::filesystem::path& folder, std::string_view label,
                                std::string_view sealed);

}  // namespace qel_core::token_store
