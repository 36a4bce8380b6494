// Channel names.
#include "qel_core/service/channel.hpp"

#include <algorithm>

#include "qel_core/text.hpp"

namespace qel_core::service {

// Strips every leading "#", so "##Foo" becomes "foo"; one further in stays.
std::string normalize_channel(std::string_view channel) {
  while (!channel.empty() && channel[0] == '#') channel.remove_prefix(1);
  return text::to_lower(channel);
}

// Upper case passes too, but letters outside ASCII, which to_lower lets through, are refused.
bool is_valid_channel(std::string_view normalized) {
  if (normalized.empty()) return false;
  return std::all_of(normalized.begin(), normalized.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace qel_core::service
