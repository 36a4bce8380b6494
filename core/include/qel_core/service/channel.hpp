// The service's rule for channel names, as the chat connection, the GraphQL queries and the
// worker read what a viewer typed or a page sent.
#pragma once

#include <string>
#include <string_view>

namespace qel_core::service {

// The channel as the clients use it: every leading '#' removed, then lower-cased.
std::string normalize_channel(std::string_view channel);

// The channel is a service login: ASCII letters, digits and underscore, at least one.
bool is_valid_channel(std::string_view normalized);

}  // namespace qel_core::service
