// Protection of the sign-in tokens at rest.
//
// The desktop platforms this program was first written for offer a per-user data protection
// service; this machine has none that works headless. Instead a random 256-bit key lives in
// `qel-token.key` (mode 0600) beside the settings file, and each token is sealed with
// AES-256-GCM under it. A sealed value reads "qelp1:" followed by Base64 of nonce, ciphertext
// and tag; real tokens are lower-case letters and digits (optionally behind "oauth:"), so a
// plain token can never be mistaken for a sealed one.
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

// Seals `plain` under the key in `folder`, creating the key file first when there is none.
// `label` (the settings key) is bound into the seal so a value cannot be moved to another key.
Result<std::string> seal(const std::filesystem::path& folder, std::string_view label,
                         std::string_view plain);

// Opens a sealed value; nothing when the key is missing or the value was not sealed under it.
std::optional<std::string> open(const std::filesystem::path& folder, std::string_view label,
                                std::string_view sealed);

}  // namespace qel_core::token_store
